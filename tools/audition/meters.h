// Measuring, a stretch at a time: loudness (libebur128), time above a ceiling, and level and
// loudness traces for the plot that stay the same size however long the recording. Full scale
// is 32768 for 16-bit samples and 1.0 for float ones, as libebur128 and libsndfile scale them.
#pragma once

#include "audio_format.h"

#include <cstdint>
#include <vector>

#include <ebur128.h>

double dbfs(double amplitude);                   // 16-bit units; -inf for 0
int peakOf(const int16_t* samples, long count);  // the largest magnitude, 0 to 32768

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

    void add(double shortTermLufs);     // the next 100 ms; -inf for silence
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

// The K-weighting filter and the energy of each 100 ms step, computed as libebur128 computes them
// (the same coefficients from the rate, one fourth-order direct form II in double precision, the
// same operations in the same order, denormal results flushed while filtering), so that the
// steps' energies are libebur128's to the bit. Two of them can filter together: each sample's
// recurrence waits on the one before, and a second, independent lane fills that wait.
class KWeightedSteps {
public:
    KWeightedSteps(int channels, int rate);
    long room() const { return stepFrames_ - fill_; }  // frames left in the step under way
    bool full() const { return fill_ == stepFrames_; }
    double takeStep();  // the full step's energy, as ebur128_loudness_window's; starts the next

    // At most room() frames; interleaved channels, 16-bit (full scale 32768) or float samples.
    template <typename Sample>
    void add(const Sample* samples, long frames);
    // The same frames' count of both, within both rooms and at the same channel count.
    template <typename SampleA, typename SampleB>
    static void addTogether(KWeightedSteps& a, const SampleA* as, KWeightedSteps& b,
                            const SampleB* bs, long frames);

private:
    int channels_;
    long stepFrames_, fill_ = 0;
    double b_[5], a_[5];           // a_[0] is 1
    std::vector<double> history_;  // per channel, the filter's last four inner values
    std::vector<double> sums_;     // per channel, the step's sum of squares so far
    std::vector<double> weights_;  // per channel, as libebur128's default channel map; 0 unused
};

// From the 100 ms steps' energies this meter keeps running sums and works out what libebur128
// would from its 400 ms gating blocks and 3 s short-term windows, as libebur128 does (EBU R 128,
// Tech 3341 and 3342), without summing each sample again for every block and window it lies in.
// At a rate that is not whole tens of hertz libebur128's blocks and windows differ in length
// and it measures all by itself.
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
    // The same as a.add(as, aFrames) and b.add(bs, bFrames), in about the time of one.
    template <typename Sample>
    static void addTogether(LoudnessMeter& a, const Sample* as, long aFrames, LoudnessMeter& b,
                            const int16_t* bs, long bFrames);
    Loudness result();
    LoudnessTrace& trace() { return trace_; }
    // The loudness of speech alone over the same 3 s, every 100 ms: the mean of those 400 ms
    // blocks in the window that are above the absolute gate and not 10 LU below the speaker's
    // level so far (the mean of every such block until then, R128's relative gate as it runs);
    // -inf where the window holds none, so that a pause is a gap rather than a dip.
    LoudnessTrace& speechTrace() { return speechTrace_; }

private:
    void start();
    template <typename Sample>
    void addFrames(const Sample* samples, long frames);
    void notePeak(const int16_t* samples, long frames);
    void notePeak(const float* samples, long frames);
    void takeStep(double energy);
    void traceSpeech();

    ebur128_state* state_ = nullptr;  // only when libebur128 measures by itself
    int channels_, rate_;
    bool tracing_;
    int shortPeak_ = 0;
    float floatPeak_ = 0;
    KWeightedSteps steps_;
    long stepsTaken_ = 0;
    std::vector<double> stepEnergies_;  // the last 30 steps of 100 ms: 3 s
    size_t nextStep_ = 0;
    std::vector<double> blocks_;      // 400 ms every 100 ms, those above the absolute gate
    std::vector<double> shortTerms_;  // 3 s every second, those above the absolute gate
    bool ownBlocks_;                  // else libebur128 keeps its own
    LoudnessTrace trace_;
    std::vector<double> windowBlocks_;  // the 400 ms blocks ending in each step of the last 3 s
    double gatedSum_ = 0;               // of every block above the absolute gate so far
    long gatedCount_ = 0;
    LoudnessTrace speechTrace_;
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
