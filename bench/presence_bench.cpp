// What the plug-in holds while people come and go: a million people heard once each on 16
// connections, one in about a thousand of them someone the host gives no identity for, whom the
// listener ignores at their first block and who leaves the server 50,000 people later. Without
// the presence events (a build that has none) those marks could never go.
#include "bench_host.h"
#include "menu_items.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

void presenceMemory() {
    constexpr int kConnections = 16, kPeople = 1000000, kNoIdentityStep = 1000;
    constexpr int kStaysFor = 50000;  // people heard between a marked one's arrival and departure
    BenchHost host(0);
    const auto& p = host.plugin();
    BenchHost::everyoneDistinct(true);
    BenchHost::noIdentityEvery(kNoIdentityStep);
    std::vector<short> block(960), source(960);
    for (int i = 0; i < 960; ++i) source[i] = static_cast<short>(3000 * std::sin(i * 0.0576));
    p.onEditPlaybackVoiceDataEvent(1, 1, block.data(), 960, 1);  // the first allocations of all
    malloc_trim(0);
    const size_t heapBefore = mallinfo2().uordblks;
    const long residentBefore = residentKiB();
    std::deque<std::pair<int, std::pair<uint64, anyID>>> present;  // marked, by arrival
    int marked = 0, departed = 0;
    double heapPeak = 0;
    for (int k = 0; k < kPeople; ++k) {
        std::copy(source.begin(), source.end(), block.begin());
        const uint64 connection = 2 + k % kConnections;
        const auto client = static_cast<anyID>(1 + k / kConnections);
        p.onEditPlaybackVoiceDataEvent(connection, client, block.data(), 960, 1);
        if (client % kNoIdentityStep == 0) {  // no identity, as the host answers
            p.onMenuItemEvent(connection, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, client);
            present.push_back({k, {connection, client}});
            ++marked;
        }
        while (!present.empty() && present.front().first + kStaysFor <= k) {
            const auto [connectionOut, clientOut] = present.front().second;
            if (p.onClientMoveEvent) {
                p.onClientMoveEvent(connectionOut, clientOut, 1, 0, LEAVE_VISIBILITY, "");
                ++departed;
            }
            present.pop_front();
        }
        if (k % 10000 == 0)
            heapPeak =
                std::max(heapPeak, (double(mallinfo2().uordblks) - double(heapBefore)) / 1048576.0);
    }
    const double heapGrown = (double(mallinfo2().uordblks) - double(heapBefore)) / 1048576.0;
    heapPeak = std::max(heapPeak, heapGrown);
    const double residentGrown = (residentKiB() - residentBefore) / 1024.0;
    BenchHost::noIdentityEvery(0);
    BenchHost::everyoneDistinct(false);
    std::printf(
        "  a million people heard once each, 16 connections, %d of them marked without identity "
        "(%d departures sent%s):\n    heap %+.2f MiB (at most %+.2f MiB on the way), resident "
        "%+.2f MiB\n",
        marked, departed, p.onClientMoveEvent ? "" : ": the build has no presence events",
        heapGrown, heapPeak, residentGrown);
}
