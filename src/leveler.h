// Per-speaker leveler: a block-rate automatic gain control followed by the peak limiter of
// peak_limiter.h.
// Pure: it touches only the state and the block it is given, allocates nothing and calls nothing.
#pragma once

#include "peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// The times given for the factors rest on the client's usual playback block: 20 ms at 48 kHz
// (960 frames). Shorter blocks make the block-rate factors act faster in time. A time constant
// is the time in which a factor covers 63 % of the distance to its aim.
namespace leveler {

// Levels are amplitudes in sample units; gains are linear factors.
constexpr double kSilenceRms = 80.0;    // a block below this RMS is silence (-52 dBFS)
constexpr double kAimedLevel = 0.4;     // target RMS as a share of the ceiling (-8 dB)
constexpr double kLowestTarget = 0.01;  // lower bound of the target gain (-40 dB)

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

// The ramp of the gain over a block, per interleaved sample.
constexpr int kRampTableLength = 1920;  // 20 ms stereo at 48 kHz; 2.5-20 ms blocks divide it

}  // namespace leveler

// One speaker's leveler state: the gain control's and the peak limiter's after it.
struct AGCState {
    double gain = 1.0;         // automatic gain at the end of the last block
    double prevGain = 1.0;     // gain at the start of the last block's ramp
    double rmsEnvelope = 0.0;  // smoothed RMS of loud blocks
    int32_t holdBlocks = 0;    // loud blocks still to pass before the gain may rise
    PeakLimiterState limiter;  // the ear protection after the gain
    bool speaking = false;     // last block was loud
    int32_t silentBlocks = 0;  // silent blocks since the last loud one
};

namespace leveler {

struct BlockLevel {
    double rms;
    double peak;  // largest absolute sample
};

// Squares of 16-bit samples are whole numbers, so an integer sum is exact and equals the sum in
// sample order for any block the client sends (below 2^23 samples).
inline BlockLevel measureBlock(const int16_t* samples, int64_t n) {
    int64_t sumOfSquares = 0;
    limiter::PeakScan peak;
    for (int64_t i = 0; i < n; ++i) {
        const int x = samples[i];
        sumOfSquares += x * x;
        peak.add(samples[i]);
    }
    return {std::sqrt(static_cast<double>(sumOfSquares) / static_cast<double>(n)), peak.peak()};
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
inline void followSpeech(AGCState& s, double rms, const limiter::LinearSettings& l) {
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

    if (s.limiter.gain < kLimiterAlarm) s.holdBlocks = kHoldBlocks;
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
inline void moveGain(AGCState& s, const BlockLevel& level, const limiter::LinearSettings& l) {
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

// The block through the ramp from prevGain towards gain, then the limiter. Each way of taking the
// ramp's shares is a loop of its own, so that the one taken is decided once for the block. Returns
// the limiter's lowest gain.
inline double limitSamples(AGCState& s, int16_t* samples, int64_t n, double ceiling) {
    const double from = s.prevGain;
    const double span = s.gain - s.prevGain;
    switch (rampOf(s, n)) {
    case Ramp::Flat:
        return limiter::limitBlock(s.limiter, samples, n, ceiling, limiter::kPreClip,
                                   [from](int16_t x, int64_t) { return x * from; });
    case Ramp::Table: {
        const int64_t stride = kRampTableLength / n;
        const double* share = kRampTable.share;
        return limiter::limitBlock(s.limiter, samples, n, ceiling, limiter::kPreClip,
                                   [=](int16_t x, int64_t i) {
                                       return x * (from + share[i * stride] * span);
                                   });
    }
    case Ramp::Divided:
        break;
    }
    const double nd = static_cast<double>(n);
    return limiter::limitBlock(s.limiter, samples, n, ceiling, limiter::kPreClip,
                               [=](int16_t x, int64_t i) {
                                   return x * (from + (static_cast<double>(i) / nd) * span);
                               });
}

}  // namespace leveler

// Levels one interleaved block in place with the speaker's effective settings. A block without
// samples has no level: it leaves the state as it was. Returns the limiter's lowest gain in the
// block (1: it took nothing).
inline double levelBlock(AGCState& s, int16_t* samples, int sampleCount, int channels,
                         const EffectiveSettings& settings) {
    using namespace leveler;
    if (sampleCount <= 0 || channels <= 0) return s.limiter.gain;
    const int64_t n = int64_t{sampleCount} * channels;
    const limiter::LinearSettings l = limiter::linearSettings(settings);
    moveGain(s, measureBlock(samples, n), l);
    return limitSamples(s, samples, n, l.ceiling);
}
