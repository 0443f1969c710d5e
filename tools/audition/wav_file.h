// 16-bit 48 kHz WAV files, written and read back a stretch at a time. A WAV file's sizes are
// 32 bits: an output that will hold more than about 4 GiB of samples is written as RF64, the WAV
// form with 64-bit sizes, which libsndfile, sox and ffmpeg read.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

// The most bytes of samples a plain WAV file holds here. CALMCREST_AUDITION_WAV_BYTES sets a
// lower one, so that a test can show what happens beyond it without writing 4 GiB.
long long wavDataLimit();

class WavWriter {
public:
    // As RF64 when `expectedFrames` will not fit a WAV file. Throws std::runtime_error.
    WavWriter(const std::string& path, int channels, long expectedFrames);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    void write(const int16_t* samples, long frames);  // throws std::runtime_error
    void close();                                     // throws when the file is not whole

private:
    std::string path_;
    SNDFILE* file_;
    long long room_;  // bytes of samples the file's form may still take
    int channels_;
};

class WavReader {
public:
    explicit WavReader(const std::string& path);  // throws std::runtime_error
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    int channels() const { return channels_; }
    long frames() const { return frames_; }
    long read(int16_t* samples, long frames);
    void seek(long frame);  // throws std::runtime_error

private:
    std::string path_;
    SNDFILE* file_;
    int channels_ = 1;
    long frames_ = 0;
};
