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

#include <emmintrin.h>
#if defined(__x86_64__) && !defined(_WIN32)
#include <cpuid.h>
#include <immintrin.h>
#endif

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
// A window whose 100 ms steps stay within 3 dB of each other is steady, as a fan, a hum or a room
// is and speech, which comes and goes in syllables, is not; steady and 6 LU below the speaker's
// speech, it is noise, however close to the speech it is.
constexpr double kSteadyShare = 2.0;
constexpr double kSteadyBelowShare = 0.25;
// In a new speaker's first 3 s, a block 10 LU above their estimate, after a window whose steps
// stayed within 6 dB of each other (a room's noise before their first word, which a new speaker's
// gain lifts as though it were them), starts them again from that block.
constexpr double kOpeningNoiseShare = 4.0;
constexpr double kFirstWordShare = 10.0;
// In those 3 s, while every whole window of a new speaker's has stayed within those 6 dB, their
// gain stops 1.5 dB short of what their level asks: the sound may be their room rather than them,
// and lifted whole it would stand out of their loudness range; a steady speaker starts 1.5 dB low.
constexpr double kSteadyOpeningDB = 1.5;
// The estimate weighs the last 10 s of speech; a new speaker's, the last second of it for their
// first 20 s: 3 s of speech, then 17 s of speech and silence, so that a first word louder or
// quieter than the rest soon stops counting, and a speaker of short words and long pauses is not
// new for a minute (their calm words would be leveled one way before a shout and another after).
constexpr int32_t kLevelSteps = 100;
constexpr int32_t kNewLevelSteps = 10;
constexpr int32_t kNewSpeakerSteps = 200;
// Until 3 s of speech are counted, a window 6 LU above the speaker's level is their first word
// after a breath or a noise, which are forgotten; after those 3 s, it starts a shout, which lasts
// while the windows stay 3 LU above it: it moves neither the estimate nor the gain (the block rule
// below turns it down), for up to 15 s; longer, the level itself has changed, and the estimate
// follows. The 15 s add up over shouts that keep coming back, each calm window taking back half of
// a shout's: loud more than a third of the time, loud is the level (a track's loud passages).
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
// Channels with a filter of their own (the client sends mono or stereo voice); a block with more
// is measured on these, each further channel counted as loud as their mean.
constexpr int kFilteredChannels = 2;

}  // namespace even

