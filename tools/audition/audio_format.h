// The audio as the client hands it to the plug-in: 48 kHz, signed 16-bit samples. Full scale is
// 32768, as libsndfile and libebur128 scale 16-bit samples, for every figure the tool reports.
#pragma once

constexpr int kClientRate = 48000;           // the client decodes voices at 48 kHz
constexpr double kShortFullScale = 32768.0;  // 0 dBFS for 16-bit samples
