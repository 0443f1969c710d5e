// The leveler alone: beside a floor that only scales and clamps, on three kinds of material and on
// a real recording; and many speakers in turn, each with its own state and block.
#include "cycles.h"
#include "even_leveler.h"
#include "leveler.h"
#include "materials.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr int kCallsPerTurn = 8;
constexpr EffectiveSettings kDefaults{-10.0f, 10.0f, true};

void setUp(benchmark::State& state, Material& m, int& channels, int& frames,
           const char* form = "") {
    m = static_cast<Material>(state.range(0));
    channels = static_cast<int>(state.range(1));
    frames = kRate * static_cast<int>(state.range(2)) / 1000;
    state.SetLabel(std::string(kMaterialNames[m]) + (channels == 1 ? " mono " : " stereo ") +
                   std::to_string(state.range(2)) + " ms" + form);
}

// One speaker's block: copied in as the client's decoder would write it, then leveled (timed),
// the first way or, with an EvenLoudnessState, evenly.
// `twoLane`: the K-weighting's two-lane form, which processors without AVX2 and Windows run (an
// older tree, measured side by side, has one form only and runs it).
template <typename State, typename = void>
struct ChoosesForm : std::false_type {};
template <typename State>
struct ChoosesForm<State, std::void_t<decltype(levelBlockEvenly(std::declval<State&>(), nullptr, 0,
                                                                0, kDefaults, true))>>
    : std::true_type {};

template <typename State>
double levelOne(State& s, const std::vector<int16_t>& source, std::vector<int16_t>& block,
                int frames, int channels, bool twoLane = false) {
    std::copy(source.begin(), source.end(), block.begin());
    const double ns = cycles::timed([&] {
        if constexpr (ChoosesForm<State>::value)
            levelBlockEvenly(s, block.data(), frames, channels, kDefaults, twoLane);
        else if constexpr (std::is_same_v<State, EvenLoudnessState>)
            levelBlockEvenly(s, block.data(), frames, channels, kDefaults);
        else levelBlock(s, block.data(), frames, channels, kDefaults);
    });
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
    return ns;
}

void BM_levelBlock(benchmark::State& state) {
    Material m;
    int channels, frames;
    setUp(state, m, channels, frames);
    const std::vector<int16_t> source = material(m, frames * channels);
    std::vector<int16_t> block(source.size());
    AGCState s;
    cycles::inTurns(state, double(source.size()), kCallsPerTurn,
                    [&] { return levelOne(s, source, block, frames, channels); });
}

// What any gain stage must at least do: scale every sample and clamp it to 16 bits. A loop of its
// own, as the compiler makes it of a function that does nothing else.
[[gnu::noinline]] void scaleAndClamp(int16_t* samples, int n, double g) {
    for (int k = 0; k < n; ++k) {
        double o = samples[k] * g;
        o = std::min(32767.0, std::max(-32768.0, o));
        samples[k] = static_cast<int16_t>(o);
    }
}

void BM_floor(benchmark::State& state) {
    Material m;
    int channels, frames;
    setUp(state, m, channels, frames);
    const std::vector<int16_t> source = material(m, frames * channels);
    std::vector<int16_t> block(source.size());
    // Read as the program runs, so that the compiler cannot fold it. (benchmark::DoNotOptimize
    // on the double handed GCC 12 a register of its choice, and the loop a denormal gain whose
    // every multiplication took a microcode assist: 8.6 cycles per sample for a loop of 2.4.)
    volatile double gain = 0.9;
    cycles::inTurns(state, double(source.size()), kCallsPerTurn, [&] {
        std::copy(source.begin(), source.end(), block.begin());
        const double g = gain;
        const double ns =
            cycles::timed([&] { scaleAndClamp(block.data(), static_cast<int>(block.size()), g); });
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        return ns;
    });
}

void shapes(benchmark::internal::Benchmark* b) {
    for (int m : {kSpeech, kLoud, kSilence})
        for (int channels : {1, 2})
            for (int ms : {10, 20}) b->Args({m, channels, ms});
}

