// Reading and resampling: one recording as the client would hand it to the plug-in, 48 kHz 16-bit
// interleaved, a stretch at a time, whatever its format, rate or sample type; and the same stretch
// as the file decodes it, at its own rate and scale, for measuring the recording as it is.
#pragma once

#include "audio_format.h"

#include <sndfile.h>
#include <soxr.h>

#include <cstdint>
#include <string>
#include <vector>

// What the file held for one stretch, before the client's conversion: 16-bit files as 16 bits,
// every other format as float (1.0 is full scale).
struct Decoded {
    std::vector<int16_t> shorts;
    std::vector<float> floats;
    long frames = 0;
};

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
    bool decodesShorts() const { return shorts_; }
    // A 16-bit 48 kHz file is handed over as it is decoded: `read` leaves `decoded` empty.
    bool decodedIsOutput() const { return shorts_ && !resampler_; }

    // Fills up to `frames` frames; returns how many, 0 once the recording is over. `decoded`
    // receives the file's frames that went into them.
    long read(int16_t* out, long frames, Decoded& decoded);

    // Samples that were NaN or infinite, each replaced by one sample of silence.
    long nonFinite() const { return nonFinite_; }
    // Samples beyond 16-bit full scale, held there by the conversion.
    long clipped() const { return clipped_; }
    // Once read to the end: seconds of audio the header promised beyond where the file ends.
    double missingSeconds() const;

private:
    long readSource(long frames, Decoded& decoded);

    std::string path_;
    SNDFILE* file_ = nullptr;
    soxr_t resampler_ = nullptr;
    bool shorts_ = false;
    int channels_ = 1;
    int sourceRate_ = 0;
    long sourceFrames_ = 0;  // as the header promises
    long framesRead_ = 0;
    long nonFinite_ = 0, clipped_ = 0;
    std::vector<float> in_, out_;
    std::vector<int16_t> inShorts_;
    long inFrames_ = 0, inPos_ = 0;
    bool sourceOver_ = false;
};
