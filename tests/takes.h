// Takes of a speaker, built from signals, and what a leveling plays of them in the client's
// blocks: the loudest sample, the longest stretch above the ceiling and the gain after each block.
#pragma once

#include "even_leveler.h"
#include "leveler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace takes {

constexpr double kRate = 48000.0;  // the client's playback rate

// The block shapes the client plays: Opus frames of 2.5 to 60 ms at 48 kHz, mono and stereo.
struct Shape {
    int frames, channels;
};
inline const Shape kClientBlocks[] = {{120, 1},  {240, 1}, {480, 1}, {960, 1}, {1920, 1},
                                      {2880, 1}, {120, 2}, {480, 2}, {960, 2}, {2880, 2}};

// The ceiling in sample units, where 0 dBFS is 32767.
inline double linearCeiling(float ceilingDB) {
    return std::min(std::pow(10.0, ceilingDB / 20.0) * 32767.0, 32767.0);
}

// Frames of a speaker, one channel's worth, repeated into every channel.
struct Take {
    std::vector<double> frames;
    void add(double seconds, const std::function<double(double t)>& signal) {
        const long n = static_cast<long>(seconds * kRate);
        for (long i = 0; i < n; ++i) frames.push_back(signal(i / kRate));
    }
};

// Speech-like noise with a syllable rhythm, at about the given RMS.
inline std::function<double(double)> speech(double rms, unsigned seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    auto noise = std::make_shared<std::normal_distribution<double>>(0.0, 1.0);
    return [=](double t) {
        return rms * 1.2 * (0.55 + 0.45 * std::sin(2 * M_PI * 4.0 * t)) * (*noise)(*rng);
    };
}

// A scream into a hot microphone: far beyond full scale, clipped by the sender.
inline double scream(double t) { return 4.0 * 32767.0 * std::sin(2 * M_PI * 310.0 * t); }

inline double silence(double) { return 0.0; }

// A quiet speaker, lifted by the boost for 4 s, suddenly screams for a second; the scream starts
// inside a block.
inline Take screamAfterAQuietStretch() {
    Take take;
    take.add(4.0, speech(250.0, 3));
    take.add(0.0137, speech(250.0, 4));
    take.add(1.0, scream);
    take.add(0.5, speech(250.0, 5));
    return take;
}

// A speaker falls silent, then says a loud word that starts inside a block. The client may send
// silent blocks during the pause, or none at all.
struct Pause {
    double seconds;
    bool blocksSent;
};
inline const Pause kPauses[] = {{0.3, true}, {1.0, true},  {2.0, true},
                                {6.0, true}, {20.0, true}, {0.0, false}};

inline Take firstWordAfter(Pause pause) {
    Take take;
    take.add(3.0, speech(300.0, 7));
    if (pause.blocksSent) take.add(pause.seconds, silence);
    take.add(0.003, speech(300.0, 8));
    take.add(0.25, [](double t) { return std::clamp(scream(t), -32767.0, 32767.0) * 0.9; });
    take.add(0.5, speech(12000.0, 9));
    return take;
}

inline std::string describe(Pause pause) {
    return "pause " + std::to_string(pause.seconds) +
           (pause.blocksSent ? " s of silent blocks" : ": no blocks");
}

// The two levelings behind one face, for the tests of what they share.
struct FirstLeveling {
    using State = AGCState;
    static void level(State& s, int16_t* samples, int frames, int channels,
                      const EffectiveSettings& e) {
        levelBlock(s, samples, frames, channels, e);
    }
};
struct EvenLeveling {
    using State = EvenLoudnessState;
    static void level(State& s, int16_t* samples, int frames, int channels,
                      const EffectiveSettings& e) {
        levelBlockEvenly(s, samples, frames, channels, e);
    }
};

// What the listener hears of a take played in the client's blocks, and how the gain moved.
struct Heard {
    double highestOverCeiling = 0;  // the loudest sample, as a multiple of the ceiling
    double longestAboveMs = 0;      // the longest run of frames with a sample above the ceiling
    std::vector<std::pair<double, double>> gains;  // before and after each block
    double gainAt(double seconds) const {
        const size_t block = static_cast<size_t>(seconds / blockSeconds);
        return block < gains.size() ? gains[block].second : gains.back().second;
    }
    double blockSeconds = 0;
};

// A frame counts as above the ceiling when a sample of it passes the ceiling by more than
// aboveByDB.
template <typename Leveling>
Heard play(const Take& take, Shape shape, float ceilingDB, float boostDB, bool normalize = true,
           double aboveByDB = 0.0) {
    const double ceiling = linearCeiling(ceilingDB);
    const double above = ceiling * std::pow(10.0, aboveByDB / 20.0);
    typename Leveling::State s;
    Heard h;
    h.blockSeconds = shape.frames / kRate;
    long run = 0, longest = 0;
    std::vector<int16_t> block;
    const long total = static_cast<long>(take.frames.size());
    for (long start = 0; start + shape.frames <= total; start += shape.frames) {
        block.resize(static_cast<size_t>(shape.frames) * shape.channels);
        for (int f = 0; f < shape.frames; ++f)
            for (int c = 0; c < shape.channels; ++c)
                block[f * shape.channels + c] =
                    static_cast<int16_t>(std::clamp(take.frames[start + f], -32768.0, 32767.0));
        const double before = s.gain;
        Leveling::level(s, block.data(), shape.frames, shape.channels,
                        {ceilingDB, boostDB, normalize});
        h.gains.emplace_back(before, s.gain);
        for (int f = 0; f < shape.frames; ++f) {
            bool passes = false;
            for (int c = 0; c < shape.channels; ++c) {
                const double v = std::abs(static_cast<double>(block[f * shape.channels + c]));
                h.highestOverCeiling = std::max(h.highestOverCeiling, v / ceiling);
                passes = passes || v > above;
            }
            run = passes ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    h.longestAboveMs = 1000.0 * longest / kRate;
    return h;
}

inline std::string describe(Shape shape, float ceilingDB, float boostDB) {
    return std::to_string(shape.frames) + " frames x " + std::to_string(shape.channels) +
           ", ceiling " + std::to_string(int(ceilingDB)) + ", boost " +
           std::to_string(int(boostDB));
}

}  // namespace takes
