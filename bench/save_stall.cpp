// A known speaker's voice blocks while the interface thread saves the settings without pause,
// beside the same blocks with no interface activity, for 1,000 to 100,000 remembered identities.
// Block times are given raw and net of the time the thread waited for a CPU (the kernel's
// per-thread run delay), which on a shared machine is not the plug-in's doing.
#include "bench_host.h"
#include "materials.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 960;
constexpr auto kRunFor = std::chrono::seconds(3);

// Nanoseconds this thread has waited on a run queue, from /proc/thread-self/schedstat.
class RunDelay {
public:
    RunDelay() : fd_(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~RunDelay() {
        if (fd_ >= 0) close(fd_);
    }
    long long read() const {
        char text[128];
        const ssize_t n = fd_ >= 0 ? pread(fd_, text, sizeof text - 1, 0) : -1;
        if (n <= 0) return 0;
        text[n] = '\0';
        long long onCpu = 0, waited = 0;
        return std::sscanf(text, "%lld %lld", &onCpu, &waited) == 2 ? waited : 0;
    }

private:
    int fd_;
};

struct Figures {
    double p50, p999, worst;  // microseconds
};

Figures figures(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
    return {at(0.5), at(0.999), us.back()};
}

struct Run {
    Figures raw, net;
    long blocks = 0;
    long saves = 0;
    double msPerSave = 0;
};

// Speaker 1's blocks, back to back, for kRunFor; with `saving`, another thread toggles the ignore
// mark of speaker 2 all the while, and each toggle saves the file.
Run measure(const BenchHost& host, bool saving) {
    const auto& p = host.plugin();
    const std::vector<int16_t> m = material(kSpeech, kFrames);
    const std::vector<short> source(m.begin(), m.end());
    std::vector<short> block = source;
    p.onEditPlaybackVoiceDataEvent(1, 1, block.data(), kFrames, 1);  // met before measuring

    std::atomic<bool> running{true};
    std::atomic<long> saves{0};
    std::thread ui;
    if (saving) {
        ui = std::thread([&] {
            while (running) {
                p.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 2);
                ++saves;
            }
        });
        while (saves == 0) std::this_thread::yield();
    }
    std::vector<double> raw, net;
    raw.reserve(4000000);
    net.reserve(4000000);
    const RunDelay delay;
    const auto start = Clock::now();
    const auto until = start + kRunFor;
    const long savesBefore = saves;
    for (auto now = start; now < until;) {
        std::copy(source.begin(), source.end(), block.begin());
        const long long waitedBefore = delay.read();
        const auto t0 = Clock::now();
        p.onEditPlaybackVoiceDataEvent(1, 1, block.data(), kFrames, 1);
        now = Clock::now();
        const long long waited = delay.read() - waitedBefore;
        const double us = std::chrono::duration<double, std::micro>(now - t0).count();
        raw.push_back(us);
        net.push_back(std::max(0.0, us - waited / 1000.0));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    running = false;
    if (ui.joinable()) ui.join();
    Run r;
    r.blocks = static_cast<long>(raw.size());
    r.saves = saves - savesBefore;
    r.msPerSave = r.saves ? seconds * 1000.0 / r.saves : 0;
    r.raw = figures(raw);
    r.net = figures(net);
    return r;
}

}  // namespace

void saveStall() {
    std::printf("Known speaker's block (20 ms mono speech), microseconds: p50 / p99.9 / worst\n");
    std::printf("%-9s %-7s %-24s %-24s %9s %9s\n", "remembered", "saving", "raw", "net of CPU wait",
                "blocks", "ms/save");
    for (const int n : {1000, 10000, 100000}) {
        const BenchHost host(n);
        for (const bool saving : {false, true}) {
            const Run r = measure(host, saving);
            char rawText[40], netText[40];
            std::snprintf(rawText, sizeof rawText, "%.1f / %.1f / %.1f", r.raw.p50, r.raw.p999,
                          r.raw.worst);
            std::snprintf(netText, sizeof netText, "%.1f / %.1f / %.1f", r.net.p50, r.net.p999,
                          r.net.worst);
            std::printf("%-10d %-7s %-24s %-24s %9ld %9.2f\n", n, saving ? "yes" : "no", rawText,
                        netText, r.blocks, r.msPerSave);
            std::fflush(stdout);
        }
    }
}