// One channel's K-weighting, in the form filterChannel runs it on this processor: the last two
// inputs, the last fourteen of their second differences (whole numbers, exact), and each
// recursion's last eight outputs, oldest first (the two-lane form uses the last six and the last
// four).
struct KWeightingFilter {
    int16_t x[2] = {};
    int32_t p[14] = {};
    double u[8] = {}, k[8] = {};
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
    int32_t heardSteps = 0;    // windows counted since the start (silent ones after the first 3 s)
    int32_t shoutSteps = 0;    // twice the windows taken for shouts, less the calm ones since
    bool shouting = false;     // the last window of speech was taken for one
    bool steadySoFar = true;   // every whole window of a new speaker's has been steady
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

// The K-weighting rewritten so that each output depends on the outputs two samples back, not one:
// both stages' poles times their mirror images, D(z) D(-z) = F(z^-2), and the numerator times the
// mirrors, which cancel them. Even and odd samples then run as two independent recursions, the
// two lanes of one vector, and each stage's feedback chain advances two samples per step. The
// high-pass's numerator (1, -2, 1) is taken exactly on the whole-number samples; the rest of the
// numerator, N(z) D1(-z) D2(-z), is scaled to a leading 1 (the energy is scaled back). The wide
// form goes once more: F(w) F(-w) = H(w^2), each output depending on those four samples back, four
// lanes, its numerator times F1(-z^-2) F2(-z^-2) besides.
struct KWeightingForm {
    double m[7];    // the numerator's taps on the second differences, m[0] = 1
    double f1, f2;  // the high-pass's recursion: u[n] = p[n] - f1 u[n-2] - f2 u[n-4]
    double g1, g2;  // the shelf's: k[n] = u[n] - g1 k[n-2] - g2 k[n-4]
    double gain2;   // the leading coefficient's square, scaling the energy back
    double w[5];    // the wide form's further numerator, on every second sample: w[0] = 1
    double h1, h2;  // its high-pass: u[n] = q[n] - h1 u[n-4] - h2 u[n-8]
    double j1, j2;  // its shelf: k[n] = u[n] - j1 k[n-4] - j2 k[n-8]
};
constexpr KWeightingForm lookAheadForm(double a1, double a2, double b0, double b1, double b2,
                                       double c1, double c2) {
    const double n[3] = {1.0, b1 / b0, b2 / b0}, d1[3] = {1.0, -a1, a2}, d2[3] = {1.0, -c1, c2};
    double t[5] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i + j] += n[i] * d1[j];
    KWeightingForm r{};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 3; ++j) r.m[i + j] += t[i] * d2[j];
    r.f1 = 2.0 * a2 - a1 * a1, r.f2 = a2 * a2;
    r.g1 = 2.0 * c2 - c1 * c1, r.g2 = c2 * c2;
    r.gain2 = b0 * b0;
    const double e1[3] = {1.0, -r.f1, r.f2}, e2[3] = {1.0, -r.g1, r.g2};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.w[i + j] += e1[i] * e2[j];
    r.h1 = 2.0 * r.f2 - r.f1 * r.f1, r.h2 = r.f2 * r.f2;
    r.j1 = 2.0 * r.g2 - r.g1 * r.g1, r.j2 = r.g2 * r.g2;
    return r;
}
constexpr KWeightingForm kK =
    lookAheadForm(kHighPassA1, kHighPassA2, kShelfB0, kShelfB1, kShelfB2, kShelfA1, kShelfA2);

// A decayed filter is set to rest, before its values could reach the slow subnormal range.
inline void restIfDecayed(KWeightingFilter& f) {
    double size = 0.0;
    for (int j = 0; j < 8; ++j) size += std::fabs(f.u[j]) + std::fabs(f.k[j]);
    if (size < 1e-12) std::fill(f.u, f.u + 8, 0.0), std::fill(f.k, f.k + 8, 0.0);
}

