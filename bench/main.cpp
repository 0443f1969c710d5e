// Runs the benchmarks, then sums up the ratios that matter, and measures the library's memory.
#include "bench_host.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Keeps every run's time per item, to set them against each other at the end.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // With repetitions, the median stands for the benchmark.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const auto items = r.counters.find("items_per_second");
            if (items != r.counters.end() && items->second.value > 0)
                nsPerItem[r.run_name.str()] = 1e9 / items->second.value;
        }
    }
    std::map<std::string, double> nsPerItem;
};

long residentPeakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Heap held by the plug-in: loaded with nothing remembered, then with 10,000 identifiers in every
// table, then with 1,000 speakers holding states; and the process's peak resident size.
void memory() {
    const size_t heapBefore = mallinfo2().uordblks;
    std::printf("Memory of the plug-in (heap in use, above the process before loading):\n");
    {
        BenchHost empty(0);
        std::printf("  loaded, nothing remembered:             %6.2f MiB (Qt and the C++ runtime)\n",
                    (mallinfo2().uordblks - heapBefore) / 1048576.0);
    }
    {
        BenchHost host(10000);
        std::printf("  10,000 identifiers in every table:      %6.2f MiB\n",
                    (mallinfo2().uordblks - heapBefore) / 1048576.0);
        std::vector<short> block(960, 1000);
        for (int id = 1; id <= 1000; ++id)
            host.plugin().onEditPlaybackVoiceDataEvent(1, static_cast<anyID>(id), block.data(),
                                                       960, 1);
        std::printf("  and 1,000 speakers with leveler states: %6.2f MiB\n",
                    (mallinfo2().uordblks - heapBefore) / 1048576.0);
        std::printf("  peak resident size of the whole process: %.1f MiB\n",
                    residentPeakKiB() / 1024.0);
    }
}

}  // namespace

void saveStall();  // save_stall.cpp

int main(int argc, char** argv) {
    bool memoryOnly = false, stallOnly = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--memory") == 0) memoryOnly = true;
        else if (std::strcmp(argv[i], "--save-stall") == 0) stallOnly = true;
        else args.push_back(argv[i]);
    }
    if (memoryOnly) {
        memory();
        return 0;
    }
    if (stallOnly) {
        saveStall();
        return 0;
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();

    auto& ns = summary.nsPerItem;
    std::printf("\nlevelBlock against the floor (scale and clamp only):\n");
    for (const auto& [name, t] : ns) {
        if (name.rfind("BM_levelBlock/", 0) != 0) continue;
        const std::string floor = "BM_floor/" + name.substr(std::strlen("BM_levelBlock/"));
        if (ns.count(floor))
            std::printf("  %-22s %6.2f ns/sample, %6.1fx the floor\n", name.c_str() + 14, t,
                        t / ns[floor]);
    }
    const auto leveler = ns.find("BM_levelBlock/0/1/20");  // speech, mono, 20 ms
    if (leveler != ns.end()) {
        std::printf("\nVoice entry point over levelBlock alone (speech, mono, 20 ms):\n");
        for (const auto& [name, t] : ns)
            if (name.rfind("BM_voiceBlockKnownSpeaker/", 0) == 0)
                std::printf("  %-32s %6.2f ns/sample, %.3fx\n", name.c_str(), t,
                            t / leveler->second);
    }
    return 0;
}
