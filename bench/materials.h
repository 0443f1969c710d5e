// Test material shared by the benchmarks: the same block for every iteration.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

constexpr int kRate = 48000;

// Blocks after which a speaker's state has settled on its block heard over and over: the gain
// creeps towards its bound and reaches it exactly after about 2,150 blocks of the speech-like
// material, and only from then on is its ramp flat. A one speaker measured against many must
// start as settled as they do, or the comparison measures the ramp.
constexpr int kSettlingBlocks = 2500;  // 50 s of 20 ms blocks

enum Material { kSpeech, kLoud, kSilence };
inline const char* const kMaterialNames[] = {"speech", "loud", "silence"};

// One block of the material, the same for every iteration.
inline std::vector<int16_t> material(Material m, int samples) {
    std::vector<int16_t> block(samples, 0);
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int i = 0; i < samples; ++i) {
        if (m == kSpeech) {  // quiet speech-like noise with a syllable rhythm: the gain lifts it
            const double envelope = 0.6 + 0.4 * std::sin(2 * M_PI * 4.0 * i / kRate);
            block[i] =
                static_cast<int16_t>(std::clamp(600.0 * envelope * noise(rng), -32768.0, 32767.0));
        } else if (m == kLoud) {  // near full scale: the limiter pulls it down
            block[i] = static_cast<int16_t>(std::clamp(20000.0 * noise(rng), -32768.0, 32767.0));
        }
    }
    return block;
}
