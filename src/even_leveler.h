// Per-speaker leveling to one loudness: each speaker's level is measured K-weighted and gated, as
// EBU R128 measures integrated loudness, and one gain brings it to a fixed distance below the
// ceiling; the peak limiter of peak_limiter.h stays last. The gain is held while the speaker is
// silent and moves only on speech, so a pause changes nothing, and noise between words lifts
// nothing. No look-ahead: a block is leveled with the gain that the blocks before it decided, and
// measured for the blocks after it. Pure: it touches only the state and the block it is given,
// allocates nothing and calls nothing.
#pragma once

#include "peak_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace even {

// Times rest on the client's playback rate; the measurement steps count frames, so that any
// block length gives the same steps.
constexpr double kRate = 48000.0;        // frames per second
constexpr int32_t kStepFrames = 4800;    // the level is measured in steps of 100 ms
constexpr int kWindowSteps = 4;          // over the last 400 ms: R128's momentary loudness
constexpr int64_t kPauseFrames = 9600;   // 200 ms of silent blocks: the next word is guarded
constexpr int64_t kGuardFrames = 12000;  // for its first 250 ms

// Loudness (LUFS) = kLoudnessOffset + 10 log10(K-weighted mean square / full scale squared),
// summed over the channels as BS.1770 sums them.
constexpr double kLoudnessOffset = -0.691;
constexpr double kSilenceLUFS = -60.0;  // windows below this are silence
constexpr double kRelativeGate = 0.1;   // and those 10 LU below the speaker's speech
// The estimate weighs the last 10 s of speech; a new speaker's, the last second of it until 20 s
// of speech are heard, so that a first word louder or quieter than the rest soon stops counting.
constexpr int32_t kLevelSteps = 100;
constexpr int32_t kNewLevelSteps = 10;
constexpr int32_t kNewSpeakerSteps = 200;
// Until 3 s of speech are counted, a window 6 LU above the speaker's level is their first word
// after a breath or a noise, which are forgotten; after those 3 s, it starts a shout, which lasts
// while the windows stay 3 LU above it: it moves neither the estimate nor the gain (the block rule
// below turns it down), for up to 15 s; longer, the level itself has changed, and the estimate
// follows.
constexpr int32_t kForgetSteps = 30;
constexpr double kShoutShare = 4.0;
constexpr double kShoutEndShare = 2.0;
constexpr int32_t kShoutSteps = 150;

// Where speech ends: this far below the ceiling in integrated loudness, so that the peaks of
// natural speech (15 to 20 dB above its loudness) mostly pass under the ceiling, and the limiter
// takes little from peaky voices that it leaves to dense, clipped ones.
constexpr double kAimBelowCeilingLU = 18.0;
constexpr double kLowestTarget = 0.01;  // -40 dB
// The gain falls as soon as the estimate asks (it is smooth itself) and rises at most this fast.
constexpr double kRiseDBPerSecond = 30.0;
constexpr double kBlockAboveAimLU = 8.0;  // a block further above the aim is turned down at once

// BS.1770's K-weighting at 48 kHz, its two stages as the standard gives them: the high-pass (its
// numerator 1, -2, 1 is worked on the whole-number samples exactly) and the high shelf.
constexpr double kHighPassA1 = -1.99004745483398, kHighPassA2 = 0.99007225036621;
constexpr double kShelfB0 = 1.53512485958697, kShelfB1 = -2.69169618940638,
                 kShelfB2 = 1.19839281085285, kShelfA1 = -1.69065929318241,
                 kShelfA2 = 0.73248077421585;
// Channels with a filter of their own; a block with more is measured on these, each further
// channel counted as loud as their mean.
constexpr int kFilteredChannels = 8;

}  // namespace even

// One channel's K-weighting filters: the last two inputs and each stage's last two outputs.
struct KWeightingFilter {
    double x1 = 0.0, x2 = 0.0, h1 = 0.0, h2 = 0.0, k1 = 0.0, k2 = 0.0;
};

