// Integrated loudness as ITU-R BS.1770-4 and EBU R128 measure it, for mono 16-bit audio at 48 kHz:
// the K-weighting filters, 400 ms blocks every 100 ms, the absolute gate at -70 LUFS and the
// relative gate 10 LU below. The yardstick the even leveling is held to in the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<double> kWeighted(const std::vector<int16_t>& samples) {
    struct Biquad {
        double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        double operator()(double x) {
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            return y;
        }
    };
    Biquad shelf{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                 0.73248077421585};
    Biquad highPass{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
    std::vector<double> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = highPass(shelf(samples[i] / 32768.0));
    return out;
}

// Mean squares of the K-weighted 400 ms blocks, one every 100 ms.
inline std::vector<double> blockPowers(const std::vector<int16_t>& samples) {
    const std::vector<double> k = kWeighted(samples);
    std::vector<double> powers;
    for (size_t start = 0; start + 19200 <= k.size(); start += 4800) {
        double sum = 0;
        for (size_t i = start; i < start + 19200; ++i) sum += k[i] * k[i];
        powers.push_back(sum / 19200);
    }
    return powers;
}

inline double lufs(double meanSquare) { return -0.691 + 10 * std::log10(meanSquare); }

inline double integratedLoudness(const std::vector<int16_t>& samples) {
    const std::vector<double> powers = blockPowers(samples);
    auto gatedMean = [&](double gate) {
        double sum = 0;
        int n = 0;
        for (double p : powers)
            if (p > 0 && lufs(p) > gate) sum += p, ++n;
        return n ? sum / n : 0.0;
    };
    const double ungated = gatedMean(-70.0);
    if (ungated == 0) return -HUGE_VAL;
    return lufs(gatedMean(lufs(ungated) - 10.0));
}
