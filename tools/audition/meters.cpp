#include "meters.h"

#include <ebur128.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

// The largest magnitude of 16-bit samples: the highest and the lowest taken apart, for those
// vectorise as 16-bit lanes, where a magnitude (32768 for -32768) would not fit.
int peakOf(const int16_t* samples, long count) {
    int16_t high = 0, low = 0;
    for (long i = 0; i < count; ++i) {
        high = std::max(high, samples[i]);
        low = std::min(low, samples[i]);
    }
    return std::max(int{high}, -int{low});
}

double dbfs(double amplitude) {
    return amplitude > 0 ? 20.0 * std::log10(amplitude / kShortFullScale)
                         : -std::numeric_limits<double>::infinity();
}

void LoudnessTrace::add(double shortTermLufs) {
    if (!buckets_.empty() && stepsInLast_ < stepsPerBucket_) {
        buckets_.back() = std::max(buckets_.back(), shortTermLufs);
        ++stepsInLast_;
        return;
    }
    if (static_cast<int>(buckets_.size()) == kMaxBuckets) mergePairs();
    buckets_.push_back(shortTermLufs);
    stepsInLast_ = 1;
}

// The last bucket is whole after a merge, for a trace is only merged when it is full.
void LoudnessTrace::mergePairs() {
    const size_t n = buckets_.size();
    for (size_t i = 0; 2 * i < n; ++i)
        buckets_[i] =
            2 * i + 1 < n ? std::max(buckets_[2 * i], buckets_[2 * i + 1]) : buckets_[2 * i];
    stepsInLast_ = n % 2 ? stepsInLast_ : stepsInLast_ + stepsPerBucket_;
    buckets_.resize((n + 1) / 2);
    stepsPerBucket_ *= 2;
}

void LoudnessTrace::coarsen(long stepsPerBucket) {
    while (stepsPerBucket_ < stepsPerBucket) mergePairs();
}

namespace {

// libebur128's own constants: a block or window below -70 LUFS is gated out; the relative gates
// are 10 LU under the mean for the integrated loudness, 20 LU for the range.
const double kAbsoluteGate = std::pow(10.0, (-70.0 + 0.691) / 10.0);
const double kRelativeGate = std::pow(10.0, -10.0 / 10.0);
const double kRangeGate = std::pow(10.0, -20.0 / 10.0);
constexpr size_t kStepsPerBlock = 4, kStepsPerShortTerm = 30, kStepsPerRangeValue = 10;

double loudnessOf(double energy) { return 10.0 * std::log10(energy) - 0.691; }

// libebur128's default channel map: left, right, centre, then an unused (LFE) channel and the
// surrounds, weighted by 1.41; four channels are left, right and the surrounds; the rest unused.
double channelWeight(int channels, int c) {
    if (channels == 4) return c < 2 ? 1.0 : 1.41;
    if (channels == 5) return c < 3 ? 1.0 : 1.41;
    if (c < 3) return 1.0;
    return c == 4 || c == 5 ? 1.41 : 0.0;
}

// Samples on libebur128's scale: 16-bit ones over 32768 (a multiplication by 2^-15, exact),
// float ones as they are.
inline double unit(int16_t s) { return double(s) * (1.0 / 32768.0); }
inline double unit(float s) { return double(s); }

// Two lanes in one SSE2 register; each lane's arithmetic is that of a plain double.
typedef double Pair __attribute__((vector_size(16)));

// libebur128's filter, sample by sample: the inner value first, then the output from it and the
// four before it, each sum taken from left to right.
template <typename V, typename Input>
void kWeight(const V (&b)[5], const V (&a)[5], V (&v)[4], Input x, V* y, long frames) {
    V v1 = v[0], v2 = v[1], v3 = v[2], v4 = v[3];
    for (long i = 0; i < frames; ++i) {
        const V v0 = x(i) - a[1] * v1 - a[2] * v2 - a[3] * v3 - a[4] * v4;
        y[i] = b[0] * v0 + b[1] * v1 + b[2] * v2 + b[3] * v3 + b[4] * v4;
        v4 = v3;
        v3 = v2;
        v2 = v1;
        v1 = v0;
    }
    v[0] = v1;
    v[1] = v2;
    v[2] = v3;
    v[3] = v4;
}

// libebur128 flushes denormal results to zero while it filters (and only then: it squares and
// sums with the flag as it found it).
class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON); }
    ~FlushDenormals() { _mm_setcsr(saved_); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned saved_;
};