// One speaker's state for the even leveling: its gain and limiter, and its measured level.
struct EvenLoudnessState {
    double gain = 1.0;      // the gain applied: where the next block's ramp ends
    double prevGain = 1.0;  // the gain the next block's ramp starts from
    PeakLimiterState limiter;
    KWeightingFilter filters[even::kFilteredChannels];
    double stepEnergy = 0.0;  // K-weighted energy of the step being measured
    int64_t stepFrames = 0;
    double windowEnergy[even::kWindowSteps] = {};  // the last steps, oldest overwritten first
    double windowFrames[even::kWindowSteps] = {};
    int32_t nextStep = 0;
    // The speaker's loudness estimate: the K-weighted mean square, in sample units, of the windows
    // above both gates (even::loudnessOf gives it in LUFS); 0 until a window of speech is heard.
    double speechLevel = 0.0;
    int32_t speechSteps = 0;   // windows in the mean so far, up to its memory
    int32_t heardSteps = 0;    // windows of speech counted since the start, up to kNewSpeakerSteps
    int32_t shoutSteps = 0;    // windows in a row taken for a shout
    double firstEnergy = 0.0;  // a new speaker's blocks of speech before their first window
    int64_t firstFrames = 0;
    int64_t silentFrames = even::kPauseFrames;  // since the last block that was not silent
    int64_t guardedFrames = 0;                  // of the word after a pause still to be guarded
};

