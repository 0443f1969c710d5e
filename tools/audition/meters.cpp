#include "meters.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

double dbfs(double amplitude) {
    return amplitude > 0 ? 20.0 * std::log10(amplitude / 32767.0)
                         : -std::numeric_limits<double>::infinity();
}

LoudnessMeter::LoudnessMeter(int channels) : channels_(channels) {}

LoudnessMeter::~LoudnessMeter() {
    if (state_) ebur128_destroy(&state_);
}

// libebur128 writes its filter state at every sample. Made by the worker that first measures, it
// lies in that thread's own heap; made beside the other stages' data, it ran up to 80 % slower,
// depending on where the heap put it.
void LoudnessMeter::start() {
    state_ = ebur128_init(static_cast<unsigned>(channels_), 48000,
                          EBUR128_MODE_I | EBUR128_MODE_LRA);
    if (!state_) throw std::runtime_error("cannot measure loudness");
}

void LoudnessMeter::add(const int16_t* samples, long frames) {
    if (!state_) start();
    ebur128_add_frames_short(state_, samples, static_cast<size_t>(frames));
    // The sample peak is a plain maximum; done here it vectorises, inside libebur128 it does not.
    int peak = peak_;
    for (long i = 0; i < frames * channels_; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
    peak_ = peak;
}

Loudness LoudnessMeter::result() {
    if (!state_) start();
    Loudness l{};
    ebur128_loudness_global(state_, &l.integratedLufs);
    ebur128_loudness_range(state_, &l.rangeLu);
    // libebur128 scales 16-bit samples by 1/32768.
    l.samplePeakDbfs = peak_ > 0 ? 20.0 * std::log10(peak_ / 32768.0)
                                 : -std::numeric_limits<double>::infinity();
    return l;
}

CeilingMeter::CeilingMeter(int channels, double ceilingDbfs)
    : channels_(channels),
      ceiling_(static_cast<int>(std::floor(std::pow(10.0, ceilingDbfs / 20.0) * 32767.0))) {}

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
            1000.0 * double(longest_) / 48000.0};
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
    if (windowFill_ > 0) addWindow(static_cast<int16_t>(std::min(windowPeak_, 32767)));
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