// One channel of the block through the K-weighting, every `stride`-th sample, a chunk at a time
// on the stack, two samples a step (SSE2, any x86-64 processor); returns the energy of the
// weighted samples.
inline double filterChannelNarrow(KWeightingFilter& f, const int16_t* x, int frames, int stride) {
    constexpr int kChunk = 256;
    double v[2 + kChunk];  // the inputs, the last two before the chunk first
    double e[6 + kChunk];  // their second differences, the last six before the chunk first
    v[0] = f.x[0], v[1] = f.x[1];
    std::copy(f.p + 8, f.p + 14, e);
    __m128d u2 = _mm_loadu_pd(f.u + 4),
            u1 = _mm_loadu_pd(f.u + 6);  // (u[n-4], u[n-3]), (u[n-2], u[n-1])
    __m128d k2 = _mm_loadu_pd(f.k + 4), k1 = _mm_loadu_pd(f.k + 6);
    const __m128d f1 = _mm_set1_pd(kK.f1), f2 = _mm_set1_pd(kK.f2);
    const __m128d g1 = _mm_set1_pd(kK.g1), g2 = _mm_set1_pd(kK.g2);
    const __m128d m1 = _mm_set1_pd(kK.m[1]), m2 = _mm_set1_pd(kK.m[2]), m3 = _mm_set1_pd(kK.m[3]),
                  m4 = _mm_set1_pd(kK.m[4]), m5 = _mm_set1_pd(kK.m[5]), m6 = _mm_set1_pd(kK.m[6]);
    __m128d energy = _mm_setzero_pd();
    for (int done = 0; done < frames; done += kChunk) {
        const int count = std::min(kChunk, frames - done);
        const int16_t* in = x + int64_t{done} * stride;
        int i = 0;
        if (stride == 1)  // eight at a time: widened to 32 bits, then converted two by two
            for (; i + 8 <= count; i += 8) {
                const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
                const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16);
                const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(w, w), 16);
                _mm_storeu_pd(v + 2 + i, _mm_cvtepi32_pd(lo));
                _mm_storeu_pd(v + 4 + i, _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0xee)));
                _mm_storeu_pd(v + 6 + i, _mm_cvtepi32_pd(hi));
                _mm_storeu_pd(v + 8 + i, _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0xee)));
            }
        for (; i < count; ++i) v[2 + i] = in[int64_t{i} * stride];
        for (i = 0; i < count; ++i) e[6 + i] = (v[2 + i] + v[i]) - 2.0 * v[1 + i];
        for (i = 0; i + 2 <= count; i += 2) {
            const double* p = e + 6 + i;
            const __m128d a = _mm_add_pd(_mm_loadu_pd(p), _mm_mul_pd(m1, _mm_loadu_pd(p - 1)));
            const __m128d b = _mm_add_pd(_mm_mul_pd(m2, _mm_loadu_pd(p - 2)),
                                         _mm_mul_pd(m3, _mm_loadu_pd(p - 3)));
            const __m128d c = _mm_add_pd(_mm_mul_pd(m4, _mm_loadu_pd(p - 4)),
                                         _mm_mul_pd(m5, _mm_loadu_pd(p - 5)));
            const __m128d s =
                _mm_add_pd(_mm_add_pd(a, b), _mm_add_pd(c, _mm_mul_pd(m6, _mm_loadu_pd(p - 6))));
            const __m128d u = _mm_sub_pd(_mm_sub_pd(s, _mm_mul_pd(f2, u2)), _mm_mul_pd(f1, u1));
            u2 = u1, u1 = u;
            const __m128d k = _mm_sub_pd(_mm_sub_pd(u, _mm_mul_pd(g2, k2)), _mm_mul_pd(g1, k1));
            k2 = k1, k1 = k;
            energy = _mm_add_pd(energy, _mm_mul_pd(k, k));
        }
        if (i < count) {  // an odd last frame: in the low lane, then the histories move one on
            const double* p = e + 6 + i;
            double s = p[0];
            for (int j = 1; j < 7; ++j) s += kK.m[j] * p[-j];
            const __m128d u =
                _mm_sub_sd(_mm_sub_sd(_mm_set_sd(s), _mm_mul_sd(f2, u2)), _mm_mul_sd(f1, u1));
            u2 = _mm_shuffle_pd(u2, u1, 1), u1 = _mm_shuffle_pd(u1, u, 1);
            const __m128d k = _mm_sub_sd(_mm_sub_sd(u, _mm_mul_sd(g2, k2)), _mm_mul_sd(g1, k1));
            k2 = _mm_shuffle_pd(k2, k1, 1), k1 = _mm_shuffle_pd(k1, k, 1);
            energy = _mm_add_sd(energy, _mm_mul_sd(k, k));
        }
        v[0] = v[count], v[1] = v[count + 1];
        std::copy(e + count, e + count + 6, e);
    }
    f.x[0] = static_cast<int16_t>(v[0]), f.x[1] = static_cast<int16_t>(v[1]);
    for (int j = 0; j < 6; ++j) f.p[8 + j] = static_cast<int32_t>(e[j]);
    _mm_storeu_pd(f.u + 4, u2), _mm_storeu_pd(f.u + 6, u1);
    _mm_storeu_pd(f.k + 4, k2), _mm_storeu_pd(f.k + 6, k1);
    restIfDecayed(f);
    double lanes[2];
    _mm_storeu_pd(lanes, energy);
    return (lanes[0] + lanes[1]) * kK.gain2;
}

