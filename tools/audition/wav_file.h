// 16-bit 48 kHz WAV files, written and read back a stretch at a time.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

class WavWriter {
public:
    WavWriter(const std::string& path, int channels);  // throws std::runtime_error
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    void write(const int16_t* samples, long frames);  // throws std::runtime_error
    void close();                                     // throws when the file is not whole

private:
    std::string path_;
    SNDFILE* file_;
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
