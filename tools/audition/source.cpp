#include "source.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr long kSourceStretch = 8192;  // frames read from the file at once when resampling

// Rounds half away from zero, as std::round, but in a form the compiler vectorises; in double,
// adding the half is exact for every float in range.
int16_t toSample(float x) {
    const double scaled = std::clamp(double{x} * 32768.0, -32768.0, 32767.0);
    return static_cast<int16_t>(scaled + (scaled < 0 ? -0.5 : 0.5));
}

}  // namespace

Source::Source(const std::string& path) : path_(path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error("'" + path + "' does not exist");
    if (fs::is_directory(path, ec)) throw std::runtime_error("'" + path + "' is a folder");

    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) throw std::runtime_error("cannot read '" + path + "': " + sf_strerror(nullptr));
    channels_ = info.channels;
    sourceRate_ = info.samplerate;
    sourceFrames_ = static_cast<long>(info.frames);
    if (info.channels != 1 && info.channels != 2) {
        sf_close(file_);
        throw std::runtime_error("'" + path + "' has " + std::to_string(info.channels) +
                                 " channels; the client plays mono and stereo voices only");
    }
    if (info.frames <= 0 || info.samplerate <= 0) {
        sf_close(file_);
        throw std::runtime_error("'" + path + "' holds no audio");
    }
    if (sourceRate_ != kClientRate) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        resampler_ = soxr_create(sourceRate_, kClientRate, static_cast<unsigned>(channels_),
                                 &error, &io, &quality, nullptr);
        if (!resampler_) {
            sf_close(file_);
            throw std::runtime_error("cannot resample '" + path + "': " + error);
        }
        in_.resize(static_cast<size_t>(kSourceStretch) * channels_);
    }
}

Source::~Source() {
    if (resampler_) soxr_delete(resampler_);
    sf_close(file_);
}

long Source::expectedFrames() const {
    return static_cast<long>(std::ceil(double(sourceFrames_) * kClientRate / sourceRate_));
}

// Every format as float, so that float files keep their scale; what is not a number becomes one
// sample of silence before the resampler can smear it.
long Source::readSource(float* out, long frames) {
    const long got = static_cast<long>(sf_readf_float(file_, out, frames));
    long bad = 0;
    for (long i = 0; i < got * channels_; ++i) {
        const bool finite = std::fabs(out[i]) <= FLT_MAX;  // false for NaN too
        bad += !finite;
        out[i] = finite ? out[i] : 0.0f;
    }
    nonFinite_ += bad;
    return got;
}

long Source::read(int16_t* out, long frames) {
    const size_t samples = static_cast<size_t>(frames) * channels_;
    if (out_.size() < samples) out_.resize(samples);
    long have = 0;
    if (!resampler_) {
        have = readSource(out_.data(), frames);
    } else {
        while (have < frames) {
            if (inPos_ == inFrames_ && !sourceOver_) {
                inFrames_ = readSource(in_.data(), kSourceStretch);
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
    }
    for (size_t i = 0; i < static_cast<size_t>(have) * channels_; ++i) out[i] = toSample(out_[i]);
    return have;
}