constexpr long kChunk = 256;  // frames filtered before their squares are summed, on the stack

}  // namespace

// As libebur128's ebur128_init_filter: BS.1770's high shelf and high pass, as one filter.
KWeightedSteps::KWeightedSteps(int channels, int rate)
    : channels_(channels),
      stepFrames_(std::max(1L, 100L * rate / 1000)),
      history_(4 * static_cast<size_t>(channels), 0.0),
      sums_(static_cast<size_t>(channels), 0.0) {
    for (int c = 0; c < channels; ++c) weights_.push_back(channelWeight(channels, c));
    double f0 = 1681.974450955533;
    const double G = 3.999843853973347;
    double Q = 0.7071752369554196;
    double K = std::tan(M_PI * f0 / double(rate));
    const double Vh = std::pow(10.0, G / 20.0);
    const double Vb = std::pow(Vh, 0.4996667741545416);
    double pb[3] = {0.0, 0.0, 0.0};
    double pa[3] = {1.0, 0.0, 0.0};
    const double rb[3] = {1.0, -2.0, 1.0};
    double ra[3] = {1.0, 0.0, 0.0};
    const double a0 = 1.0 + K / Q + K * K;
    pb[0] = (Vh + Vb * K / Q + K * K) / a0;
    pb[1] = 2.0 * (K * K - Vh) / a0;
    pb[2] = (Vh - Vb * K / Q + K * K) / a0;
    pa[1] = 2.0 * (K * K - 1.0) / a0;
    pa[2] = (1.0 - K / Q + K * K) / a0;
    f0 = 38.13547087602444;
    Q = 0.5003270373238773;
    K = std::tan(M_PI * f0 / double(rate));
    ra[1] = 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K);
    ra[2] = (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K);
    b_[0] = pb[0] * rb[0];
    b_[1] = pb[0] * rb[1] + pb[1] * rb[0];
    b_[2] = pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0];
    b_[3] = pb[1] * rb[2] + pb[2] * rb[1];
    b_[4] = pb[2] * rb[2];
    a_[0] = pa[0] * ra[0];
    a_[1] = pa[0] * ra[1] + pa[1] * ra[0];
    a_[2] = pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0];
    a_[3] = pa[1] * ra[2] + pa[2] * ra[1];
    a_[4] = pa[2] * ra[2];
}

// As ebur128_calc_gating_block: each channel's sum weighted, added in channel order, over the
// step's frames.
double KWeightedSteps::takeStep() {
    double sum = 0.0;
    for (int c = 0; c < channels_; ++c) {
        if (weights_[c] == 0.0) continue;
        sum += weights_[c] == 1.0 ? sums_[c] : sums_[c] * weights_[c];
        sums_[c] = 0.0;
    }
    fill_ = 0;
    return sum / double(stepFrames_);
}

template <typename Sample>
void KWeightedSteps::add(const Sample* samples, long frames) {
    double y[kChunk];
    for (int c = 0; c < channels_; ++c) {
        if (weights_[c] == 0.0) continue;
        double* v = &history_[4 * static_cast<size_t>(c)];
        double state[4] = {v[0], v[1], v[2], v[3]};
        double sum = sums_[c];
        for (long f = 0; f < frames; f += kChunk) {
            const long n = std::min(kChunk, frames - f);
            const Sample* s = samples + f * channels_ + c;
            const int stride = channels_;
            {
                FlushDenormals flush;
                kWeight(
                    b_, a_, state, [s, stride](long i) { return unit(s[i * stride]); }, y, n);
            }
            for (long i = 0; i < n; ++i) sum += y[i] * y[i];
        }
        std::copy(state, state + 4, v);
        sums_[c] = sum;
    }
    fill_ += frames;
}

