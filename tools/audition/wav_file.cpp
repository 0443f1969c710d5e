#include "wav_file.h"

#include "interruption.h"
#include "source.h"

#include <stdexcept>

WavWriter::WavWriter(const std::string& path, int channels) : path_(path) {
    SF_INFO info{};
    info.samplerate = kClientRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // The name is kept as temporary already; it must not appear after an interruption's removal.
    interruption::atomically([&] { file_ = sf_open(path.c_str(), SFM_WRITE, &info); });
    if (!file_) throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(nullptr));
}

WavWriter::~WavWriter() {
    if (file_) sf_close(file_);
}

void WavWriter::write(const int16_t* samples, long frames) {
    if (sf_writef_short(file_, samples, frames) != frames)
        throw std::runtime_error("cannot write '" + path_ + "': " + sf_strerror(file_));
}

void WavWriter::close() {
    SNDFILE* f = file_;
    file_ = nullptr;
    if (f && sf_close(f) != 0) throw std::runtime_error("cannot finish '" + path_ + "'");
}

WavReader::WavReader(const std::string& path) {
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) throw std::runtime_error("cannot read back '" + path + "': " + sf_strerror(nullptr));
    channels_ = info.channels;
    frames_ = static_cast<long>(info.frames);
}

WavReader::~WavReader() { sf_close(file_); }

long WavReader::read(int16_t* samples, long frames) {
    return static_cast<long>(sf_readf_short(file_, samples, frames));
}