#if defined(__x86_64__) && !defined(_WIN32)
// The first taps in single precision for the wide form, exact on the whole-number differences:
// their rounding moves the mirrors' cancellation next to 24 kHz, and the high-pass's poles lift it
// under their cut to some 40 dB below the signal (0.005 dB of the measure at most).
constexpr float kM[7] = {1.0f,
                         static_cast<float>(kK.m[1]),
                         static_cast<float>(kK.m[2]),
                         static_cast<float>(kK.m[3]),
                         static_cast<float>(kK.m[4]),
                         static_cast<float>(kK.m[5]),
                         static_cast<float>(kK.m[6])};

// The first taps at e[0], one sample, rounded as the vectors round them, so that the history taken
// up again is the one the block before left, to the bit (a step between them would ring).
__attribute__((target("avx2,fma"))) inline double firstTapsAt(const float* e) {
    float a = std::fmaf(kM[1], e[-1], e[0]), b = kM[2] * e[-2];
    a = std::fmaf(kM[3], e[-3], a), b = std::fmaf(kM[4], e[-4], b);
    a = std::fmaf(kM[5], e[-5], a), b = std::fmaf(kM[6], e[-6], b);
    return static_cast<double>(a + b);
}

// The same, four samples a step in four lanes, on processors with AVX2 and FMA: the second
// differences taken in 32-bit integers as the samples are widened, the numerator's first seven
// taps on them, its five further taps on every second sample of those, and the two recursions.
__attribute__((target("avx2,fma"))) inline double filterChannelWide(KWeightingFilter& f,
                                                                    const int16_t* x, int frames,
                                                                    int stride) {
    constexpr int kChunk = 256;
    alignas(32) int32_t w[8 + kChunk];  // the inputs, the last two before the chunk at 6 and 7
    alignas(32) float p[16 + kChunk];   // their second differences, 14 before the chunk first
    alignas(32) double s[8 + kChunk];   // through the first taps, 8 before the chunk first
    w[6] = f.x[0], w[7] = f.x[1];
    for (int j = 0; j < 14; ++j) p[2 + j] = static_cast<float>(f.p[j]);
    for (int j = 0; j < 8; ++j) s[j] = firstTapsAt(p + 8 + j);
    const __m256 m1 = _mm256_set1_ps(kM[1]), m2 = _mm256_set1_ps(kM[2]), m3 = _mm256_set1_ps(kM[3]),
                 m4 = _mm256_set1_ps(kM[4]), m5 = _mm256_set1_ps(kM[5]), m6 = _mm256_set1_ps(kM[6]);
    const __m256d w1 = _mm256_set1_pd(kK.w[1]), w2 = _mm256_set1_pd(kK.w[2]),
                  w3 = _mm256_set1_pd(kK.w[3]), w4 = _mm256_set1_pd(kK.w[4]);
    const __m256d h1 = _mm256_set1_pd(kK.h1), h2 = _mm256_set1_pd(kK.h2);
    const __m256d j1 = _mm256_set1_pd(kK.j1), j2 = _mm256_set1_pd(kK.j2);
    __m256d u8 = _mm256_loadu_pd(f.u), u4 = _mm256_loadu_pd(f.u + 4);  // u[n-8..], u[n-4..]
    __m256d k8 = _mm256_loadu_pd(f.k), k4 = _mm256_loadu_pd(f.k + 4);
    __m256d energy = _mm256_setzero_pd();
    for (int done = 0; done < frames; done += kChunk) {
        const int count = std::min(kChunk, frames - done);
        const int16_t* in = x + int64_t{done} * stride;
        int i = 0;
        if (stride == 1)
            for (; i + 8 <= count; i += 8)
                _mm256_store_si256(reinterpret_cast<__m256i*>(w + 8 + i),
                                   _mm256_cvtepi16_epi32(
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
        else if (stride == 2)  // every second sample: the low halves of 32-bit pairs; the last
            for (; i + 9 <= count; i += 8) {  // load reads one past the 8th, within the block
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
                _mm256_store_si256(reinterpret_cast<__m256i*>(w + 8 + i),
                                   _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16));
            }
        for (; i < count; ++i) w[8 + i] = in[int64_t{i} * stride];
        for (i = 0; i + 8 <= count; i += 8) {  // x[n] - 2 x[n-1] + x[n-2], exact
            const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(w + 8 + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 7 + i));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 6 + i));
            const __m256i d = _mm256_sub_epi32(_mm256_add_epi32(a, c), _mm256_add_epi32(b, b));
            _mm256_store_ps(p + 16 + i, _mm256_cvtepi32_ps(d));
        }
        for (; i < count; ++i) p[16 + i] = static_cast<float>((w[8 + i] + w[6 + i]) - 2 * w[7 + i]);
        for (i = 0; i + 8 <= count; i += 8) {  // the first taps, eight lanes
            const float* e = p + 16 + i;
            __m256 a = _mm256_fmadd_ps(m1, _mm256_loadu_ps(e - 1), _mm256_load_ps(e));
            __m256 b = _mm256_mul_ps(m2, _mm256_loadu_ps(e - 2));
            a = _mm256_fmadd_ps(m3, _mm256_loadu_ps(e - 3), a);
            b = _mm256_fmadd_ps(m4, _mm256_loadu_ps(e - 4), b);
            a = _mm256_fmadd_ps(m5, _mm256_loadu_ps(e - 5), a);
            b = _mm256_fmadd_ps(m6, _mm256_loadu_ps(e - 6), b);
            const __m256 sum = _mm256_add_ps(a, b);
            _mm256_store_pd(s + 8 + i, _mm256_cvtps_pd(_mm256_castps256_ps128(sum)));
            _mm256_store_pd(s + 12 + i, _mm256_cvtps_pd(_mm256_extractf128_ps(sum, 1)));
        }
        for (; i < count; ++i) s[8 + i] = firstTapsAt(p + 16 + i);
        for (i = 0; i + 4 <= count; i += 4) {  // the further taps and the recursions, four lanes
            const double* r = s + 8 + i;
            const __m256d q = _mm256_add_pd(
                _mm256_fmadd_pd(w1, _mm256_loadu_pd(r - 2), _mm256_load_pd(r)),
                _mm256_fmadd_pd(w3, _mm256_loadu_pd(r - 6),
                                _mm256_fmadd_pd(w4, _mm256_load_pd(r - 8),
                                                _mm256_mul_pd(w2, _mm256_load_pd(r - 4)))));
            const __m256d u = _mm256_fnmadd_pd(h1, u4, _mm256_fnmadd_pd(h2, u8, q));
            u8 = u4, u4 = u;
            const __m256d k = _mm256_fnmadd_pd(j1, k4, _mm256_fnmadd_pd(j2, k8, u));
            k8 = k4, k4 = k;
            energy = _mm256_fmadd_pd(k, k, energy);
        }
        if (i < count) {  // the last one to three frames one by one, the histories moving on
            double uh[8], kh[8], tail = 0.0;
            _mm256_storeu_pd(uh, u8), _mm256_storeu_pd(uh + 4, u4);
            _mm256_storeu_pd(kh, k8), _mm256_storeu_pd(kh + 4, k4);
            for (; i < count; ++i) {
                const double* r = s + 8 + i;
                const double q =
                    r[0] + kK.w[1] * r[-2] + kK.w[2] * r[-4] + kK.w[3] * r[-6] + kK.w[4] * r[-8];
                const double u = q - kK.h1 * uh[4] - kK.h2 * uh[0];
                std::copy(uh + 1, uh + 8, uh), uh[7] = u;
                const double k = u - kK.j1 * kh[4] - kK.j2 * kh[0];
                std::copy(kh + 1, kh + 8, kh), kh[7] = k;
                tail += k * k;
            }
            u8 = _mm256_loadu_pd(uh), u4 = _mm256_loadu_pd(uh + 4);
            k8 = _mm256_loadu_pd(kh), k4 = _mm256_loadu_pd(kh + 4);
            energy = _mm256_add_pd(energy, _mm256_set_pd(0.0, 0.0, 0.0, tail));
        }
        w[6] = w[6 + count], w[7] = w[7 + count];
        std::copy(p + count + 2, p + count + 16, p + 2);
        std::copy(s + count, s + count + 8, s);
    }
    f.x[0] = static_cast<int16_t>(w[6]), f.x[1] = static_cast<int16_t>(w[7]);
    for (int j = 0; j < 14; ++j) f.p[j] = static_cast<int32_t>(p[2 + j]);
    _mm256_storeu_pd(f.u, u8), _mm256_storeu_pd(f.u + 4, u4);
    _mm256_storeu_pd(f.k, k8), _mm256_storeu_pd(f.k + 4, k4);
    restIfDecayed(f);
    double lanes[4];
    _mm256_storeu_pd(lanes, energy);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) * kK.gain2;
}