template <typename SampleA, typename SampleB>
void KWeightedSteps::addTogether(KWeightedSteps& a, const SampleA* as, KWeightedSteps& b,
                                 const SampleB* bs, long frames) {
    Pair pb[5], pa[5];
    for (int k = 0; k < 5; ++k) {
        pb[k] = Pair{a.b_[k], b.b_[k]};
        pa[k] = Pair{a.a_[k], b.a_[k]};
    }
    Pair y[kChunk];
    const int stride = a.channels_;
    for (int c = 0; c < stride; ++c) {
        if (a.weights_[c] == 0.0) continue;
        double* va = &a.history_[4 * static_cast<size_t>(c)];
        double* vb = &b.history_[4 * static_cast<size_t>(c)];
        Pair state[4];
        for (int k = 0; k < 4; ++k) state[k] = Pair{va[k], vb[k]};
        double sumA = a.sums_[c], sumB = b.sums_[c];
        for (long f = 0; f < frames; f += kChunk) {
            const long n = std::min(kChunk, frames - f);
            const SampleA* sa = as + f * stride + c;
            const SampleB* sb = bs + f * stride + c;
            {
                FlushDenormals flush;
                kWeight(
                    pb, pa, state,
                    [sa, sb, stride](long i) {
                        return Pair{unit(sa[i * stride]), unit(sb[i * stride])};
                    },
                    y, n);
            }
            for (long i = 0; i < n; ++i) {
                sumA += y[i][0] * y[i][0];
                sumB += y[i][1] * y[i][1];
            }
        }
        for (int k = 0; k < 4; ++k) {
            va[k] = state[k][0];
            vb[k] = state[k][1];
        }
        a.sums_[c] = sumA;
        b.sums_[c] = sumB;
    }
    a.fill_ += frames;
    b.fill_ += frames;
}

template void KWeightedSteps::add(const int16_t*, long);
template void KWeightedSteps::add(const float*, long);
template void KWeightedSteps::addTogether(KWeightedSteps&, const int16_t*, KWeightedSteps&,
                                          const int16_t*, long);
template void KWeightedSteps::addTogether(KWeightedSteps&, const float*, KWeightedSteps&,
                                          const int16_t*, long);

LoudnessMeter::LoudnessMeter(int channels, int rate, bool trace)
    : channels_(channels),
      rate_(rate),
      tracing_(trace),
      steps_(channels, rate),
      stepEnergies_(kStepsPerShortTerm, 0.0),
      // libebur128's blocks are whole 100 ms steps, (rate + 5) / 10 frames, and its windows
      // rate / 10: the same only at a rate of whole tens of hertz. At any other, it keeps them.
      ownBlocks_(rate % 10 == 0),
      windowBlocks_(trace ? kStepsPerShortTerm - kStepsPerBlock + 1 : 0, 0.0) {}

LoudnessMeter::~LoudnessMeter() {
    if (state_) ebur128_destroy(&state_);
}

// Made by the worker that first measures, libebur128's state lies in that thread's own heap; made
// beside the other stages' data, it ran up to 80 % slower, for it writes its filter's state at
// every sample.
void LoudnessMeter::start() {
    if (rate_ < kLowestRate || rate_ > kHighestRate)
        throw std::runtime_error("cannot measure loudness at " + std::to_string(rate_) + " Hz");
    if (ownBlocks_) return;
    state_ = ebur128_init(static_cast<unsigned>(channels_), static_cast<unsigned long>(rate_),
                          EBUR128_MODE_I | EBUR128_MODE_LRA);
    if (!state_)
        throw std::runtime_error("cannot measure loudness at " + std::to_string(rate_) + " Hz");
}

namespace {
int addToLibrary(ebur128_state* st, const int16_t* s, size_t frames) {
    return ebur128_add_frames_short(st, s, frames);
}
int addToLibrary(ebur128_state* st, const float* s, size_t frames) {
    return ebur128_add_frames_float(st, s, frames);
}
}  // namespace

// Every 100 ms: the step's energy, then the 400 ms block that ends with it and, every tenth step
// from the thirtieth on, the 3 s short-term value, each the mean of its steps.
void LoudnessMeter::takeStep(double energy) {
    stepEnergies_[nextStep_] = energy;
    nextStep_ = (nextStep_ + 1) % kStepsPerShortTerm;
    ++stepsTaken_;
    if (ownBlocks_ && stepsTaken_ >= static_cast<long>(kStepsPerBlock)) {
        double block = 0;
        for (size_t k = 1; k <= kStepsPerBlock; ++k)
            block += stepEnergies_[(nextStep_ + kStepsPerShortTerm - k) % kStepsPerShortTerm];
        block /= double(kStepsPerBlock);
        if (block >= kAbsoluteGate) blocks_.push_back(block);
    }
    const bool rangeValue = ownBlocks_ && stepsTaken_ >= static_cast<long>(kStepsPerShortTerm) &&
                            stepsTaken_ % static_cast<long>(kStepsPerRangeValue) == 0;
    if (!tracing_ && !rangeValue) return;
    double sum = 0;
    for (double e : stepEnergies_) sum += e;
    const double shortTerm = sum / double(kStepsPerShortTerm);
    if (rangeValue && shortTerm >= kAbsoluteGate) shortTerms_.push_back(shortTerm);
    if (tracing_) trace_.add(sum > 0 ? loudnessOf(shortTerm) : -HUGE_VAL);
    if (tracing_) traceSpeech();
}

