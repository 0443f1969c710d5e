// The start, a save and "Reset All" with many remembered identities, for a file whose lines are
// in the plug-in's own order and for the same lines in random order (as a hand-merged file, or
// one written by another program, may have them): each is timed as the client would see it.
#include "bench_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// One line per identity, the four tables in turn; identities as the client makes them (27
// base64 letters and '='). Sorted: as a save writes them; else shuffled, the globals among them.
std::string configFile(int identities, bool sorted) {
    static const char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 random(26);
    std::vector<std::string> ids(static_cast<size_t>(identities));
    for (auto& id : ids) {
        for (int i = 0; i < 27; ++i) id += kLetters[random() % 64];
        id += '=';
    }
    const char* prefixes[] = {"ignore_", "limiter_", "normlvl_", "norm_"};
    const char* values[] = {"=1\n", "=-12\n", "=6\n", "=0\n"};
    std::vector<std::string> lines = {"pluginEnabled=1\n", "globalNormalize=1\n", "limiterDB=-10\n",
                                      "normLevelDB=10\n"};
    std::vector<std::vector<std::string>> tables(4);
    for (size_t k = 0; k < ids.size(); ++k)
        tables[k % 4].push_back(std::string(prefixes[k % 4]) + ids[k] + values[k % 4]);
    for (auto& table : tables) {
        std::sort(table.begin(), table.end());
        lines.insert(lines.end(), table.begin(), table.end());
    }
    if (!sorted) std::shuffle(lines.begin(), lines.end(), random);
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
}

namespace {

struct Times {
    double load, save, resetAll;  // milliseconds, medians
};

Times measure(const std::string& file, int rounds) {
    std::vector<double> load, save, reset;
    for (int round = 0; round < rounds; ++round) {
        const BenchHost host(file);
        auto t = Clock::now();
        host.start();
        load.push_back(msSince(t));
        t = Clock::now();
        host.plugin().onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 1, 0);  // toggle enable, saved
        save.push_back(msSince(t));
        t = Clock::now();
        if (!clickResetAll(host.plugin())) {
            std::fprintf(stderr, "no Reset All button to click\n");
            std::exit(1);
        }
        reset.push_back(msSince(t));
    }
    return {median(load), median(save), median(reset)};
}

}  // namespace

void loadTimes() {
    const auto app = interfaceApplication();
    std::printf(
        "Identities in the file, one line each; milliseconds, medians of 5 rounds (3 at a "
        "million)\n");
    std::printf("%-11s %-8s %10s %10s %10s %10s\n", "identities", "order", "start", "us/line",
                "save", "reset all");
    for (const int n : {10000, 100000, 1000000}) {
        Times sorted{};
        for (const bool inOrder : {true, false}) {
            const Times t = measure(configFile(n, inOrder), n >= 1000000 ? 3 : 5);
            if (inOrder) sorted = t;
            std::printf("%-11d %-8s %10.1f %10.3f %10.1f %10.1f", n, inOrder ? "sorted" : "random",
                        t.load, t.load * 1000.0 / (n + 4), t.save, t.resetAll);
            if (!inOrder)
                std::printf("   (%.2fx, %.2fx, %.2fx the sorted file)", t.load / sorted.load,
                            t.save / sorted.save, t.resetAll / sorted.resetAll);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
}
