// Test voices, and what the plug-in must make of them: the same block through levelBlock.
#pragma once

#include "leveler.h"

#include <cmath>
#include <vector>

// 20 ms of a 440 Hz tone at 3000: leveled differently by every ceiling, boost and switch used here.
inline std::vector<short> voice(int n = 960, double amplitude = 3000.0) {
    std::vector<short> block(n);
    for (int i = 0; i < n; ++i)
        block[i] = static_cast<short>(amplitude * std::sin(2 * M_PI * 440.0 * i / 48000.0));
    return block;
}

// A speaker under the defaults: a ceiling of -10 dBFS, a boost of 10 dB, lifting on.
struct SpeakerSettings {
    float ceilingDB = -10.0f;
    float boostDB = 10.0f;
    bool normalize = true;
};

// What the plug-in must make of a block for a speaker with this state and these settings.
inline std::vector<short> leveled(AGCState& state, std::vector<short> block, SpeakerSettings s,
                                  int channels = 1) {
    levelBlock(state, block.data(), static_cast<int>(block.size()) / channels, channels,
               {s.ceilingDB, s.boostDB, s.normalize});
    return block;
}
