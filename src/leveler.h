// Per-speaker leveler: a block-rate automatic gain control followed by a sample-rate peak limiter.
// Pure: it touches only the state and the block it is given, allocates nothing and calls nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// The times given for the factors rest on the client's usual playback block: 20 ms at 48 kHz
// (960 frames). Shorter blocks make the block-rate factors act faster in time. A time constant
// is the time in which a factor covers 63 % of the distance to its aim.
namespace leveler {

// Levels and ceilings are amplitudes in sample units; gains are linear factors.
constexpr double kFullScale = 32767.0;      // 0 dBFS, also the highest output sample
constexpr double kLowestOutput = -32768.0;  // lowest output sample
constexpr double kLowestCeiling = 1.0;      // lower bound of the linear ceiling
constexpr double kSilenceRms = 80.0;        // a block below this RMS is silence (-52 dBFS)
constexpr double kAimedLevel = 0.4;         // target RMS as a share of the ceiling (-8 dB)
constexpr double kLowestTarget = 0.01;      // lower bound of the target gain (-40 dB)

// Block-rate factors: the share of the distance to the aim covered in one block.
constexpr double kEnvelopeAttack = 0.2;    // level estimate, louder block: 90 ms
constexpr double kEnvelopeRelease = 0.06;  // level estimate, quieter block: 323 ms
constexpr double kFastFallBelow = 0.5;     // a target below this share of the gain falls fast
constexpr double kFastFall = 0.15;         // gain fall towards a far target: 123 ms
constexpr double kFall = 0.04;             // gain fall otherwise: 490 ms
constexpr double kRise = 0.015;            // gain rise: 1.3 s
constexpr int kHoldBlocks = 15;            // no rise for 300 ms of speech after a reduction
constexpr double kLimiterAlarm = 0.9;      // a limiter gain below -0.9 dB restarts the hold
constexpr double kSilentDrift = 0.02;      // gain drift towards 1 in silence: 990 ms

// Sample-rate factors (per interleaved sample; the times are for one channel).
constexpr double kPreClip = 2.0;            // bound after the gain, as a multiple of the ceiling
constexpr double kPeakDecay = 0.9996;       // peak follower decay: 52 ms
constexpr double kLimiterAttack = 0.25;     // limiter gain fall: 0.07 ms (3.5 samples)
constexpr double kLimiterRelease = 0.0007;  // limiter gain recovery: 30 ms
constexpr int kChunk = 256;                 // samples whose ramp is worked out ahead, on the stack
constexpr int kRampTableLength = 1920;      // 20 ms stereo at 48 kHz; 2.5-20 ms blocks divide it

}  // namespace leveler

// The settings that apply to one speaker for one block.
struct EffectiveSettings {
    float ceilingDB;  // ear protection ceiling, dBFS
    float boostDB;    // how far the gain may rise above 1, dB
    bool normalize;   // off: the gain only ever attenuates
};

// One speaker's leveler state: the gain control's and the peak limiter's after it.
struct AGCState {
    double gain = 1.0;          // automatic gain at the end of the last block
    double prevGain = 1.0;      // gain at the start of the last block's ramp
    double rmsEnvelope = 0.0;   // smoothed RMS of loud blocks
    int32_t holdBlocks = 0;     // loud blocks still to pass before the gain may rise
    double peakEnvelope = 0.0;  // limiter peak follower
    double limiterGain = 1.0;
    bool speaking = false;     // last block was loud
    int32_t silentBlocks = 0;  // silent blocks since the last loud one
};

namespace leveler {

// The settings as the block works with them: amplitudes and factors.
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

struct BlockLevel {
    double rms;
    double peak;  // largest absolute sample
};

// Squares of 16-bit samples are whole numbers, so an integer sum is exact and equals the sum in
// sample order for any block the client sends (below 2^23 samples). The peak is the larger of the
// highest sample and the lowest one's magnitude, both kept as 16 bits so that the loop vectorises.
inline BlockLevel measureBlock(const int16_t* samples, int64_t n) {
    int64_t sumOfSquares = 0;
    int16_t highest = 0;
    int16_t lowest = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int x = samples[i];
        sumOfSquares += x * x;
        highest = std::max(highest, samples[i]);
        lowest = std::min(lowest, samples[i]);
    }
    const int peakMagnitude = std::max(int{highest}, -int{lowest});
    return {std::sqrt(static_cast<double>(sumOfSquares) / static_cast<double>(n)),
            static_cast<double>(peakMagnitude)};
}