// Whether the processor and its system run AVX2 and FMA: asked of the processor itself, so that
// the library asks the loader for nothing.
inline bool wideFormRuns() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool fma = c & bit_FMA, osxsave = c & bit_OSXSAVE, avx = c & bit_AVX;
    if (!fma || !osxsave || !avx) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) return false;  // the system saves the vector registers
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}
inline const bool kWideForm = wideFormRuns();
#else
// On Windows GCC keeps the stack 16-byte aligned and may spill 32-byte vectors there; the
// two-lane form serves.
constexpr bool kWideForm = false;
inline double filterChannelWide(KWeightingFilter& f, const int16_t* x, int frames, int stride) {
    return filterChannelNarrow(f, x, frames, stride);
}
#endif

// One channel through the K-weighting in the widest form the processor runs (`wide`: the tests
// try both); returns the energy of the weighted samples.
inline double filterChannel(KWeightingFilter& f, const int16_t* x, int frames, int stride,
                            bool wide = kWideForm) {
    return wide ? filterChannelWide(f, x, frames, stride)
                : filterChannelNarrow(f, x, frames, stride);
}

// Below this mean square of raw samples (-90 dBFS: 30 dB under the silence gate, more than the
// K-weighting's 4 dB of lift) a block is silence however it is weighted: it is not filtered, and
// the filters are set to rest, as they would nearly be after it.
constexpr double kRestMeanSquare = 1.07;