void LoudnessMeter::traceSpeech() {
    // The block that ends with this step; the window keeps the blocks that lie wholly in 3 s.
    double block = 0;
    if (stepsTaken_ >= static_cast<long>(kStepsPerBlock)) {
        for (size_t k = 1; k <= kStepsPerBlock; ++k)
            block += stepEnergies_[(nextStep_ + kStepsPerShortTerm - k) % kStepsPerShortTerm];
        block /= double(kStepsPerBlock);
    }
    windowBlocks_[static_cast<size_t>(stepsTaken_) % windowBlocks_.size()] = block;
    if (block >= kAbsoluteGate) {
        gatedSum_ += block;
        ++gatedCount_;
    }
    const double gate =
        gatedCount_ > 0 ? std::max(kAbsoluteGate, kRelativeGate * gatedSum_ / gatedCount_) : 0;
    const long inWindow = std::min<long>(stepsTaken_ - static_cast<long>(kStepsPerBlock) + 1,
                                         static_cast<long>(windowBlocks_.size()));
    double speech = 0;
    long count = 0;
    for (long k = 0; k < inWindow; ++k) {
        const double b = windowBlocks_[static_cast<size_t>(stepsTaken_ - k) % windowBlocks_.size()];
        if (gatedCount_ > 0 && b >= gate) {
            speech += b;
            ++count;
        }
    }
    speechTrace_.add(count > 0 ? loudnessOf(speech / double(count)) : -HUGE_VAL);
}

template <typename Sample>
void LoudnessMeter::addFrames(const Sample* samples, long frames) {
    if (!state_ && !ownBlocks_) start();
    if (!ownBlocks_) addToLibrary(state_, samples, static_cast<size_t>(frames));
    for (long f = 0; f < frames;) {
        const long take = std::min(frames - f, steps_.room());
        steps_.add(samples + f * channels_, take);
        f += take;
        if (steps_.full()) takeStep(steps_.takeStep());
    }
}

void LoudnessMeter::add(const int16_t* samples, long frames) {
    addFrames(samples, frames);
    notePeak(samples, frames);
}

void LoudnessMeter::add(const float* samples, long frames) {
    addFrames(samples, frames);
    notePeak(samples, frames);
}

// The sample peak is a plain maximum; done apart from the filter, it vectorises.
void LoudnessMeter::notePeak(const int16_t* samples, long frames) {
    shortPeak_ = std::max(shortPeak_, peakOf(samples, frames * channels_));
}

void LoudnessMeter::notePeak(const float* samples, long frames) {
    float peak = floatPeak_;
    for (long i = 0; i < frames * channels_; ++i) peak = std::max(peak, std::fabs(samples[i]));
    floatPeak_ = peak;
}

template <typename Sample>
void LoudnessMeter::addTogether(LoudnessMeter& a, const Sample* as, long aFrames, LoudnessMeter& b,
                                const int16_t* bs, long bFrames) {
    if (a.ownBlocks_ && b.ownBlocks_ && a.channels_ == b.channels_) {
        a.notePeak(as, aFrames);
        b.notePeak(bs, bFrames);
        while (aFrames > 0 && bFrames > 0) {
            const long n = std::min({aFrames, bFrames, a.steps_.room(), b.steps_.room()});
            KWeightedSteps::addTogether(a.steps_, as, b.steps_, bs, n);
            as += n * a.channels_;
            bs += n * b.channels_;
            aFrames -= n;
            bFrames -= n;
            if (a.steps_.full()) a.takeStep(a.steps_.takeStep());
            if (b.steps_.full()) b.takeStep(b.steps_.takeStep());
        }
        a.addFrames(as, aFrames);
        b.addFrames(bs, bFrames);
        return;
    }
    a.add(as, aFrames);
    b.add(bs, bFrames);
}

template void LoudnessMeter::addTogether(LoudnessMeter&, const int16_t*, long, LoudnessMeter&,
                                         const int16_t*, long);
template void LoudnessMeter::addTogether(LoudnessMeter&, const float*, long, LoudnessMeter&,
                                         const int16_t*, long);