// The even leveling on the same blocks, measured in turns with the first leveling: vs_reference
// is its time over the first one's. The fourth argument 1 runs the two-lane form of the K-weighting
// (processors without AVX2, Windows) where the processor has AVX2.
void BM_levelBlockEvenly(benchmark::State& state) {
    Material m;
    int channels, frames;
    setUp(state, m, channels, frames, state.range(3) ? ", two-lane form" : "");
    const bool twoLane = state.range(3) == 1;
    const std::vector<int16_t> source = material(m, frames * channels);
    std::vector<int16_t> block(source.size()), firstBlock(source.size());
    EvenLoudnessState s;
    AGCState first;
    cycles::inTurns(
        state, double(source.size()), kCallsPerTurn,
        [&] { return levelOne(s, source, block, frames, channels, twoLane); },
        [&] { return levelOne(first, source, firstBlock, frames, channels); });
}

BENCHMARK(BM_levelBlock)->Apply(shapes)->UseManualTime();
void evenShapes(benchmark::internal::Benchmark* b) {
    for (int form : {0, 1})
        for (int m : {kSpeech, kLoud, kSilence})
            for (int channels : {1, 2})
                for (int ms : {10, 20}) b->Args({m, channels, ms, form});
}

BENCHMARK(BM_levelBlockEvenly)->Apply(evenShapes)->UseManualTime();
BENCHMARK(BM_floor)->Apply(shapes)->UseManualTime();

// The limiter gain's recurrence alone, g += (t - g) * c over a block: a dependent subtract,
// multiply and add per sample, the floor of every sample the limiter works on. The factor is the
// limiter's recovery, written here so that the benchmark builds against older trees too.
[[gnu::noinline]] double recurrence(const double* targets, double* gains, int n, double g) {
    constexpr double kRelease = 0.0007;
    for (int k = 0; k < n; ++k) {
        g = g + (targets[k] - g) * kRelease;
        gains[k] = g;
    }
    return g;
}

void BM_limiterRecurrence(benchmark::State& state) {
    constexpr int kSamples = 960;
    std::vector<double> targets(kSamples);
    for (int k = 0; k < kSamples; ++k) targets[k] = k % 3 ? 0.5 : 1.0;
    std::vector<double> gains(kSamples);
    double carried = 1.0;
    cycles::inTurns(state, kSamples, kCallsPerTurn, [&] {
        const double ns = cycles::timed(
            [&] { carried = recurrence(targets.data(), gains.data(), kSamples, carried); });
        benchmark::DoNotOptimize(gains.data());
        benchmark::ClobberMemory();
        return ns;
    });
}
BENCHMARK(BM_limiterRecurrence)->UseManualTime();

// A recording of real speech (CALMCREST_SPEECH: raw 16-bit mono at 48 kHz), leveled from start to
// end in 20 ms blocks by one state, over and over: silences, holds, flat ramps and the limiter
// catching peaks, in the proportions of the recording.
std::vector<int16_t> recording() {
    std::vector<int16_t> samples;
    const char* path = std::getenv("CALMCREST_SPEECH");
    if (!path) return samples;
    if (std::FILE* f = std::fopen(path, "rb")) {
        int16_t chunk[4096];
        for (size_t got; (got = std::fread(chunk, sizeof chunk[0], 4096, f)) > 0;)
            samples.insert(samples.end(), chunk, chunk + got);
        std::fclose(f);
    }
    return samples;
}

// The recording's 20 ms blocks in order, from the start again after the last.
struct RecordedBlocks {
    static constexpr int kFrames = 960;
    const std::vector<int16_t>& speech;
    size_t next = 0;
    // False, with the benchmark skipped, when no recording was given.
    bool given(benchmark::State& state) const {
        if (speech.size() >= kFrames) return true;
        state.SkipWithError("set CALMCREST_SPEECH to a raw 16-bit mono recording");
        return false;
    }
    // Copies the next block into `source`; true when it is the recording's first again.
    bool take(std::vector<int16_t>& source) {
        const bool again = next == speech.size() / kFrames;
        if (again) next = 0;
        std::copy_n(speech.begin() + next++ * kFrames, kFrames, source.begin());
        return again;
    }
};