// The sum of the samples' squares, exact: pairs of squares summed in 32 bits (at most 2^31, taken
// unsigned), then in 64.
inline int64_t sumOfSquares(const int16_t* x, int64_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i pairs = _mm_madd_epi16(v, v);
        sums = _mm_add_epi64(sums, _mm_add_epi64(_mm_unpacklo_epi32(pairs, zero),
                                                 _mm_unpackhi_epi32(pairs, zero)));
    }
    int64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
    int64_t total = lanes[0] + lanes[1];
    const int rest = static_cast<int>(n - i);  // fewer than eight
    for (int j = 0; j < rest; ++j) total += int32_t{x[i + j]} * x[i + j];
    return total;
}

// The block's K-weighted energy, summed over its channels, in sample units squared.
inline double kWeightedEnergy(EvenLoudnessState& s, const int16_t* samples, int frames,
                              int channels, bool wide = kWideForm) {
    const int64_t n = int64_t{frames} * channels;
    const int64_t squares = sumOfSquares(samples, n);
    if (static_cast<double>(squares) < kRestMeanSquare * static_cast<double>(n)) {
        for (KWeightingFilter& f : s.filters) f = {};
        return static_cast<double>(squares);
    }
    if (channels == 1) return filterChannel(s.filters[0], samples, frames, 1, wide);
    const int filtered = std::min(channels, kFilteredChannels);
    double energy = 0.0;
    for (int c = 0; c < filtered; ++c)
        energy += filterChannel(s.filters[c], samples + c, frames, channels, wide);
    return energy * channels / filtered;
}

