// Measuring, a stretch at a time: loudness (libebur128), time above a ceiling, and level and
// loudness traces for the plot that stay the same size however long the recording. Full scale
// is 32768 for 16-bit samples and 1.0 for float ones, as libebur128 and libsndfile scale them.
#pragma once

#include "audio_format.h"

#include <cstdint>
#include <vector>

#include <ebur128.h>

double dbfs(double amplitude);  // 16-bit units; -inf for 0

struct Loudness {
    double integratedLufs;  // -inf for silence
    double rangeLu;
    double samplePeakDbfs;  // -inf for silence
};

// The EBU short-term loudness (3 s), taken every 100 ms and kept as the highest of each bucket
// of such values; when the buckets are full, neighbours are merged and each covers twice the
// time. The resolution so follows the length: 0.1 s times a power of two.
class LoudnessTrace {
public:
    static constexpr int kMaxBuckets = 2048;
    static constexpr double kStepSeconds = 0.1;

    void add(double shortTermLufs);  // the next 100 ms; -inf for silence
    void coarsen(long stepsPerBucket);  // to a coarser resolution that a longer trace has

    const std::vector<double>& buckets() const { return buckets_; }
    long stepsPerBucket() const { return stepsPerBucket_; }
    double bucketSeconds() const { return double(stepsPerBucket_) * kStepSeconds; }

private:
    void mergePairs();

    std::vector<double> buckets_;
    long stepsPerBucket_ = 1;
    long stepsInLast_ = 0;
};

// libebur128 K-weights the audio and gives the energy of each 100 ms step; from those steps this
// meter keeps running sums and works out what libebur128 would from its 400 ms gating blocks and
// 3 s short-term windows, as libebur128 does (EBU R 128, Tech 3341 and 3342), without summing each
// sample again for every block and window it lies in.
class LoudnessMeter {
public:
    // The rates libebur128 measures.
    static constexpr long kLowestRate = 16, kHighestRate = 2'822'400;

    // `trace` also takes the short-term loudness every 100 ms.
    LoudnessMeter(int channels, int rate, bool trace);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    void add(const int16_t* samples, long frames);
    void add(const float* samples, long frames);
    Loudness result();
    LoudnessTrace& trace() { return trace_; }

private:
    void start();
    template <typename Sample>
    void addFrames(const Sample* samples, long frames);
    void takeStep();

    ebur128_state* state_ = nullptr;
    int channels_, rate_;
    bool tracing_;
    int shortPeak_ = 0;
    float floatPeak_ = 0;
    long stepFrames_, stepFill_ = 0;
    long steps_ = 0;
    std::vector<double> stepEnergies_;  // the last 30 steps of 100 ms: 3 s
    size_t nextStep_ = 0;
    std::vector<double> blocks_;      // 400 ms every 100 ms, those above the absolute gate
    std::vector<double> shortTerms_;  // 3 s every second, those above the absolute gate
    bool ownBlocks_;                  // else libebur128 keeps its own
    LoudnessTrace trace_;
};

struct AboveCeiling {
    double share;      // of all samples, 0 to 1
    double longestMs;  // the longest run of consecutive frames with a sample above the ceiling
};

// A sample is above the ceiling only when it is louder than it, on the scale of the peaks.
class CeilingMeter {
public:
    CeilingMeter(int channels, double ceilingDbfs);
    void add(const int16_t* samples, long frames);
    AboveCeiling result() const;

private:
    int channels_;
    int ceiling_;  // the highest magnitude still at or under the ceiling
    long samples_ = 0, above_ = 0, run_ = 0, longest_ = 0;
};

// Peak magnitudes of 10 ms windows, kept as the lowest and highest of each bucket of windows; when
// the buckets are full, neighbours are merged and each bucket covers twice the time.
class LevelTrace {
public:
    static constexpr int kWindowFrames = 480;
    static constexpr int kMaxBuckets = 4096;
    struct Bucket {
        int16_t low, high;
    };

    explicit LevelTrace(int channels) : channels_(channels) {}
    void add(const int16_t* samples, long frames);
    void finish();  // takes in the last, shorter window

    const std::vector<Bucket>& buckets() const { return buckets_; }
    double bucketSeconds() const { return double(windowsPerBucket_) * kWindowFrames / kClientRate; }

private:
    void addWindow(int16_t peak);

    int channels_;
    std::vector<Bucket> buckets_;
    long windowsPerBucket_ = 1;
    long windowsInLast_ = 0;  // windows already in the last bucket
    int windowFill_ = 0;      // frames in the window under way
    int windowPeak_ = 0;
};
