// A known speaker's voice blocks while the interface thread saves the settings without pause,
// beside the same blocks with no interface activity, for 1,000 to 250,000 remembered identities
// (250,000: a million entries in the four tables); the blocks played while the global dialog's
// "Reset All" forgets 100,000 and 250,000 of them; and those
// played while the client starts the plug-in on a file of 100,000 and of a million lines.
// Block times are given raw and net of the time the thread waited for a CPU (the kernel's
// per-thread run delay), which on a shared machine is not the plug-in's doing.
#include "bench_host.h"
#include "materials.h"

#include <QDialog>
#include <QPushButton>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Speaker 1's blocks, back to back on a thread of their own, while this thread does `act` once
// on a plug-in freshly loaded with `identifiers` remembered (started first unless `started` is
// false), `rounds` times. The speaker is met before the act; only the blocks that overlap it are
// counted, and msPerSave is the act's own time.
template <typename Act>
Run measureAround(int identifiers, bool started, int rounds, Act act) {
    std::vector<double> raw, net;
    double actMs = 0;
    for (int round = 0; round < rounds; ++round) {
        const BenchHost host(identifiers, started);
        const auto& p = host.plugin();
        struct Block {
            Clock::time_point start, end;
            double net;
        };
        std::vector<Block> blocks;
        blocks.reserve(400000);
        std::atomic<bool> running{true}, met{false};
        std::thread voice([&] {
            const std::vector<int16_t> m = material(kSpeech, kFrames);
            const std::vector<short> source(m.begin(), m.end());
            std::vector<short> block = source;
            p.onEditPlaybackVoiceDataEvent(1, 1, block.data(), kFrames, 1);
            met = true;
            const RunDelay delay;
            while (running && blocks.size() < blocks.capacity()) {
                std::copy(source.begin(), source.end(), block.begin());
                const long long waitedBefore = delay.read();
                const auto t0 = Clock::now();
                p.onEditPlaybackVoiceDataEvent(1, 1, block.data(), kFrames, 1);
                const auto t1 = Clock::now();
                const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
                blocks.push_back(
                    {t0, t1, std::max(0.0, us - (delay.read() - waitedBefore) / 1000.0)});
            }
        });
        while (!met) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto from = Clock::now();
        act(host);
        const auto to = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running = false;
        voice.join();
        actMs += std::chrono::duration<double, std::milli>(to - from).count();
        for (const Block& b : blocks) {
            if (b.end < from || b.start > to) continue;
            raw.push_back(std::chrono::duration<double, std::micro>(b.end - b.start).count());
            net.push_back(b.net);
        }
    }
    Run r;
    r.blocks = static_cast<long>(raw.size());
    r.saves = rounds;
    r.msPerSave = actMs / rounds;
    if (raw.empty()) return r;
    r.raw = figures(raw);
    r.net = figures(net);
    return r;
}

// This thread (Qt's) clicks "Reset All" in the global settings dialog.
Run measureResetAll(int identifiers, int rounds) {
    return measureAround(identifiers, true, rounds, [](const BenchHost& host) {
        if (!clickResetAll(host.plugin())) {
            std::fprintf(stderr, "no Reset All button to click\n");
            std::exit(1);
        }
    });
}

// This thread starts the plug-in, which reads its file of `identifiers` (four lines each).
Run measureStart(int identifiers, int rounds) {
    return measureAround(identifiers, false, rounds, [](const BenchHost& host) { host.start(); });
}

void printRow(int remembered, const char* activity, const Run& r) {
    char rawText[40], netText[40];
    std::snprintf(rawText, sizeof rawText, "%.1f / %.1f / %.1f", r.raw.p50, r.raw.p999,
                  r.raw.worst);
    std::snprintf(netText, sizeof netText, "%.1f / %.1f / %.1f", r.net.p50, r.net.p999,
                  r.net.worst);
    std::printf("%-10d %-9s %-24s %-24s %9ld %9.2f\n", remembered, activity, rawText, netText,
                r.blocks, r.msPerSave);
    std::fflush(stdout);
}

}  // namespace

void saveStall() {
    std::printf("Known speaker's block (20 ms mono speech), microseconds: p50 / p99.9 / worst\n");
    std::printf("%-10s %-9s %-24s %-24s %9s %9s\n", "remembered", "activity", "raw",
                "net of CPU wait", "blocks", "ms each");
    for (const int n : {1000, 10000, 100000, 250000}) {  // 250,000: a million entries
        const BenchHost host(n);
        for (const bool saving : {false, true})
            printRow(n, saving ? "saving" : "none", measure(host, saving));
    }
    // Widgets need a QApplication on this thread, as the client has on its interface thread.
    const auto app = interfaceApplication();
    printRow(100000, "reset all", measureResetAll(100000, 10));
    printRow(250000, "reset all", measureResetAll(250000, 5));
    // The start of a million-line file: 250,000 identities of four lines each.
    for (const int n : {25000, 250000}) printRow(n, "start", measureStart(n, 5));
}

// Three Toggle Ignore actions and the stop on the interface thread while another process holds
// the settings folder locked (as `flock -x` on it does): how long each took.
void folderLockStall() {
    BenchHost host(0);
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(host.folder().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "y", 1) != 1) _exit(1);
        char any;
        while (read(release[0], &any, 1) > 0) {}
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char locked = 'n';
    if (read(ready[0], &locked, 1) != 1 || locked != 'y') {
        std::printf("  the other process could not lock the folder\n");
        return;
    }
    const auto timed = [](auto&& action) {
        const auto start = Clock::now();
        action();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto& p = host.plugin();
    std::printf("While another process holds the settings folder locked:\n");
    for (int k = 1; k <= 3; ++k)
        std::printf("  Toggle Ignore %d: %.3f s\n", k,
                    timed([&] { p.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5); }));
    std::printf("  the stop:        %.3f s\n", timed([&] { p.shutdown(); }));
    close(release[1]);
    waitpid(child, nullptr, 0);
}