// A silent block: the gain drifts back towards 1 and the block is scaled at that one gain.
inline void driftInSilence(AGCState& s) {
    s.gain = s.gain + (1.0 - s.gain) * kSilentDrift;
    s.prevGain = s.gain;
    s.speaking = false;
    if (s.silentBlocks < INT32_MAX) s.silentBlocks += 1;  // hours of silence must not overflow
    s.holdBlocks = 0;
}

// A loud block: the level estimate follows it, and the gain moves towards the one that brings
// that level to the aimed share of the ceiling; falls are fast, rises slow and held back.
inline void followSpeech(AGCState& s, double rms, const LinearSettings& l) {
    if (s.rmsEnvelope < kSilenceRms) {
        s.rmsEnvelope = rms;
    } else {
        const double c = rms > s.rmsEnvelope ? kEnvelopeAttack : kEnvelopeRelease;
        s.rmsEnvelope = c * rms + (1.0 - c) * s.rmsEnvelope;
    }

    double target = kAimedLevel * l.ceiling / s.rmsEnvelope;
    if (l.maxGain < target) target = l.maxGain;
    if (target < kLowestTarget) target = kLowestTarget;

    s.prevGain = s.gain;
    if (s.gain > target) {
        const double c = target < kFastFallBelow * s.gain ? kFastFall : kFall;
        s.gain = s.gain + (target - s.gain) * c;
        s.holdBlocks = kHoldBlocks;
    } else if (s.holdBlocks > 0) {
        s.holdBlocks -= 1;
    } else {
        s.gain = s.gain + (target - s.gain) * kRise;
    }

    if (s.limiterGain < kLimiterAlarm) s.holdBlocks = kHoldBlocks;
}

// First loud block after silence: never let its raw peak pass the ceiling.
inline void guardFirstWord(AGCState& s, double peak, double ceiling) {
    if (s.speaking) return;
    s.speaking = true;
    s.silentBlocks = 0;
    if (peak > 0.0 && peak * s.gain > ceiling) {
        s.gain = ceiling / peak;
        s.prevGain = s.gain;
    }
}

// The block-rate automatic gain control.
inline void moveGain(AGCState& s, const BlockLevel& level, const LinearSettings& l) {
    if (level.rms < kSilenceRms) {
        driftInSilence(s);
        return;
    }
    followSpeech(s, level.rms, l);
    guardFirstWord(s, level.peak, l.ceiling);
}

// The ramp's share i / n of the way from prevGain to gain, for every block length that divides
// kRampTableLength: a quotient rounded to the nearest double depends only on the real value of
// i / n, so the table entry i * (kRampTableLength / n) is the very double that i / n gives. Worked
// out by the compiler; the voice path reads it and never divides for it.
struct RampTable {
    double share[kRampTableLength];
};

constexpr RampTable makeRampTable() {
    RampTable t{};
    for (int i = 0; i < kRampTableLength; ++i)
        t.share[i] = static_cast<double>(i) / static_cast<double>(kRampTableLength);
    return t;
}

inline constexpr RampTable kRampTable = makeRampTable();

// How a block's ramp gets its shares: none when flat (a share of no span adds exactly nothing),
// from the table, or by the division.
enum class Ramp { Flat, Table, Divided };

inline Ramp rampOf(const AGCState& s, int64_t n) {
    if (s.gain == s.prevGain) return Ramp::Flat;
    return kRampTableLength % n == 0 ? Ramp::Table : Ramp::Divided;
}

