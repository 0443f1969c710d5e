#include "meters.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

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

}  // namespace

LoudnessMeter::LoudnessMeter(int channels, int rate, bool trace)
    : channels_(channels), rate_(rate), tracing_(trace),
      // As libebur128 counts a window of 100 ms.
      stepFrames_(std::max(1L, 100L * rate / 1000)), stepEnergies_(kStepsPerShortTerm, 0.0),
      // libebur128's blocks are whole 100 ms steps, (rate + 5) / 10 frames, and its windows
      // rate / 10: the same only at a rate of whole tens of hertz. At any other, it keeps them.
      ownBlocks_(rate % 10 == 0) {}

LoudnessMeter::~LoudnessMeter() {
    if (state_) ebur128_destroy(&state_);
}

// libebur128 writes its filter state at every sample. Made by the worker that first measures, it
// lies in that thread's own heap; made beside the other stages' data, it ran up to 80 % slower,
// depending on where the heap put it. Asked for short-term loudness alone, it only filters, into
// a buffer of 3 s (the momentary mode's 400 ms is too short for its first block at 16 Hz).
void LoudnessMeter::start() {
    state_ = ebur128_init(static_cast<unsigned>(channels_), static_cast<unsigned long>(rate_),
                          ownBlocks_ ? EBUR128_MODE_S : EBUR128_MODE_I | EBUR128_MODE_LRA);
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

// Every 100 ms: the step's energy from libebur128, then the 400 ms block that ends with it and,
// every tenth step from the thirtieth on, the 3 s short-term value, each the mean of its steps.
void LoudnessMeter::takeStep() {
    double lufs = -HUGE_VAL;
    ebur128_loudness_window(state_, 100, &lufs);
    stepEnergies_[nextStep_] = std::isfinite(lufs) ? std::pow(10.0, (lufs + 0.691) / 10.0) : 0.0;
    nextStep_ = (nextStep_ + 1) % kStepsPerShortTerm;
    ++steps_;
    if (ownBlocks_ && steps_ >= static_cast<long>(kStepsPerBlock)) {
        double block = 0;
        for (size_t k = 1; k <= kStepsPerBlock; ++k)
            block += stepEnergies_[(nextStep_ + kStepsPerShortTerm - k) % kStepsPerShortTerm];
        block /= double(kStepsPerBlock);
        if (block >= kAbsoluteGate) blocks_.push_back(block);
    }
    const bool rangeValue = ownBlocks_ && steps_ >= static_cast<long>(kStepsPerShortTerm) &&
                            steps_ % static_cast<long>(kStepsPerRangeValue) == 0;
    if (!tracing_ && !rangeValue) return;
    double sum = 0;
    for (double e : stepEnergies_) sum += e;
    const double shortTerm = sum / double(kStepsPerShortTerm);
    if (rangeValue && shortTerm >= kAbsoluteGate) shortTerms_.push_back(shortTerm);
    if (tracing_) trace_.add(sum > 0 ? loudnessOf(shortTerm) : -HUGE_VAL);
}

template <typename Sample>
void LoudnessMeter::addFrames(const Sample* samples, long frames) {
    if (!state_) start();
    for (long f = 0; f < frames;) {
        const long take = std::min(frames - f, stepFrames_ - stepFill_);
        addToLibrary(state_, samples + f * channels_, static_cast<size_t>(take));
        f += take;
        stepFill_ += take;
        if (stepFill_ == stepFrames_) {
            takeStep();
            stepFill_ = 0;
        }
    }
}

void LoudnessMeter::add(const int16_t* samples, long frames) {
    addFrames(samples, frames);
    // The sample peak is a plain maximum; done here it vectorises, inside libebur128 it does not.
    int peak = shortPeak_;
    for (long i = 0; i < frames * channels_; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
    shortPeak_ = peak;
}

void LoudnessMeter::add(const float* samples, long frames) {
    addFrames(samples, frames);
    float peak = floatPeak_;
    for (long i = 0; i < frames * channels_; ++i) peak = std::max(peak, std::fabs(samples[i]));
    floatPeak_ = peak;
}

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
      ceiling_(static_cast<int>(std::floor(std::pow(10.0, ceilingDbfs / 20.0) * kShortFullScale))) {}

void CeilingMeter::add(const int16_t* samples, long frames) {
    constexpr long kRun = 64;  // frames checked at once; most of speech is under the ceiling
    for (long start = 0; start < frames; start += kRun) {
        const long end = std::min(frames, start + kRun);
        const int16_t* p = samples + start * channels_;
        int loudest = 0;
        for (long i = 0; i < (end - start) * channels_; ++i)
            loudest = std::max(loudest, std::abs(int{p[i]}));
        if (loudest <= ceiling_) {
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
        int peak = windowPeak_;
        for (long i = 0; i < take * channels_; ++i) peak = std::max(peak, std::abs(int{p[i]}));
        windowPeak_ = peak;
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