// The aimed mean square as a share of the ceiling's square, and silence as a mean square.
inline const double kAimShare = std::pow(10.0, (-kAimBelowCeilingLU - kLoudnessOffset) / 10.0);
inline const double kSilenceMeanSquare = meanSquareOf(kSilenceLUFS);
inline const double kBlockAboveAimShare = std::pow(10.0, kBlockAboveAimLU / 10.0);
inline const double kSteadyOpeningShare = std::pow(10.0, -kSteadyOpeningDB / 20.0);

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

// The gain to the target of the speaker's level (1.5 dB short of it for a steady opening): down at
// once, up no faster than the rise bound over the step's time.
inline void moveGain(EvenLoudnessState& s, double seconds, const limiter::LinearSettings& l,
                     bool steadyOpening) {
    const double target = targetFor(s.speechLevel, l) * (steadyOpening ? kSteadyOpeningShare : 1.0);
    s.gain = std::min(target, s.gain * std::pow(10.0, kRiseDBPerSecond * seconds / 20.0));
}

// A running mean that weighs its first values alike and then the last `memory` of them.
inline void runningMean(double& mean, int32_t& count, double value, int32_t memory) {
    count = count < memory ? count + 1 : memory;
    mean += (value - mean) / count;
}

// A new speaker until a whole window of their speech is measured: the gain goes at once where
// the mean of their blocks so far asks, so that their first word is leveled as they speak, and
// a loud syllable among them is not taken for their level (a single block brought to the aim
// would start a quiet speaker several dB low); what came before a block 10 LU louder (a breath,
// a word's soft start) is forgotten, and the 250 ms after that block guarded as after a pause: the
// louder word may go on louder still, and each of its blocks plays at the gain the blocks before
// it asked.
inline void startGain(EvenLoudnessState& s, double energy, int frames,
                      const limiter::LinearSettings& l) {
    if (energy * kRelativeGate * static_cast<double>(s.firstFrames) > s.firstEnergy * frames) {
        s.firstEnergy = 0.0, s.firstFrames = 0;
        s.guardedFrames = kGuardFrames;
    }
    s.firstEnergy += energy;
    s.firstFrames += frames;
    s.gain = targetFor(s.firstEnergy / static_cast<double>(s.firstFrames), l);
}

