// Per-speaker leveling to one loudness: each speaker's level is measured K-weighted and gated, as
// EBU R128 measures integrated loudness, and one slowly moving gain brings it to a fixed distance
// below the ceiling; the peak limiter of peak_limiter.h stays last. The gain is held while the
// speaker is silent and moves only on speech, so a pause changes nothing. No look-ahead: a block is
// leveled with the gain that the blocks before it decided, and measured for the blocks after it.
// Pure: it touches only the state and the block it is given, allocates nothing and calls nothing.
#pragma once

#include "peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace even {

// Times rest on the client's playback rate; the measurement steps count frames, so that any
// block length gives the same steps.
constexpr double kRate = 48000.0;       // frames per second
constexpr int32_t kStepFrames = 4800;   // the level is measured in steps of 100 ms
constexpr int kWindowSteps = 4;         // over the last 400 ms: R128's momentary loudness
constexpr int64_t kPauseFrames = 9600;  // 200 ms of silent blocks: the next word is guarded

// Loudness (LUFS) = kLoudnessOffset + 10 log10(K-weighted mean square / full scale squared),
// summed over the channels as BS.1770 sums them.
constexpr double kLoudnessOffset = -0.691;
constexpr double kSilenceLUFS = -60.0;       // windows below this are silence
constexpr double kRelativeGate = 0.1;        // and those 10 LU below the speaker's ungated level
constexpr int32_t kLevelSteps = 100;         // the level estimate weighs the last 10 s of speech
constexpr double kHighestWindowShare = 4.0;  // a window counts at most 6 LU above the estimate

// Where speech ends: this far below the ceiling in integrated loudness, so that the peaks of
// natural speech (15 to 20 dB above its loudness) mostly pass under the ceiling, and the limiter
// takes little from peaky voices that it leaves to dense, clipped ones.
constexpr double kAimBelowCeilingLU = 18.0;
constexpr double kLowestTarget = 0.01;  // lower bound of the gain: -40 dB
// The gain falls as soon as the estimate asks (it is smooth itself) and rises at most this fast,
// once a whole window of speech is measured: a quiet speaker is lifted 20 dB in 0.7 s of speech.
constexpr double kRiseDBPerSecond = 30.0;
constexpr double kBlockAboveAimLU = 8.0;  // a block further above the aim is turned down at once

// K-weighting's shelf, without a filter's recurrence: the energy that is not in the means of runs
// of 12 frames (above about 2 kHz at 48 kHz) counts 2.5 times, and the block's mean is left out.
// Within half a dB of the K-weighting curve from 200 Hz to 6 kHz, where speech has its energy.
constexpr int kShelfFrames = 12;
constexpr double kShelfWeight = 1.5;

}  // namespace even

// One speaker's state for the even leveling: its gain and limiter, and its measured level.
struct EvenLoudnessState {
    double gain = 1.0;         // the gain the next block's ramp ends at
    double prevGain = 1.0;     // the gain the next block's ramp starts from
    PeakLimiterState limiter;  // the ear protection after the gain
    double stepEnergy = 0.0;   // K-weighted energy of the step being measured
    int64_t stepFrames = 0;
    double windowEnergy[even::kWindowSteps] = {};  // the last steps, oldest overwritten first
    double windowFrames[even::kWindowSteps] = {};
    int32_t nextStep = 0;
    double ungatedLevel = 0.0;  // mean square of the windows above the silence gate
    double speechLevel = 0.0;   // mean square of the windows above both gates
    int32_t ungatedSteps = 0;   // windows in each mean so far, up to kLevelSteps
    int32_t speechSteps = 0;
    int64_t silentFrames = even::kPauseFrames;  // since the last block that was not silent
};

