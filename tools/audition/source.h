// Reading and resampling: one recording as the client would hand it to the plug-in, 48 kHz 16-bit
// interleaved, a stretch at a time, whatever its format, rate or sample type.
#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr int kClientRate = 48000;  // the client decodes voices at 48 kHz

class Source {
public:
    // Throws std::runtime_error with a one-line reason when the file cannot be used.
    explicit Source(const std::string& path);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    int channels() const { return channels_; }
    int sourceRate() const { return sourceRate_; }
    long expectedFrames() const;  // at 48 kHz, as the header promises

    // Fills up to `frames` frames; returns how many, 0 once the recording is over.
    long read(int16_t* out, long frames);

    // Samples that were NaN or infinite, each replaced by one sample of silence.
    long nonFinite() const { return nonFinite_; }

private:
    long readSource(float* out, long frames);

    std::string path_;
    SNDFILE* file_ = nullptr;
    soxr_t resampler_ = nullptr;
    int channels_ = 1;
    int sourceRate_ = 0;
    long sourceFrames_ = 0;
    long nonFinite_ = 0;
    std::vector<float> in_, out_;
    long inFrames_ = 0, inPos_ = 0;
    bool sourceOver_ = false;
};
