// The leveler alone, beside a floor that only scales and clamps, on three kinds of material.
#include "leveler.h"
#include "materials.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

void setUp(benchmark::State& state, Material& m, int& channels, int& frames) {
    m = static_cast<Material>(state.range(0));
    channels = static_cast<int>(state.range(1));
    frames = kRate * static_cast<int>(state.range(2)) / 1000;
    state.SetLabel(std::string(kMaterialNames[m]) + (channels == 1 ? " mono " : " stereo ") +
                   std::to_string(state.range(2)) + " ms");
}

void report(benchmark::State& state, int samples) {
    const double total = double(state.iterations()) * samples;
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["ns_per_sample"] =
        benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Audio seconds per CPU second: how many times faster than the voice arrives.
    state.counters["x_realtime"] = benchmark::Counter(
        total / (kRate * static_cast<double>(state.range(1))), benchmark::Counter::kIsRate);
}

void BM_levelBlock(benchmark::State& state) {
    Material m;
    int channels, frames;
    setUp(state, m, channels, frames);
    const std::vector<int16_t> source = material(m, frames * channels);
    std::vector<int16_t> block(source.size());
    AGCState s;
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), block.begin());
        levelBlock(s, block.data(), frames, channels, {-10.0f, 10.0f, true});
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    report(state, frames * channels);
}

// What any gain stage must at least do: scale every sample and clamp it to 16 bits.
void BM_floor(benchmark::State& state) {
    Material m;
    int channels, frames;
    setUp(state, m, channels, frames);
    const std::vector<int16_t> source = material(m, frames * channels);
    std::vector<int16_t> block(source.size());
    double gain = 0.9;
    benchmark::DoNotOptimize(gain);
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), block.begin());
        for (auto& v : block) {
            double o = v * gain;
            o = std::min(32767.0, std::max(-32768.0, o));
            v = static_cast<int16_t>(o);
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    report(state, frames * channels);
}

void shapes(benchmark::internal::Benchmark* b) {
    for (int m : {kSpeech, kLoud, kSilence})
        for (int channels : {1, 2})
            for (int ms : {10, 20}) b->Args({m, channels, ms});
}

BENCHMARK(BM_levelBlock)->Apply(shapes);
BENCHMARK(BM_floor)->Apply(shapes);

}  // namespace