namespace even {

// The mean square, in sample units, of a loudness in LUFS.
inline double meanSquareOf(double lufs) {
    return limiter::kFullScale * limiter::kFullScale *
           std::pow(10.0, (lufs - kLoudnessOffset) / 10.0);
}

// The block's K-weighted energy, summed over its channels: its energy without each channel's
// mean, and once more, weighted, what its runs of kShelfFrames frames do not hold in their means.
// Integer sums are exact for any block the client sends.
inline double kWeightedEnergy(const int16_t* samples, int frames, int channels) {
    int64_t squares = 0;
    double means = 0.0;     // the energy of each channel's mean
    double runMeans = 0.0;  // the energy of the means of its runs
    for (int c = 0; c < channels; ++c) {
        int64_t channelSum = 0;
        for (int start = 0; start < frames; start += kShelfFrames) {
            const int length = std::min(kShelfFrames, frames - start);
            const int16_t* x = samples + int64_t{start} * channels + c;
            int32_t runSum = 0;
            int64_t runSquares = 0;
            for (int j = 0; j < length; ++j) {
                const int32_t v = x[int64_t{j} * channels];
                runSum += v;
                runSquares += v * v;
            }
            squares += runSquares;
            channelSum += runSum;
            runMeans += static_cast<double>(int64_t{runSum} * runSum) / length;
        }
        means += static_cast<double>(channelSum) * static_cast<double>(channelSum) / frames;
    }
    const double total = static_cast<double>(squares);
    return std::max(0.0, total - means) + kShelfWeight * std::max(0.0, total - runMeans);
}

// The aimed mean square as a share of the ceiling's square, and silence as a mean square.
inline const double kAimShare = std::pow(10.0, (-kAimBelowCeilingLU - kLoudnessOffset) / 10.0);
inline const double kSilenceMeanSquare = meanSquareOf(kSilenceLUFS);
inline const double kBlockAboveAimShare = std::pow(10.0, kBlockAboveAimLU / 10.0);

// The block through the ramp from prevGain to gain and the limiter, a chunk at a time on the stack.
// A guarded block (the first word after a pause) lets no sample pass the ceiling: its gain is held
// under the ceiling over the highest raw sample so far, from that very sample on; the next block's
// ramp starts where this one's ended. A speaker not yet measured keeps that gain. Returns the
// limiter's lowest gain.
inline double levelSamples(EvenLoudnessState& s, int16_t* samples, int64_t n, double ceiling,
                           bool guarded) {
    const double from = s.prevGain;
    const double perSample = (s.gain - s.prevGain) / static_cast<double>(n);
    double peak = 0.0;
    double cap = HUGE_VAL;  // the guard's bound: the ceiling over the highest sample so far
    double lowest;
    if (guarded) {
        lowest = limiter::limitBlock(s.limiter, samples, n, ceiling, [&](int16_t x, int64_t i) {
            const double a = std::fabs(static_cast<double>(x));
            if (a > peak) {
                peak = a;
                cap = std::min(cap, ceiling / peak);
            }
            const double g = from + static_cast<double>(i) * perSample;
            return x * (g < cap ? g : cap);
        });
    } else if (s.gain == s.prevGain) {
        lowest = limiter::limitBlock(s.limiter, samples, n, ceiling,
                                     [from](int16_t x, int64_t) { return x * from; });
    } else {
        lowest = limiter::limitBlock(s.limiter, samples, n, ceiling, [=](int16_t x, int64_t i) {
            return x * (from + static_cast<double>(i) * perSample);
        });
    }
    s.prevGain = std::min(s.gain, cap);
    if (s.speechSteps == 0) s.gain = s.prevGain;
    return lowest;
}

// The gain to the one that brings the speaker's level to the aim, within the boost's cap, and
// rising no faster than its bound over the step's time.
inline void moveGain(EvenLoudnessState& s, double seconds, const limiter::LinearSettings& l) {
    double target = l.ceiling * std::sqrt(kAimShare / s.speechLevel);
    if (l.maxGain < target) target = l.maxGain;
    if (target < kLowestTarget) target = kLowestTarget;
    // Rises wait for a whole window of speech: a breath is not the speaker's level.
    if (target > s.gain && s.speechSteps < kWindowSteps) return;
    s.gain = std::min(target, s.gain * std::pow(10.0, kRiseDBPerSecond * seconds / 20.0));
}

// A running mean that weighs its first values alike and then the last `steps` of them.
inline void runningMean(double& mean, int32_t& count, double value) {
    if (count < kLevelSteps) count += 1;
    mean += (value - mean) / count;
}

// The block's measure joins the step; a whole step closes the 400 ms window. A window of speech
// (above the silence gate, and not 10 LU below the speaker's ungated level) moves the estimate and
// the gain; any other window leaves both as they are.
inline void followLevel(EvenLoudnessState& s, double energy, int frames,
                        const limiter::LinearSettings& l) {
    if (energy >= kSilenceMeanSquare * frames) s.silentFrames = 0;
    else if (s.silentFrames < kPauseFrames) s.silentFrames += frames;  // hours do not overflow
    s.stepEnergy += energy;
    s.stepFrames += frames;
    // A block that the gain would bring more than 8 LU above the aim (a scream) turns it down at
    // once, to 8 LU above it; until a whole window of speech is measured, any block above the
    // aim (a new speaker's first word), to the aim.
    if (energy > 0.0) {
        const double above = s.speechSteps < kWindowSteps ? 1.0 : kBlockAboveAimShare;
        const double highest = l.ceiling * std::sqrt(kAimShare * frames * above / energy);
        if (s.gain > highest) s.gain = std::max(kLowestTarget, highest);
    }
    if (s.stepFrames < kStepFrames) return;

    const double stepSeconds = static_cast<double>(s.stepFrames) / kRate;
    s.windowEnergy[s.nextStep] = s.stepEnergy;
    s.windowFrames[s.nextStep] = static_cast<double>(s.stepFrames);
    s.nextStep = (s.nextStep + 1) % kWindowSteps;
    s.stepEnergy = 0.0;
    s.stepFrames = 0;
    double energySum = 0.0, frameSum = 0.0;
    for (int k = 0; k < kWindowSteps; ++k) {
        energySum += s.windowEnergy[k];
        frameSum += s.windowFrames[k];
    }
    const double window = energySum / frameSum;
    if (window < kSilenceMeanSquare) return;
    // Before a whole window of speech is measured, what came before a window 10 LU louder (a
    // breath, a noise) is below that window's relative gate, and is forgotten.
    if (s.speechSteps < kWindowSteps && kRelativeGate * window > s.ungatedLevel)
        s.ungatedSteps = s.speechSteps = 0;
    runningMean(s.ungatedLevel, s.ungatedSteps, window);
    if (window < kRelativeGate * s.ungatedLevel) return;
    // Once it is, a window counts at most 6 LU above the estimate: a scream moves the speaker's
    // level a little, not their next phrases for the next minute.
    const double counted = s.speechSteps < kWindowSteps
                               ? window
                               : std::min(window, kHighestWindowShare * s.speechLevel);
    runningMean(s.speechLevel, s.speechSteps, counted);
    moveGain(s, stepSeconds, l);
}

// Whether the guard can act on a block after a pause: only a sample whose magnitude at the ramp's
// higher end passes the ceiling can meet it, so a block without one is leveled the same unguarded,
// and at less cost (silence above all).
inline bool guardCanAct(const EvenLoudnessState& s, const int16_t* samples, int64_t n,
                        double ceiling) {
    if (s.silentFrames < kPauseFrames) return false;
    const double peak = limiter::peakOf(samples, n);
    return peak * std::max(s.gain, s.prevGain) > ceiling;
}

}  // namespace even

// Levels one interleaved block in place, evenly: with the gain decided before it, then measured.
// A block without samples has no level: it leaves the state as it was. Returns the limiter's
// lowest gain in the block (1: it took nothing).
inline double levelBlockEvenly(EvenLoudnessState& s, int16_t* samples, int sampleCount,
                               int channels, const EffectiveSettings& settings) {
    using namespace even;
    if (sampleCount <= 0 || channels <= 0) return s.limiter.gain;
    const int64_t n = int64_t{sampleCount} * channels;
    const limiter::LinearSettings l = limiter::linearSettings(settings);
    const double energy = kWeightedEnergy(samples, sampleCount, channels);
    const double lowest =
        levelSamples(s, samples, n, l.ceiling, guardCanAct(s, samples, n, l.ceiling));
    followLevel(s, energy, sampleCount, l);
    return lowest;
}
