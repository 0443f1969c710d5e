#include "source.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr long kSourceStretch = 8192;  // frames read from the file at once when resampling
constexpr size_t kCountChunk = size_t{1} << 20;

// Converts to the client's 16 bits, rounding half away from zero as std::round does; returns how
// many samples lay beyond full scale. Worked on twice the sample, which float holds exactly, so
// that the rounding is integer arithmetic and the loop vectorises (the same samples as rounding
// in double, checked on every float).
long toShorts(const float* in, int16_t* out, size_t n) {
    long clipped = 0;
    // Counted in lanes as wide as the samples', a chunk at a time so that the count never wraps.
    for (size_t chunk = 0; chunk < n; chunk += kCountChunk) {
        const size_t end = std::min(n, chunk + kCountChunk);
        int inChunk = 0;
        for (size_t i = chunk; i < end; ++i) {
            const float twice = in[i] * 65536.0f;
            inChunk += (twice >= 65535.0f) | (twice < -65537.0f);
            const int t = static_cast<int>(std::min(std::max(twice, -65536.0f), 65534.0f));
            out[i] = static_cast<int16_t>((t + (1 | (t >> 31))) / 2);
        }
        clipped += inChunk;
    }
    return clipped;
}

// Exact: libsndfile scales 16-bit samples to float by the same power of two.
void toFloats(const int16_t* in, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(in[i]) * static_cast<float>(1.0 / kShortFullScale);
}

// What is not a number becomes one sample of silence before the resampler can smear it.
long silenceNonFinite(float* samples, size_t n) {
    long bad = 0;
    for (size_t chunk = 0; chunk < n; chunk += kCountChunk) {
        const size_t end = std::min(n, chunk + kCountChunk);
        int inChunk = 0;
        for (size_t i = chunk; i < end; ++i) {
            const bool finite = std::fabs(samples[i]) <= FLT_MAX;  // false for NaN too
            inChunk += !finite;
            samples[i] = finite ? samples[i] : 0.0f;
        }
        bad += inChunk;
    }
    return bad;
}

long bytesPerSample(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// libsndfile trims a WAV or AIFF file's frame count to what the file holds, and notes in its log
// what the header claimed ("data : 960000 (should be 9556)"); that claim, in frames.
long claimedFrames(SNDFILE* file, const SF_INFO& info) {
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    const long frameBytes = bytesPerSample(info.format) * info.channels;
    for (const char* line = log; line && *line; line = std::strchr(line, '\n')) {
        while (*line == '\n' || *line == ' ') ++line;
        long long claimed = 0, held = 0;
        const bool wav = std::strncmp(line, "data : ", 7) == 0;
        const bool aiff = std::strncmp(line, "SSND : ", 7) == 0;  // counts 8 bytes of its own
        if ((wav || aiff) && frameBytes > 0 &&
            std::sscanf(line + 7, "%lld (should be %lld)", &claimed, &held) == 2 && claimed > held)
            return std::max(static_cast<long>(info.frames),
                            static_cast<long>((claimed - (aiff ? 8 : 0)) / frameBytes));
    }
    return static_cast<long>(info.frames);
}

}  // namespace

Source::Source(const std::string& path) : path_(path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error("'" + path + "' does not exist");
    if (fs::is_directory(path, ec)) throw std::runtime_error("'" + path + "' is a folder");
    // Never opened: a pipe without a writer would hold the run up for ever, a device never ends.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::is_regular_file(status)) {
        const char* kind = fs::is_fifo(status)     ? "a named pipe"
                           : fs::is_socket(status) ? "a socket"
                           : fs::is_character_file(status) || fs::is_block_file(status)
                               ? "a device"
                               : "not a regular file";
        throw std::runtime_error("'" + path + "' is " + kind +
                                 "; only recordings in regular files are read");
    }

    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) throw std::runtime_error("cannot read '" + path + "': " + sf_strerror(nullptr));
    channels_ = info.channels;
    sourceRate_ = info.samplerate;
    if (info.channels != 1 && info.channels != 2) {
        sf_close(file_);
        throw std::runtime_error("'" + path + "' has " + std::to_string(info.channels) +
                                 " channels; the client plays mono and stereo voices only");
    }
    if (info.frames <= 0 || info.samplerate <= 0) {
        sf_close(file_);
        throw std::runtime_error("'" + path + "' holds no audio");
    }
    sourceFrames_ = claimedFrames(file_, info);
    shorts_ = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    if (sourceRate_ != kClientRate) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        resampler_ = soxr_create(sourceRate_, kClientRate, static_cast<unsigned>(channels_), &error,
                                 &io, &quality, nullptr);
        if (!resampler_) {
            sf_close(file_);
            throw std::runtime_error("cannot resample '" + path + "': " + error);
        }
        in_.resize(static_cast<size_t>(kSourceStretch) * channels_);
        if (shorts_) inShorts_.resize(in_.size());
    }
}