// Stage one of the sample-rate part, a chunk ahead of the limiter: each sample at its point of the
// ramp, bounded at the pre-clip.
inline void rampChunk(const AGCState& s, Ramp ramp, const int16_t* samples, int64_t start,
                      int count, int64_t n, double preClip, double* y) {
    const auto bounded = [preClip](double v) {
        v = v < preClip ? v : preClip;
        return v > -preClip ? v : -preClip;
    };
    const double span = s.gain - s.prevGain;
    switch (ramp) {
    case Ramp::Flat:
        for (int k = 0; k < count; ++k) y[k] = bounded(samples[start + k] * s.prevGain);
        break;
    case Ramp::Table: {
        const int64_t stride = kRampTableLength / n;
        const double* share = kRampTable.share + start * stride;
        for (int k = 0; k < count; ++k)
            y[k] = bounded(samples[start + k] * (s.prevGain + share[k * stride] * span));
        break;
    }
    case Ramp::Divided: {
        const double nd = static_cast<double>(n);
        const double first = static_cast<double>(start);
        for (int k = 0; k < count; ++k)
            y[k] = bounded(samples[start + k] * (s.prevGain + ((first + k) / nd) * span));
        break;
    }
    }
}

// The output sample. y lies within the pre-clip and the limiter gain never rises above 1, so
// y * gain is within the range of int; and as the bounds are whole numbers, clamping after the
// truncation gives what truncating the clamped value gives.
inline int16_t outputSample(double y, double limiterGain) {
    constexpr int lowest = static_cast<int>(kLowestOutput), highest = static_cast<int>(kFullScale);
    return static_cast<int16_t>(std::clamp(static_cast<int>(y * limiterGain), lowest, highest));
}

// Stage two, the sample-rate peak limiter. Its gain's recurrence (subtract, multiply, add) bounds
// the block; everything without feedback is done a chunk ahead by rampChunk. While the follower
// stays under the ceiling, a limiter gain that its recovery no longer moves stays as it is, so
// only the follower runs until the first sample that lifts it over the ceiling. Returns the lowest
// limiter gain of the chunk, for the info frame; nothing reads it back.
inline double limitChunk(double& peakEnvelope, double& limiterGain, const double* y, int16_t* out,
                         int count, double ceiling) {
    double pe = peakEnvelope;
    double lg = limiterGain;
    double lowest = lg;
    int k = 0;
    if (lg + (1.0 - lg) * (lg > 1.0 ? kLimiterAttack : kLimiterRelease) == lg) {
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
        lg = lg + (t - lg) * (lg > t ? kLimiterAttack : kLimiterRelease);
        lowest = lg < lowest ? lg : lowest;
        out[k] = outputSample(y[k], lg);
    }
    peakEnvelope = pe;
    limiterGain = lg;
    return lowest;
}

// The ramp from prevGain towards gain, then the limiter, a chunk at a time on the stack. Returns
// the limiter's lowest gain.
inline double limitSamples(AGCState& s, int16_t* samples, int64_t n, double ceiling) {
    const double preClip = kPreClip * ceiling;
    const Ramp ramp = rampOf(s, n);
    double y[kChunk];
    double lowest = s.limiterGain;
    for (int64_t start = 0; start < n; start += kChunk) {
        const int count = static_cast<int>(n - start < kChunk ? n - start : kChunk);
        rampChunk(s, ramp, samples, start, count, n, preClip, y);
        lowest = std::min(lowest, limitChunk(s.peakEnvelope, s.limiterGain, y, samples + start,
                                             count, ceiling));
    }
    return lowest;
}

}  // namespace leveler

// Levels one interleaved block in place with the speaker's effective settings. A block without
// samples has no level: it leaves the state as it was. Returns the limiter's lowest gain in the
// block (1: it took nothing).
inline double levelBlock(AGCState& s, int16_t* samples, int sampleCount, int channels,
                         const EffectiveSettings& settings) {
    using namespace leveler;
    if (sampleCount <= 0 || channels <= 0) return s.limiterGain;
    const int64_t n = int64_t{sampleCount} * channels;
    const LinearSettings l = linearSettings(settings);
    moveGain(s, measureBlock(samples, n), l);
    return limitSamples(s, samples, n, l.ceiling);
}