// Whether the window's steps stay within `share` of each other (an empty step: speech that began).
inline bool steadyWindow(const EvenLoudnessState& s, double share) {
    double lo = HUGE_VAL, hi = 0.0;
    for (int k = 0; k < kWindowSteps; ++k) {
        const double meanSquare = s.windowEnergy[k] / std::max(1.0, s.windowFrames[k]);
        lo = std::min(lo, meanSquare), hi = std::max(hi, meanSquare);
    }
    return hi < share * lo;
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
    if (window < kSilenceMeanSquare) {  // a pause once the speaker is known counts as their time
        if (s.heardSteps >= kForgetSteps && s.heardSteps < kNewSpeakerSteps) s.heardSteps += 1;
        return;
    }
    const bool known = s.heardSteps >= kForgetSteps;
    s.shouting = known && window > (s.shouting ? kShoutEndShare : kShoutShare) * s.speechLevel;
    if (!s.shouting) s.shoutSteps = known ? std::max(0, s.shoutSteps - 1) : 0;
    else if (s.shoutSteps < 2 * kShoutSteps) {
        s.shoutSteps += 2;
        return;
    }  // else loud this long, or loud again and again: the speaker's level, counted from now on
    // Early on, what came before a window 6 LU above the estimate was a breath, a noise or a
    // word's soft start: it is forgotten, and the speaker measured from this window on.
    if (!known && window > kShoutShare * s.speechLevel) s.speechSteps = s.heardSteps = 0;
    // The relative gate, 10 LU below the speaker's speech rather than below all they sent, so that
    // a noisy room's noise between words, which would drag that down, moves neither the estimate
    // nor the gain, and is never lifted above the speech.
    if (s.speechSteps > 0 && window < kRelativeGate * s.speechLevel) return;
    // Nor does a steady noise nearer the speech (a room 12 dB below it), which the short memory of
    // a new speaker would otherwise sink into, until the speech read as a shout.
    if (s.speechSteps > 0 && window < kSteadyBelowShare * s.speechLevel &&
        steadyWindow(s, kSteadyShare))
        return;
    runningMean(s.speechLevel, s.speechSteps, window,
                s.heardSteps < kNewSpeakerSteps ? kNewLevelSteps : kLevelSteps);
    const bool opening = s.heardSteps < kForgetSteps;
    if (opening && s.steadySoFar) {  // a window with an empty step (the first ones) decides nothing
        const bool whole = *std::min_element(s.windowFrames, s.windowFrames + kWindowSteps) > 0.0;
        if (whole && !steadyWindow(s, kOpeningNoiseShare)) s.steadySoFar = false;
    }
    if (s.heardSteps < kNewSpeakerSteps) s.heardSteps += 1;
    moveGain(s, stepSeconds, l, opening && s.steadySoFar);
}

// The block's measure joins the step. A block that the gain would bring more than 8 LU above the
// aim (a scream) turns it down at once, to 8 LU above it.
inline void followLevel(EvenLoudnessState& s, double energy, int frames,
                        const limiter::LinearSettings& l) {
    const bool silent = energy < kSilenceMeanSquare * frames;
    // In a new speaker's first 3 s, a window whose steps stayed within 6 dB of each other is their
    // room's noise, lifted as though it were them: the word after it is guarded as after a pause.
    const bool steadyOpening = !silent && s.speechSteps > 0 && s.heardSteps < kForgetSteps &&
                               steadyWindow(s, kOpeningNoiseShare);
    if (!silent && (s.silentFrames >= kPauseFrames || steadyOpening))
        s.guardedFrames = kGuardFrames;
    s.guardedFrames = std::max<int64_t>(0, s.guardedFrames - frames);
    if (!silent) s.silentFrames = 0;
    else if (s.silentFrames < kPauseFrames) s.silentFrames += frames;  // hours do not overflow
    // A new speaker's first word after their room's noise: measured from it, and leveled at once.
    if (steadyOpening && energy > kFirstWordShare * s.speechLevel * frames)
        s.speechSteps = 0, s.firstEnergy = 0.0, s.firstFrames = 0;
    if (!silent && s.speechSteps < kWindowSteps) startGain(s, energy, frames, l);
    s.stepEnergy += energy;
    s.stepFrames += frames;
    if (energy > 0.0) {
        const double highest =
            l.ceiling * std::sqrt(kAimShare * frames * kBlockAboveAimShare / energy);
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
// lowest gain in the block (1: it took nothing). `twoLane`: the K-weighting's two-lane form
// even where the four-lane one runs (the benchmark times what older processors run).
inline double levelBlockEvenly(EvenLoudnessState& s, int16_t* samples, int sampleCount,
                               int channels, const EffectiveSettings& settings,
                               bool twoLane = false) {
    using namespace even;
    if (sampleCount <= 0 || channels <= 0) return s.limiter.gain;
    const int64_t n = int64_t{sampleCount} * channels;
    const limiter::LinearSettings l = limiter::linearSettings(settings);
    const double energy = kWeightedEnergy(s, samples, sampleCount, channels, kWideForm && !twoLane);
    const double lowest =
        levelSamples(s, samples, n, l.ceiling, guardCanAct(s, samples, n, l.ceiling));
    followLevel(s, energy, sampleCount, l);
    return lowest;
}