// As libebur128's ebur128_loudness_global and ebur128_loudness_range work them out of the same
// blocks and windows.
Loudness LoudnessMeter::result() {
    if (!state_) start();
    Loudness l{-HUGE_VAL, 0.0, -HUGE_VAL};
    if (!ownBlocks_) {
        ebur128_loudness_global(state_, &l.integratedLufs);
        ebur128_loudness_range(state_, &l.rangeLu);
    } else if (!blocks_.empty()) {
        double mean = 0;
        for (double z : blocks_) mean += z;
        const double gate = mean / double(blocks_.size()) * kRelativeGate;
        double gated = 0;
        size_t kept = 0;
        for (double z : blocks_)
            if (z >= gate) {
                gated += z;
                ++kept;
            }
        if (kept > 0) l.integratedLufs = loudnessOf(gated / double(kept));
    }
    std::vector<double> st = shortTerms_;
    if (!st.empty()) {
        std::sort(st.begin(), st.end());
        double power = 0;
        for (double z : st) power += z;
        const double gate = kRangeGate * (power / double(st.size()));
        const auto first = std::find_if(st.begin(), st.end(), [&](double z) { return z >= gate; });
        const size_t n = static_cast<size_t>(st.end() - first);
        if (n > 0) {
            const double high = first[static_cast<size_t>(double(n - 1) * 0.95 + 0.5)];
            const double low = first[static_cast<size_t>(double(n - 1) * 0.1 + 0.5)];
            l.rangeLu = loudnessOf(high) - loudnessOf(low);
        }
    }
    const double peak = std::max(double{floatPeak_}, shortPeak_ / kShortFullScale);
    l.samplePeakDbfs =
        peak > 0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
    return l;
}

CeilingMeter::CeilingMeter(int channels, double ceilingDbfs)
    : channels_(channels),
      ceiling_(static_cast<int>(std::floor(std::pow(10.0, ceilingDbfs / 20.0) * kShortFullScale))) {
}

void CeilingMeter::add(const int16_t* samples, long frames) {
    constexpr long kRun = 64;  // frames checked at once; most of speech is under the ceiling
    for (long start = 0; start < frames; start += kRun) {
        const long end = std::min(frames, start + kRun);
        const int16_t* p = samples + start * channels_;
        if (peakOf(p, (end - start) * channels_) <= ceiling_) {
            run_ = 0;
            continue;
        }
        for (long f = start; f < end; ++f) {
            int aboveHere = 0;
            for (int c = 0; c < channels_; ++c)
                aboveHere += std::abs(int{samples[f * channels_ + c]}) > ceiling_;
            above_ += aboveHere;
            run_ = aboveHere ? run_ + 1 : 0;
            longest_ = std::max(longest_, run_);
        }
    }
    samples_ += frames * channels_;
}

AboveCeiling CeilingMeter::result() const {
    return {samples_ == 0 ? 0.0 : double(above_) / double(samples_),
            1000.0 * double(longest_) / kClientRate};
}

void LevelTrace::add(const int16_t* samples, long frames) {
    for (long f = 0; f < frames;) {
        const long take = std::min<long>(frames - f, kWindowFrames - windowFill_);
        const int16_t* p = samples + f * channels_;
        windowPeak_ = std::max(windowPeak_, peakOf(p, take * channels_));
        windowFill_ += static_cast<int>(take);
        f += take;
        if (windowFill_ == kWindowFrames) finish();
    }
}

void LevelTrace::finish() {
    if (windowFill_ > 0) addWindow(static_cast<int16_t>(std::min<int>(windowPeak_, INT16_MAX)));
    windowFill_ = 0;
    windowPeak_ = 0;
}

void LevelTrace::addWindow(int16_t peak) {
    if (!buckets_.empty() && windowsInLast_ < windowsPerBucket_) {
        Bucket& b = buckets_.back();
        b.low = std::min(b.low, peak);
        b.high = std::max(b.high, peak);
        ++windowsInLast_;
        return;
    }
    if (static_cast<int>(buckets_.size()) == kMaxBuckets) {
        for (int i = 0; i < kMaxBuckets / 2; ++i)
            buckets_[i] = {std::min(buckets_[2 * i].low, buckets_[2 * i + 1].low),
                           std::max(buckets_[2 * i].high, buckets_[2 * i + 1].high)};
        buckets_.resize(kMaxBuckets / 2);
        windowsPerBucket_ *= 2;
        // The last bucket is now whole; the new window starts the next one.
    }
    buckets_.push_back({peak, peak});
    windowsInLast_ = 1;
}
