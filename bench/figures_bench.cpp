// What the info frame's figures cost the voice path: publishFigures after a block, alone, in
// cycles per block, for either leveling; and a block leveled and published against the same block
// leveled alone. Its own program: older trees, which the side-by-side run builds our other
// benchmarks against, have no figures to publish.
#include "admission.h"
#include "cycles.h"
#include "materials.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int kFrames = 960;  // 20 ms mono, the client's usual block
constexpr int kCalls = 1000;  // publications timed at once: one is shorter than the clock's cost
constexpr EffectiveSettings kDefaults{-10.0f, 10.0f, true};

// A speaker in the middle of their words: some blocks of speech leveled the given way.
void speakInto(LevelerSlot& slot, bool even, const std::vector<int16_t>& speech) {
    std::vector<int16_t> block(speech);
    for (int k = 0; k < 100; ++k) {
        std::copy(speech.begin(), speech.end(), block.begin());
        const Lock busy(slot.busy);
        if (even) levelBlockEvenly(slot.even, block.data(), kFrames, 1, kDefaults);
        else levelBlock(slot.state, block.data(), kFrames, 1, kDefaults);
    }
}

// Argument: 0 the first leveling, 1 even loudness. "cycles_per_sample" is per publication here.
void BM_publishFigures(benchmark::State& state) {
    const bool even = state.range(0) == 1;
    LevelerSlot slot;
    speakInto(slot, even, material(kSpeech, kFrames));
    const double lowest[4] = {1.0, 0.93, 0.71, 0.98};  // the limiter's, as blocks return it
    const Lock busy(slot.busy);
    int next = 0;
    cycles::inTurns(state, kCalls, 1, [&] {
        return cycles::timed([&] {
            for (int k = 0; k < kCalls; ++k) {
                publishFigures(slot, even, lowest[next], kFrames);
                next = (next + 1) & 3;
            }
        });
    });
    state.SetLabel(even ? "even loudness, per block" : "first leveling, per block");
}
BENCHMARK(BM_publishFigures)->Arg(0)->Arg(1)->UseManualTime();

// A speech block leveled and published, in turns with the same block leveled alone (the
// reference): vs_reference is the whole of what publishing adds to a block.
void BM_levelAndPublish(benchmark::State& state) {
    const bool even = state.range(0) == 1;
    const std::vector<int16_t> speech = material(kSpeech, kFrames);
    LevelerSlot published, alone;
    speakInto(published, even, speech);
    speakInto(alone, even, speech);
    std::vector<int16_t> block(kFrames);
    const auto levelOne = [&](LevelerSlot& slot, bool publish) {
        std::copy(speech.begin(), speech.end(), block.begin());
        const Lock busy(slot.busy);
        const double ns = cycles::timed([&] {
            const double lowest =
                even ? levelBlockEvenly(slot.even, block.data(), kFrames, 1, kDefaults)
                     : levelBlock(slot.state, block.data(), kFrames, 1, kDefaults);
            if (publish) publishFigures(slot, even, lowest, kFrames);
        });
        benchmark::DoNotOptimize(block.data());
        return ns;
    };
    cycles::inTurns(
        state, kFrames, 8, [&] { return levelOne(published, true); },
        [&] { return levelOne(alone, false); });
    state.SetLabel(even ? "even loudness" : "first leveling");
}
BENCHMARK(BM_levelAndPublish)->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
