#include "wav_file.h"

#include "interruption.h"
#include "source.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

long long wavDataLimit() {
    // The RIFF size counts the form's 4 bytes, the format chunk and the data chunk's header too.
    constexpr long long kWav = 0xFFFFFFFFLL - 4 - 8 - 16 - 8;
    const char* set = std::getenv("CALMCREST_AUDITION_WAV_BYTES");
    const long long lower = set ? std::atoll(set) : 0;
    return lower > 0 && lower < kWav ? lower : kWav;
}

WavWriter::WavWriter(const std::string& path, int channels, long expectedFrames)
    : path_(path), channels_(channels) {
    const long long bytes = static_cast<long long>(expectedFrames) * channels * 2;
    const bool rf64 = bytes > wavDataLimit();
    room_ = rf64 ? std::numeric_limits<long long>::max() : wavDataLimit();
    SF_INFO info{};
    info.samplerate = kClientRate;
    info.channels = channels;
    info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    // The name is kept as temporary already; it must not appear after an interruption's removal.
    // The run made the file, empty: opened without truncating it, for ext4 flushes a file that
    // was truncated to nothing as it is closed (auto_da_alloc), and the run would wait for it.
    interruption::atomically([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        file_ = fd < 0 ? nullptr : sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (fd >= 0 && !file_) ::close(fd);
    });
    if (!file_) throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(nullptr));
}

WavWriter::~WavWriter() {
    if (file_) sf_close(file_);
}

void WavWriter::write(const int16_t* samples, long frames) {
    // Past what its form holds, a WAV file's sizes would wrap and it would read short: a file that
    // outgrows what it was expected to hold fails rather than be wrong.
    const long long bytes = static_cast<long long>(frames) * channels_ * 2;
    if (bytes > room_)
        throw std::runtime_error("cannot write '" + path_ +
                                 "': it grew beyond what a WAV file holds (" +
                                 std::to_string(wavDataLimit()) + " bytes of samples)");
    room_ -= bytes;
    if (sf_writef_short(file_, samples, frames) != frames)
        throw std::runtime_error("cannot write '" + path_ + "': " + sf_strerror(file_));
}

void WavWriter::close() {
    SNDFILE* f = file_;
    file_ = nullptr;
    if (f && sf_close(f) != 0) throw std::runtime_error("cannot finish '" + path_ + "'");
}

WavReader::WavReader(const std::string& path) : path_(path) {
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_)
        throw std::runtime_error("cannot read back '" + path + "': " + sf_strerror(nullptr));
    channels_ = info.channels;
    frames_ = static_cast<long>(info.frames);
}

WavReader::~WavReader() { sf_close(file_); }

long WavReader::read(int16_t* samples, long frames) {
    return static_cast<long>(sf_readf_short(file_, samples, frames));
}

void WavReader::seek(long frame) {
    if (sf_seek(file_, frame, SEEK_SET) != frame)
        throw std::runtime_error("cannot read back '" + path_ +
                                 "': it ends before its header says");
}