void BM_levelBlockRecording(benchmark::State& state) {
    static const std::vector<int16_t> speech = recording();
    RecordedBlocks blocks{speech};
    if (!blocks.given(state)) return;
    constexpr int kFrames = RecordedBlocks::kFrames;
    std::vector<int16_t> source(kFrames), block(kFrames);
    AGCState s;
    cycles::inTurns(state, kFrames, kCallsPerTurn, [&] {
        if (blocks.take(source)) s = AGCState{};
        return levelOne(s, source, block, kFrames, 1);
    });
    state.SetLabel("speech recording, mono 20 ms");
}
BENCHMARK(BM_levelBlockRecording)->UseManualTime();

// The same recording through both levelings, block by block in turns (the argument 1: the two-lane
// form of the K-weighting).
void BM_levelBlockEvenlyRecording(benchmark::State& state) {
    const bool twoLane = state.range(0) == 1;
    static const std::vector<int16_t> speech = recording();
    RecordedBlocks blocks{speech};
    if (!blocks.given(state)) return;
    constexpr int kFrames = RecordedBlocks::kFrames;
    std::vector<int16_t> source(kFrames), block(kFrames), firstBlock(kFrames);
    EvenLoudnessState s;
    AGCState first;
    cycles::inTurns(
        state, kFrames, kCallsPerTurn,
        [&] {
            if (blocks.take(source)) s = EvenLoudnessState{}, first = AGCState{};
            return levelOne(s, source, block, kFrames, 1, twoLane);
        },
        [&] { return levelOne(first, source, firstBlock, kFrames, 1); });
    state.SetLabel(state.range(0) ? "speech recording, mono 20 ms, two-lane form"
                                  : "speech recording, mono 20 ms");
}
BENCHMARK(BM_levelBlockEvenlyRecording)->Arg(0)->Arg(1)->UseManualTime();

// A state settled on the block, as though its speaker had said it for kSettlingBlocks blocks.
AGCState settledOn(const std::vector<int16_t>& source) {
    AGCState s;
    std::vector<int16_t> block(source.size());
    for (int k = 0; k < kSettlingBlocks; ++k)
        levelOne(s, source, block, static_cast<int>(source.size()), 1);
    return s;
}

// N speakers in turn, each with its own state and its own 20 ms block (its own stretch of speech),
// one block each, round robin; in turns with one speaker alone, whose blocks are the reference.
// Every state starts settled on its block, the one speaker's too.
void BM_levelBlockSpeakers(benchmark::State& state) {
    constexpr int kFrames = 960;
    constexpr int kStretches = 64;
    const int speakers = static_cast<int>(state.range(0));
    const std::vector<int16_t> speech = material(kSpeech, kFrames * kStretches);
    std::vector<std::vector<int16_t>> sources, blocks(speakers, std::vector<int16_t>(kFrames));
    std::vector<AGCState> settled;
    for (int k = 0; k < speakers; ++k) {
        const auto from = speech.begin() + (k % kStretches) * kFrames;
        sources.emplace_back(from, from + kFrames);
        if (k < kStretches) settled.push_back(settledOn(sources[k]));
    }
    std::vector<AGCState> states;
    for (int k = 0; k < speakers; ++k) states.push_back(settled[k % kStretches]);
    const std::vector<int16_t> aloneSource = sources[0];
    std::vector<int16_t> aloneBlock(kFrames);
    AGCState alone = settled[0];
    int next = 0;
    cycles::inTurns(
        state, kFrames, kCallsPerTurn,
        [&] {
            const double ns = levelOne(states[next], sources[next], blocks[next], kFrames, 1);
            next = next + 1 == speakers ? 0 : next + 1;
            return ns;
        },
        [&] { return levelOne(alone, aloneSource, aloneBlock, kFrames, 1); });
    state.SetLabel(std::to_string(speakers) + " speakers in turn");
}
// Iterations fixed, so that the states are settled once per run rather than once per estimate.
BENCHMARK(BM_levelBlockSpeakers)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(10000)
    ->UseManualTime();

}  // namespace
