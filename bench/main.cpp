// Runs the benchmarks, then sums up the ratios that matter, and measures the library's memory.
#include "bench_host.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

std::string configFile(int identities, bool sorted);  // load_bench.cpp
void presenceMemory();                                // presence_bench.cpp
void folderLockStall();                               // save_stall.cpp

namespace {

struct PerSample {
    double ns, cycles, vsReference;
};

// Keeps every run's time and cycles per sample, to set them against each other at the end.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // With repetitions, the median stands for the benchmark.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const auto ns = r.counters.find("ns_per_sample");
            const auto cycles = r.counters.find("cycles_per_sample");
            const auto vs = r.counters.find("vs_reference");
            if (ns != r.counters.end() && cycles != r.counters.end())
                perSample[r.run_name.str()] = {ns->second.value, cycles->second.value,
                                               vs != r.counters.end() ? vs->second.value : 0.0};
        }
    }
    std::map<std::string, PerSample> perSample;
};

// Every run of a family, with its time over that of the one speaker measured in turns with it.
void againstOne(const std::map<std::string, PerSample>& all, const std::string& family) {
    for (const auto& [name, t] : all)
        if (name.rfind(family, 0) == 0)
            std::printf("  %-40s %6.2f ns/sample, %6.2f cycles/sample, %.3fx one speaker\n",
                        name.c_str(), t.ns, t.cycles, t.vsReference);
}

long residentPeakKiB() { return statusKiB("VmHWM:"); }

// A million people heard once each, a 20 ms block of speech from each, on 16 connections of
// 65,535 client IDs each: what the process grows by (heap in use and resident size), and what
// stays of it after ts3plugin_shutdown.
void millionPeople() {
    BenchHost host(0);
    const auto& p = host.plugin();
    MemoryUse before{};
    hearAMillionPeople(p, before);
    const MemoryUse grown = MemoryUse::now();
    p.shutdown();
    const double heapKept = MemoryUse::now().heapMiB - before.heapMiB;
    malloc_trim(0);
    const double residentKept = MemoryUse::now().residentMiB - before.residentMiB;
    const double heapGrown = grown.heapMiB - before.heapMiB;
    const double residentGrown = grown.residentMiB - before.residentMiB;
    std::printf(
        "  a million people heard once each, 16 connections: heap %+.2f MiB, resident "
        "%+.2f MiB;\n    after ts3plugin_shutdown: heap %+.2f MiB, resident %+.2f MiB "
        "(after malloc_trim)\n",
        heapGrown, residentGrown, heapKept, residentKept);
}

// Heap held by the plug-in: loaded with nothing remembered, then with 10,000 identifiers in every
// table, then with 1,000 speakers holding states; and the process's peak resident size.
void memory() {
    const size_t heapBefore = mallinfo2().uordblks;
    std::printf("Memory of the plug-in (heap in use, above the process before loading):\n");
    {
        BenchHost empty(0);
        std::printf(
            "  loaded, nothing remembered:             %6.2f MiB (Qt and the C++ runtime)\n",
            (mallinfo2().uordblks - heapBefore) / 1048576.0);
    }
    {
        BenchHost host(10000);
        std::printf("  10,000 identifiers in every table:      %6.2f MiB\n",
                    (mallinfo2().uordblks - heapBefore) / 1048576.0);
        std::vector<short> block(960, 1000);
        for (int id = 1; id <= 1000; ++id)
            host.plugin().onEditPlaybackVoiceDataEvent(1, static_cast<anyID>(id), block.data(), 960,
                                                       1);
        std::printf("  and 1,000 speakers with leveler states: %6.2f MiB\n",
                    (mallinfo2().uordblks - heapBefore) / 1048576.0);
        std::printf("  peak resident size of the whole process: %.1f MiB\n",
                    residentPeakKiB() / 1024.0);
    }
    {
        const size_t before = mallinfo2().uordblks;
        const BenchHost host(configFile(1000000, true));
        host.start();
        std::printf(
            "  a million identities remembered (the load benchmark's file, a quarter of them in "
            "each table): %.2f MiB\n",
            (double(mallinfo2().uordblks) - double(before)) / 1048576.0);
    }
    millionPeople();
    presenceMemory();
}

}  // namespace

void saveStall();  // save_stall.cpp
void loadTimes();  // load_bench.cpp

int main(int argc, char** argv) {
    bool memoryOnly = false, stallOnly = false, loadOnly = false, presenceOnly = false,
         folderLockOnly = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--memory") == 0) memoryOnly = true;
        else if (std::strcmp(argv[i], "--save-stall") == 0) stallOnly = true;
        else if (std::strcmp(argv[i], "--load") == 0) loadOnly = true;
        else if (std::strcmp(argv[i], "--presence") == 0) presenceOnly = true;
        else if (std::strcmp(argv[i], "--folder-lock") == 0) folderLockOnly = true;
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
    if (folderLockOnly) {
        folderLockStall();
        return 0;
    }
    if (presenceOnly) {
        std::printf("Memory while people come and go:\n");
        presenceMemory();
        return 0;
    }
    if (loadOnly) {
        loadTimes();
        return 0;
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();

    const auto& all = summary.perSample;
    std::printf("\nlevelBlock against the floor (scale and clamp only):\n");
    for (const auto& [name, t] : all) {
        if (name.rfind("BM_levelBlock/", 0) != 0) continue;
        const auto floor = all.find("BM_floor/" + name.substr(std::strlen("BM_levelBlock/")));
        if (floor != all.end())
            std::printf("  %-22s %6.2f ns/sample, %6.2f cycles/sample, %5.2fx the floor\n",
                        name.c_str() + 14, t.ns, t.cycles, t.cycles / floor->second.cycles);
    }
    std::printf("\nThe even leveling against the first, measured in turns (one run):\n");
    for (const auto& [name, t] : all) {
        if (name.rfind("BM_levelBlockEvenly", 0) != 0 && name.rfind("BM_voiceBlockEvenly", 0) != 0)
            continue;
        std::printf("  %-40s %6.2f cycles/sample, %.3fx the first leveling\n", name.c_str(),
                    t.cycles, t.vsReference);
    }

    std::printf("\nSpeakers in turn against one speaker:\n");
    againstOne(all, "BM_levelBlockSpeakers/");
    againstOne(all, "BM_voiceBlockSpeakers/");
    return 0;
}