namespace even {

// The mean square, in sample units, of a loudness in LUFS, and back.
inline double meanSquareOf(double lufs) {
    return limiter::kFullScale * limiter::kFullScale *
           std::pow(10.0, (lufs - kLoudnessOffset) / 10.0);
}
inline double loudnessOf(const EvenLoudnessState& s) {
    return kLoudnessOffset +
           10.0 * std::log10(s.speechLevel / (limiter::kFullScale * limiter::kFullScale));
}

// One channel of the block through both stages, every `stride`-th sample; returns the energy of
// the weighted samples. Each stage's feedback is one multiplication and one subtraction deep.
inline double filterChannel(KWeightingFilter& f, const int16_t* x, int frames, int stride) {
    double x1 = f.x1, x2 = f.x2, h1 = f.h1, h2 = f.h2, k1 = f.k1, k2 = f.k2;
    double energy = 0.0;
    for (int i = 0; i < frames; ++i) {
        const double v = x[int64_t{i} * stride];
        const double h = ((v - 2.0 * x1 + x2) - kHighPassA2 * h2) - kHighPassA1 * h1;
        const double k =
            ((kShelfB0 * h + kShelfB1 * h1 + kShelfB2 * h2) - kShelfA2 * k2) - kShelfA1 * k1;
        energy += k * k;
        x2 = x1, x1 = v, h2 = h1, h1 = h, k2 = k1, k1 = k;
    }
    // A decayed filter is set to rest, before its values could reach the slow subnormal range.
    if (std::fabs(h1) + std::fabs(h2) + std::fabs(k1) + std::fabs(k2) < 1e-12)
        h1 = h2 = k1 = k2 = 0;
    f = {x1, x2, h1, h2, k1, k2};
    return energy;
}

// Two channels at once: their recurrences run side by side.
inline double filterStereo(KWeightingFilter* f, const int16_t* x, int frames) {
    KWeightingFilter a = f[0], b = f[1];
    double ea = 0.0, eb = 0.0;
    for (int i = 0; i < frames; ++i) {
        const double va = x[2 * int64_t{i}], vb = x[2 * int64_t{i} + 1];
        const double ha = ((va - 2.0 * a.x1 + a.x2) - kHighPassA2 * a.h2) - kHighPassA1 * a.h1;
        const double hb = ((vb - 2.0 * b.x1 + b.x2) - kHighPassA2 * b.h2) - kHighPassA1 * b.h1;
        const double ka = ((kShelfB0 * ha + kShelfB1 * a.h1 + kShelfB2 * a.h2) - kShelfA2 * a.k2) -
                          kShelfA1 * a.k1;
        const double kb = ((kShelfB0 * hb + kShelfB1 * b.h1 + kShelfB2 * b.h2) - kShelfA2 * b.k2) -
                          kShelfA1 * b.k1;
        ea += ka * ka;
        eb += kb * kb;
        a = {va, a.x1, ha, a.h1, ka, a.k1};
        b = {vb, b.x1, hb, b.h1, kb, b.k1};
    }
    for (KWeightingFilter* g : {&a, &b})
        if (std::fabs(g->h1) + std::fabs(g->h2) + std::fabs(g->k1) + std::fabs(g->k2) < 1e-12)
            g->h1 = g->h2 = g->k1 = g->k2 = 0;
    f[0] = a;
    f[1] = b;
    return ea + eb;
}

// Below this mean square of raw samples (-90 dBFS: 30 dB under the silence gate, more than the
// K-weighting's 4 dB of lift) a block is silence however it is weighted: it is not filtered, and
// the filters are set to rest, as they would nearly be after it.
constexpr double kRestMeanSquare = 1.07;

// The block's K-weighted energy, summed over its channels, in sample units squared.
inline double kWeightedEnergy(EvenLoudnessState& s, const int16_t* samples, int frames,
                              int channels) {
    const int64_t n = int64_t{frames} * channels;
    int64_t squares = 0;  // exact, and the loop vectorises
    for (int64_t i = 0; i < n; ++i) squares += int32_t{samples[i]} * samples[i];
    if (static_cast<double>(squares) < kRestMeanSquare * static_cast<double>(n)) {
        for (KWeightingFilter& f : s.filters) f = {};
        return static_cast<double>(squares);
    }
    if (channels == 1) return filterChannel(s.filters[0], samples, frames, 1);
    if (channels == 2) return filterStereo(s.filters, samples, frames);
    const int filtered = std::min(channels, kFilteredChannels);
    double energy = 0.0;
    for (int c = 0; c < filtered; ++c)
        energy += filterChannel(s.filters[c], samples + c, frames, channels);
    return energy * channels / filtered;
}

// The aimed mean square as a share of the ceiling's square, and silence as a mean square.
inline const double kAimShare = std::pow(10.0, (-kAimBelowCeilingLU - kLoudnessOffset) / 10.0);
inline const double kSilenceMeanSquare = meanSquareOf(kSilenceLUFS);
inline const double kBlockAboveAimShare = std::pow(10.0, kBlockAboveAimLU / 10.0);

// Every sample is bounded at 1 dB above the ceiling before the limiter: its attack lets a sudden
// peak (a click, a plosive) pass for a few samples, and with the bound those pass it by 1 dB at
// most.
inline const double kPreClipShare = std::pow(10.0, 1.0 / 20.0);

// The block through the ramp from prevGain to gain and the limiter, a chunk at a time on the stack.
// A guarded block (the first 250 ms of a word after a pause) lets no sample pass the ceiling: its
// gain is held under the ceiling over the highest raw sample so far, from that very sample on; the
// next block's ramp starts where this one's ended. Returns the limiter's lowest gain.
inline double levelSamples(EvenLoudnessState& s, int16_t* samples, int64_t n, double ceiling,
                           bool guarded) {
    const double from = s.prevGain;
    const double perSample = (s.gain - s.prevGain) / static_cast<double>(n);
    double peak = 0.0;
    double cap = HUGE_VAL;  // the guard's bound: the ceiling over the highest sample so far
    double lowest;
    if (guarded) {
        lowest = limiter::limitBlock(s.limiter, samples, n, ceiling, kPreClipShare,
                                     [&](int16_t x, int64_t i) {
                                         const double a = std::fabs(static_cast<double>(x));
                                         if (a > peak) {
                                             peak = a;
                                             cap = std::min(cap, ceiling / peak);
                                         }
                                         const double g = from + static_cast<double>(i) * perSample;
                                         return x * (g < cap ? g : cap);
                                     });
    } else if (s.gain == s.prevGain) {
        lowest = limiter::limitBlock(s.limiter, samples, n, ceiling, kPreClipShare,
                                     [from](int16_t x, int64_t) { return x * from; });
    } else {
        lowest = limiter::limitBlock(s.limiter, samples, n, ceiling, kPreClipShare,
                                     [=](int16_t x, int64_t i) {
                                         return x * (from + static_cast<double>(i) * perSample);
                                     });
    }
    s.prevGain = std::min(s.gain, cap);
    return lowest;
}

// The gain that brings a mean square to the aim, within the boost's cap and the lowest target.
inline double targetFor(double meanSquare, const limiter::LinearSettings& l) {
    double target = l.ceiling * std::sqrt(kAimShare / meanSquare);
    if (l.maxGain < target) target = l.maxGain;
    if (target < kLowestTarget) target = kLowestTarget;
    return target;
}

// The gain to the target of the speaker's level: down at once, up no faster than the rise bound
// over the step's time.
inline void moveGain(EvenLoudnessState& s, double seconds, const limiter::LinearSettings& l) {
    const double target = targetFor(s.speechLevel, l);
    s.gain = std::min(target, s.gain * std::pow(10.0, kRiseDBPerSecond * seconds / 20.0));
}

// A running mean that weighs its first values alike and then the last `memory` of them.
inline void runningMean(double& mean, int32_t& count, double value, int32_t memory) {
    count = count < memory ? count + 1 : memory;
    mean += (value - mean) / count;
}

// A new speaker before their first window: the gain goes at once where their speech so far
// asks, so that their first word is leveled as they speak; what came before a block 10 LU louder
// (a breath, a word's soft start) is forgotten.
inline void startGain(EvenLoudnessState& s, double energy, int frames,
                      const limiter::LinearSettings& l) {
    if (energy * kRelativeGate * static_cast<double>(s.firstFrames) > s.firstEnergy * frames)
        s.firstEnergy = 0.0, s.firstFrames = 0;
    s.firstEnergy += energy;
    s.firstFrames += frames;
    s.gain = targetFor(s.firstEnergy / static_cast<double>(s.firstFrames), l);
}

// A whole step closes the 400 ms window, which moves the estimate and the gain when it is speech.
inline void closeStep(EvenLoudnessState& s, const limiter::LinearSettings& l) {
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
    const bool known = s.heardSteps >= kForgetSteps;
    const double shoutFrom = s.shoutSteps > 0 ? kShoutEndShare : kShoutShare;
    if (!known || window <= shoutFrom * s.speechLevel) s.shoutSteps = 0;
    else if (s.shoutSteps < kShoutSteps) {
        s.shoutSteps += 1;
        return;
    }  // else a stretch this long: the speaker's level has changed, and is counted from now on
    // Early on, what came before a window 6 LU above the estimate was a breath, a noise or a
    // word's soft start: it is forgotten, and the speaker measured from this window on.
    if (!known && window > kShoutShare * s.speechLevel) s.speechSteps = s.heardSteps = 0;
    // The relative gate, 10 LU below the speaker's speech rather than below all they sent, so that
    // a noisy room's noise between words, which would drag that down, moves neither the estimate
    // nor the gain, and is never lifted above the speech.
    if (s.speechSteps > 0 && window < kRelativeGate * s.speechLevel) return;
    runningMean(s.speechLevel, s.speechSteps, window,
                s.heardSteps < kNewSpeakerSteps ? kNewLevelSteps : kLevelSteps);
    if (s.heardSteps < kNewSpeakerSteps) s.heardSteps += 1;
    moveGain(s, stepSeconds, l);
}

// The block's measure joins the step. A block that the gain would bring more than 8 LU above the
// aim (a scream) turns it down at once, to 8 LU above it; until a whole window of speech is
// measured, any block above the aim, to the aim.
inline void followLevel(EvenLoudnessState& s, double energy, int frames,
                        const limiter::LinearSettings& l) {
    const bool silent = energy < kSilenceMeanSquare * frames;
    if (!silent && s.silentFrames >= kPauseFrames) s.guardedFrames = kGuardFrames;
    s.guardedFrames = std::max<int64_t>(0, s.guardedFrames - frames);
    if (!silent) s.silentFrames = 0;
    else if (s.silentFrames < kPauseFrames) s.silentFrames += frames;  // hours do not overflow
    if (!silent && s.speechSteps == 0) startGain(s, energy, frames, l);
    s.stepEnergy += energy;
    s.stepFrames += frames;
    if (energy > 0.0) {
        const double above = s.speechSteps < kWindowSteps ? 1.0 : kBlockAboveAimShare;
        const double highest = l.ceiling * std::sqrt(kAimShare * frames * above / energy);
        if (s.gain > highest) s.gain = std::max(kLowestTarget, highest);
    }
    if (s.stepFrames >= kStepFrames) closeStep(s, l);
}

// Whether the guard can act on the block: only within the first 250 ms of a word after a pause,
// and only where a sample's magnitude at the ramp's higher end passes the ceiling; a block
// without one is leveled the same unguarded, and at less cost (silence above all).
inline bool guardCanAct(const EvenLoudnessState& s, const int16_t* samples, int64_t n,
                        double ceiling) {
    if (s.silentFrames < kPauseFrames && s.guardedFrames == 0) return false;
    return limiter::peakOf(samples, n) * std::max(s.gain, s.prevGain) > ceiling;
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
    const double energy = kWeightedEnergy(s, samples, sampleCount, channels);
    const double lowest =
        levelSamples(s, samples, n, l.ceiling, guardCanAct(s, samples, n, l.ceiling));
    followLevel(s, energy, sampleCount, l);
    return lowest;
}
