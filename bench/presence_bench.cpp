// What the plug-in holds while people come and go: a million people heard once each on 16
// connections, one in about a thousand of them someone the host gives no identity for, whom the
// listener ignores at their first block and who leaves the server 50,000 people later. Without
// the presence events (a build that has none) those marks could never go.
#include "bench_host.h"
#include "menu_items.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>

void presenceMemory() {
    constexpr int kNoIdentityStep = 1000;
    constexpr int kStaysFor = 50000;  // people heard between a marked one's arrival and departure
    BenchHost host(0);
    const auto& p = host.plugin();
    BenchHost::noIdentityEvery(kNoIdentityStep);
    std::deque<std::pair<int, std::pair<uint64, anyID>>> present;  // marked, by arrival
    int marked = 0, departed = 0;
    double heapPeak = 0;
    MemoryUse before{};
    hearAMillionPeople(p, before, [&](int k, uint64 connection, anyID client) {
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
            heapPeak = std::max(heapPeak, MemoryUse::now().heapMiB - before.heapMiB);
    });
    const MemoryUse grown = MemoryUse::now();
    const double heapGrown = grown.heapMiB - before.heapMiB;
    heapPeak = std::max(heapPeak, heapGrown);
    const double residentGrown = grown.residentMiB - before.residentMiB;
    BenchHost::noIdentityEvery(0);
    std::printf(
        "  a million people heard once each, 16 connections, %d of them marked without identity "
        "(%d departures sent%s):\n    heap %+.2f MiB (at most %+.2f MiB on the way), resident "
        "%+.2f MiB\n",
        marked, departed, p.onClientMoveEvent ? "" : ": the build has no presence events",
        heapGrown, heapPeak, residentGrown);
}
