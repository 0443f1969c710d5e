// What every block keeps true of a leveler's state, for the tests and the fuzzers to check: a
// non-finite gain or envelope would silence or distort every later block of the speaker.
#pragma once

#include "even_leveler.h"
#include "leveler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

inline bool stateIsSound(const AGCState& s) {
    return std::isfinite(s.gain) && std::isfinite(s.prevGain) && std::isfinite(s.rmsEnvelope) &&
           std::isfinite(s.limiter.peakEnvelope) && std::isfinite(s.limiter.gain) &&
           s.limiter.gain > 0.0;
}

inline bool stateIsSound(const EvenLoudnessState& s) {
    bool sound = std::isfinite(s.gain) && std::isfinite(s.prevGain) &&
                 std::isfinite(s.limiter.peakEnvelope) && std::isfinite(s.limiter.gain) &&
                 s.limiter.gain > 0.0 && std::isfinite(s.stepEnergy) &&
                 std::isfinite(s.speechLevel);
    for (double e : s.windowEnergy) sound = sound && std::isfinite(e);
    return sound;
}

// Speakers of hostile blocks (silence, the lowest sample throughout, noise of any amplitude, any
// length up to maxFrames, one or two channels) under hostile settings (not-a-number, infinities,
// zeros, values far beyond any range), each speaker's blocks leveled in turn by
// level(state, samples, frames, channels, settings). Empty when every state stayed sound, else
// where the first did not.
template <typename State, typename Level>
std::string firstUnsoundState(unsigned seed, int speakerCount, int blocksEach, int maxFrames,
                              Level level) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {nan, inf, -inf, 0.0f, -0.0f, 1e30f, -1e30f, 3.4e38f, -3.4e38f};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> db(-200.0f, 200.0f);
    std::uniform_int_distribution<int> pick(0, 12), frames(0, maxFrames), channels(1, 2),
        amplitude(0, 32768), choice(0, 3);
    auto setting = [&] {
        const int k = pick(rng);
        return k < 9 ? specials[k] : db(rng);
    };
    std::vector<int16_t> block;
    for (int speaker = 0; speaker < speakerCount; ++speaker) {
        State s;
        for (int k = 0; k < blocksEach; ++k) {
            const int ch = channels(rng), n = frames(rng) * ch, amp = amplitude(rng);
            std::uniform_int_distribution<int> value(-amp, std::min(amp, 32767));
            block.resize(n);
            const int kind = choice(rng);
            for (auto& v : block)
                v = static_cast<int16_t>(kind == 0 ? 0 : kind == 1 ? -32768 : value(rng));
            const float ceiling = setting(), boost = setting();
            level(s, block.data(), n / ch, ch, EffectiveSettings{ceiling, boost, choice(rng) != 0});
            if (!stateIsSound(s))
                return "speaker " + std::to_string(speaker) + " block " + std::to_string(k) +
                       " ceiling " + std::to_string(ceiling) + " boost " + std::to_string(boost);
        }
    }
    return {};
}
