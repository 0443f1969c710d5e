// The peak limiter both levelings end with, the ear protection: a peak follower with a slow decay
// drives a gain that falls fast when the followed peak passes the ceiling and recovers slowly.
// The leveling in front of it hands it each sample at the leveling's gain; the limiter bounds it
// at the pre-clip, follows it and writes the 16-bit output. No look-ahead, so the ceiling is not a
// hard clip: a sudden peak passes above it for the few samples the gain takes to fall.
// Pure: it touches only the state and the samples it is given, allocates nothing and calls nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// The settings that apply to one speaker for one block.
struct EffectiveSettings {
    float ceilingDB;  // ear protection ceiling, dBFS
    float boostDB;    // how far the gain may rise above 1, dB
    bool normalize;   // off: the gain only ever attenuates
};

// One speaker's limiter; at rest it follows no peak and passes samples at a gain of 1.
struct PeakLimiterState {
    double peakEnvelope = 0.0;  // peak follower, in sample units
    double gain = 1.0;          // never above 1
};

namespace limiter {

// Levels and ceilings are amplitudes in sample units; gains are linear factors.
constexpr double kFullScale = 32767.0;      // 0 dBFS, also the highest output sample
constexpr double kLowestOutput = -32768.0;  // lowest output sample
constexpr double kLowestCeiling = 1.0;      // lower bound of the linear ceiling

// Per interleaved sample; the times are for one channel at 48 kHz. A time constant is the time
// in which a factor covers 63 % of the distance to its aim.
constexpr double kPreClip = 2.0;       // bound of a gained sample, as a multiple of the ceiling
constexpr double kPeakDecay = 0.9996;  // peak follower decay: 52 ms
constexpr double kAttack = 0.25;       // gain fall: 0.07 ms (3.5 samples)
constexpr double kRelease = 0.0007;    // gain recovery: 30 ms
constexpr int kChunk = 256;            // samples gained and pre-clipped ahead, on the stack

// The settings as a block works with them: amplitudes and factors.
struct LinearSettings {
    double ceiling;  // in sample units, within [1, full scale]
    double maxGain;  // at least 1
};

// Negated comparisons send a NaN setting to the safe bound.
inline LinearSettings linearSettings(const EffectiveSettings& e) {
    double ceiling = std::pow(10.0, double{e.ceilingDB} / 20.0) * kFullScale;
    if (ceiling > kFullScale) ceiling = kFullScale;
    if (!(ceiling >= kLowestCeiling)) ceiling = kLowestCeiling;
    double maxGain = 1.0;
    if (e.normalize) {
        maxGain = std::pow(10.0, double{e.boostDB} / 20.0);
        if (!(maxGain >= 1.0)) maxGain = 1.0;
    }
    return {ceiling, maxGain};
}

// The largest sample magnitude of a block, found in whatever loop reads the block: the highest
// sample and the lowest one are kept as 16 bits so that the loop vectorises.
struct PeakScan {
    int16_t highest = 0;
    int16_t lowest = 0;
    void add(int16_t x) {
        highest = std::max(highest, x);
        lowest = std::min(lowest, x);
    }
    double peak() const {
        return std::max(static_cast<double>(highest), -static_cast<double>(lowest));
    }
};

inline double peakOf(const int16_t* samples, int64_t n) {
    PeakScan scan;
    for (int64_t i = 0; i < n; ++i) scan.add(samples[i]);
    return scan.peak();
}

// Stage one: a gained sample bounded at the pre-clip, so that the limiter has at most twice the
// ceiling to catch.
inline double preClipped(double v, double bound) {
    v = v < bound ? v : bound;
    return v > -bound ? v : -bound;
}

// The output sample. y lies within the pre-clip and the limiter gain never rises above 1, so
// y * gain is within the range of int; and as the bounds are whole numbers, clamping after the
// truncation gives what truncating the clamped value gives.
inline int16_t outputSample(double y, double gain) {
    constexpr int lowest = static_cast<int>(kLowestOutput), highest = static_cast<int>(kFullScale);
    return static_cast<int16_t>(std::clamp(static_cast<int>(y * gain), lowest, highest));
}

// Stage two, the limiter itself. Its gain's recurrence (subtract, multiply, add) bounds the block;
// everything without feedback is done a chunk ahead by stage one. While the follower stays under
// the ceiling, a gain that its recovery no longer moves stays as it is, so only the follower runs
// until the first sample that lifts it over the ceiling. Returns the lowest gain of the chunk, for
// the info frame; nothing reads it back.
inline double limitChunk(PeakLimiterState& s, const double* y, int16_t* out, int count,
                         double ceiling) {
    double pe = s.peakEnvelope;
    double lg = s.gain;
    double lowest = lg;
    int k = 0;
    if (lg + (1.0 - lg) * (lg > 1.0 ? kAttack : kRelease) == lg) {
        for (; k < count; ++k) {
            const double a = std::fabs(y[k]);
            const double followed = a > pe ? a : pe * kPeakDecay;
            if (followed > ceiling) break;
            pe = followed;
            out[k] = outputSample(y[k], lg);
        }
    }
    for (; k < count; ++k) {
        const double a = std::fabs(y[k]);
        pe = a > pe ? a : pe * kPeakDecay;
        const double t = pe > ceiling ? ceiling / pe : 1.0;
        lg = lg + (t - lg) * (lg > t ? kAttack : kRelease);
        lowest = lg < lowest ? lg : lowest;
        out[k] = outputSample(y[k], lg);
    }
    s.peakEnvelope = pe;
    s.gain = lg;
    return lowest;
}

// Limits an interleaved block of n samples in place, a chunk at a time: gained(x, i) is sample x,
// the block's i-th, at the gain the leveling gives it there, bounded at preClip times the ceiling.
// Returns the limiter's lowest gain in the block (1: it took nothing).
template <typename Gained>
inline double limitBlock(PeakLimiterState& s, int16_t* samples, int64_t n, double ceiling,
                         double preClip, Gained&& gained) {
    const double bound = preClip * ceiling;
    double lowest = s.gain;
    double y[kChunk];
    for (int64_t start = 0; start < n; start += kChunk) {
        const int count = static_cast<int>(n - start < kChunk ? n - start : kChunk);
        const int16_t* x = samples + start;
        for (int k = 0; k < count; ++k) y[k] = preClipped(gained(x[k], start + k), bound);
        lowest = std::min(lowest, limitChunk(s, y, samples + start, count, ceiling));
    }
    return lowest;
}

}  // namespace limiter
