// The plug-in as the client calls it: known speakers' blocks, first contact, start and stop,
// all with 10,000 speakers remembered in every persistent table.
#include "bench_host.h"
#include "cycles.h"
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

// One speaker's block through the plug-in: copied in as the client's decoder would write it, then
// handed to the voice entry point (timed).
double playOne(const PluginExports& p, anyID id, const std::vector<short>& source,
               std::vector<short>& block) {
    std::copy(source.begin(), source.end(), block.begin());
    const double ns =
        cycles::timed([&] { p.onEditPlaybackVoiceDataEvent(1, id, block.data(), kFrames, 1); });
    benchmark::DoNotOptimize(block.data());
    return ns;
}

// N known speakers in turn, each with its own leveler state and its own 20 ms block (its own
// stretch of speech), round robin; in turns with one more speaker alone, the reference. Every
// speaker has first said its block kSettlingBlocks times, the one speaker too.
void BM_voiceBlockSpeakers(benchmark::State& state) {
    BenchHost host(kRemembered);
    const auto& p = host.plugin();
    const int speakers = static_cast<int>(state.range(0));
    const std::vector<int16_t> speech = material(kSpeech, kFrames * 64);
    std::vector<std::vector<short>> sources, blocks(speakers, std::vector<short>(kFrames));
    for (int k = 0; k < speakers; ++k) {
        const auto from = speech.begin() + (k % 64) * kFrames;
        sources.emplace_back(from, from + kFrames);
    }
    const anyID aloneID = 5000;
    const std::vector<short> aloneSource = sources[0];
    std::vector<short> aloneBlock(kFrames);
    for (int round = 0; round < kSettlingBlocks; ++round) {  // in turn, as they are measured
        for (int k = 0; k < speakers; ++k)
            playOne(p, static_cast<anyID>(k + 1), sources[k], blocks[k]);
        playOne(p, aloneID, aloneSource, aloneBlock);
    }
    int next = 0;
    cycles::inTurns(
        state, kFrames, 8,
        [&] {
            const double ns = playOne(p, static_cast<anyID>(next + 1), sources[next], blocks[next]);
            next = next + 1 == speakers ? 0 : next + 1;
            return ns;
        },
        [&] { return playOne(p, aloneID, aloneSource, aloneBlock); });
    state.SetLabel(std::to_string(speakers) + " speakers in turn");
}
// Iterations fixed, so that the speakers settle once per run rather than once per estimate.
BENCHMARK(BM_voiceBlockSpeakers)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(10000)
    ->UseManualTime();

// One known speaker through the plug-in switched to the even leveling, in turns with one through a
// second instance of the plug-in on the first leveling, both settled first: vs_reference is the
// even leveling's time over the first's on the whole voice path.
void BM_voiceBlockEvenly(benchmark::State& state) {
    BenchHost first(kRemembered);
    BenchHost evenly(BenchHost::rememberedText(kRemembered) + "evenLoudness=1\n", true);
    evenly.start();
    const std::vector<short> source = speech();
    std::vector<short> block(kFrames), firstBlock(kFrames);
    for (int round = 0; round < kSettlingBlocks; ++round) {
        playOne(evenly.plugin(), 1, source, block);
        playOne(first.plugin(), 1, source, firstBlock);
    }
    cycles::inTurns(
        state, kFrames, 8, [&] { return playOne(evenly.plugin(), 1, source, block); },
        [&] { return playOne(first.plugin(), 1, source, firstBlock); });
    state.SetLabel("1 speaker, even against first leveling");
}
BENCHMARK(BM_voiceBlockEvenly)->Iterations(20000)->UseManualTime();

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
BENCHMARK(BM_loadConfig)
    ->Arg(2500)
    ->Arg(kRemembered)
    ->Arg(25000)
    ->Arg(250000)
    ->Unit(benchmark::kMillisecond);

// Writing them all back, as every toggle of the plug-in does (a stop saves only once).
void BM_saveConfig(benchmark::State& state) {
    BenchHost host(kRemembered);
    for (auto _ : state) host.plugin().onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 1, 0);
    state.SetItemsProcessed(state.iterations() * kRemembered * 4);
}
BENCHMARK(BM_saveConfig)->Unit(benchmark::kMillisecond);

}  // namespace