Source::~Source() {
    if (resampler_) soxr_delete(resampler_);
    sf_close(file_);
}

long Source::expectedFrames() const {
    return static_cast<long>(std::ceil(double(sourceFrames_) * kClientRate / sourceRate_));
}

double Source::missingSeconds() const {
    return double(std::max(0L, sourceFrames_ - framesRead_)) / sourceRate_;
}

// The next frames for the resampler, as float in `in_`; appended to `decoded` as read.
long Source::readSource(long frames, Decoded& decoded) {
    const size_t at = static_cast<size_t>(decoded.frames) * channels_;
    const size_t most = at + static_cast<size_t>(frames) * channels_;
    long got = 0;
    if (shorts_) {
        got = static_cast<long>(sf_readf_short(file_, inShorts_.data(), frames));
        const size_t n = static_cast<size_t>(got) * channels_;
        toFloats(inShorts_.data(), in_.data(), n);
        if (decoded.shorts.size() < most) decoded.shorts.resize(most);
        std::copy(inShorts_.begin(), inShorts_.begin() + n, decoded.shorts.begin() + at);
    } else {
        got = static_cast<long>(sf_readf_float(file_, in_.data(), frames));
        const size_t n = static_cast<size_t>(got) * channels_;
        nonFinite_ += silenceNonFinite(in_.data(), n);
        if (decoded.floats.size() < most) decoded.floats.resize(most);
        std::copy(in_.begin(), in_.begin() + n, decoded.floats.begin() + at);
    }
    decoded.frames += got;
    framesRead_ += got;
    return got;
}

long Source::read(int16_t* out, long frames, Decoded& decoded) {
    decoded.frames = 0;
    const size_t samples = static_cast<size_t>(frames) * channels_;
    if (!resampler_ && shorts_) {
        const long got = static_cast<long>(sf_readf_short(file_, out, frames));
        framesRead_ += got;
        return got;
    }
    if (!resampler_) {
        if (decoded.floats.size() < samples) decoded.floats.resize(samples);
        const long got = static_cast<long>(sf_readf_float(file_, decoded.floats.data(), frames));
        const size_t n = static_cast<size_t>(got) * channels_;
        nonFinite_ += silenceNonFinite(decoded.floats.data(), n);
        clipped_ += toShorts(decoded.floats.data(), out, n);
        decoded.frames = got;
        framesRead_ += got;
        return got;
    }
    if (out_.size() < samples) out_.resize(samples);
    long have = 0;
    while (have < frames) {
        if (inPos_ == inFrames_ && !sourceOver_) {
            inFrames_ = readSource(kSourceStretch, decoded);
            inPos_ = 0;
            sourceOver_ = inFrames_ == 0;
        }
        size_t used = 0, made = 0;
        const float* in = sourceOver_ ? nullptr : in_.data() + inPos_ * channels_;
        const size_t available = sourceOver_ ? 0 : static_cast<size_t>(inFrames_ - inPos_);
        if (soxr_error_t error =
                soxr_process(resampler_, in, available, &used, out_.data() + have * channels_,
                             static_cast<size_t>(frames - have), &made))
            throw std::runtime_error("cannot resample '" + path_ + "': " + error);
        inPos_ += static_cast<long>(used);
        have += static_cast<long>(made);
        if (sourceOver_ && made == 0) break;
    }
    clipped_ += toShorts(out_.data(), out, static_cast<size_t>(have) * channels_);
    return have;
}
