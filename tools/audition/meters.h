// Measuring, a stretch at a time: loudness (libebur128), time above a ceiling, and a level trace
// for the plot that stays the same size however long the recording.
#pragma once

#include <cstdint>
#include <vector>

#include <ebur128.h>

double dbfs(double amplitude);  // 0 dBFS is 32767; -inf for 0

struct Loudness {
    double integratedLufs;  // -inf for silence
    double rangeLu;
    double samplePeakDbfs;  // -inf for silence
};

class LoudnessMeter {
public:
    explicit LoudnessMeter(int channels);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    void add(const int16_t* samples, long frames);
    Loudness result();

private:
    void start();

    ebur128_state* state_ = nullptr;
    int channels_;
    int peak_ = 0;
};

struct AboveCeiling {
    double share;      // of all samples, 0 to 1
    double longestMs;  // the longest run of consecutive frames with a sample above the ceiling
};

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
    double bucketSeconds() const { return double(windowsPerBucket_) * kWindowFrames / 48000.0; }

private:
    void addWindow(int16_t peak);

    int channels_;
    std::vector<Bucket> buckets_;
    long windowsPerBucket_ = 1;
    long windowsInLast_ = 0;  // windows already in the last bucket
    int windowFill_ = 0;      // frames in the window under way
    int windowPeak_ = 0;
};
