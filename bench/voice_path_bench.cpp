// The plug-in as the client calls it: known speakers' blocks, first contact, start and stop,
// all with 10,000 speakers remembered in every persistent table.
#include "bench_host.h"
#include "materials.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kRemembered = 10000;
constexpr int kFrames = 960;  // 20 ms mono, the client's usual block

// The leveler benchmark's speech, so that the two can be set side by side.
std::vector<short> speech() {
    const std::vector<int16_t> m = material(kSpeech, kFrames);
    return std::vector<short>(m.begin(), m.end());
}

// A block of speaker 1 while `speakers` speakers hold leveler states.
void BM_voiceBlockKnownSpeaker(benchmark::State& state) {
    BenchHost host(kRemembered);
    const auto& p = host.plugin();
    const std::vector<short> source = speech();
    std::vector<short> block = source;
    for (int id = 1; id <= state.range(0); ++id) {
        block = source;
        p.onEditPlaybackVoiceDataEvent(1, static_cast<anyID>(id), block.data(), kFrames, 1);
    }
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), block.begin());
        p.onEditPlaybackVoiceDataEvent(1, 1, block.data(), kFrames, 1);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetLabel(std::to_string(state.range(0)) + " speakers");
}
BENCHMARK(BM_voiceBlockKnownSpeaker)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// A new speaker's first block: a state, the identifier, three remembered overrides restored.
void BM_firstContact(benchmark::State& state) {
    BenchHost host(kRemembered);
    const auto& p = host.plugin();
    const std::vector<short> source = speech();
    std::vector<short> block = source;
    int id = 0;
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), block.begin());
        p.onEditPlaybackVoiceDataEvent(1, static_cast<anyID>(++id), block.data(), kFrames, 1);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_firstContact)->Iterations(60000);

// Reading the remembered lines over the store (ts3plugin_init): 4 lines per identifier, from
// 10,000 to a million lines, to show that the cost grows in proportion.
void BM_loadConfig(benchmark::State& state) {
    const int identifiers = static_cast<int>(state.range(0));
    BenchHost host(identifiers);
    for (auto _ : state) host.plugin().init();
    state.SetItemsProcessed(state.iterations() * identifiers * 4);
    state.SetLabel(std::to_string(identifiers * 4) + " lines");
}
BENCHMARK(BM_loadConfig)->Arg(2500)->Arg(kRemembered)->Arg(25000)->Arg(250000)
    ->Unit(benchmark::kMillisecond);

// Writing them all back, as every toggle of the plug-in does (a stop saves only once).
void BM_saveConfig(benchmark::State& state) {
    BenchHost host(kRemembered);
    for (auto _ : state) host.plugin().onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 1, 0);
    state.SetItemsProcessed(state.iterations() * kRemembered * 4);
}
BENCHMARK(BM_saveConfig)->Unit(benchmark::kMillisecond);

}  // namespace
