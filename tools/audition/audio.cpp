/*
 * Decodes recordings into interleaved 16-bit samples at kClientRate, writes such samples as WAV
 * and measures them. readSpeaker fills a Speaker except for its output, which stays empty for the
 * caller. The other functions take bare samples with their channel count and keep no state between
 * calls. Files that cannot be opened, resampled or written end in a std::runtime_error that names
 * the path, while a silent signal is an ordinary result, minus infinity on the decibel scales.
 */
#include "audio.h"

#include <ebur128.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

int16_t toSample(float x) {
    const float scaled = std::round(x * 32768.0f);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

double dbfs(double amplitude) {
    return amplitude > 0 ? 20.0 * std::log10(amplitude / 32767.0)
                         : -std::numeric_limits<double>::infinity();
}

Speaker readSpeaker(const std::string& path) {
    namespace fs = std::filesystem;
    // The error_code overloads keep the filesystem calls from throwing their own exceptions; a
    // path that cannot be examined counts as one that does not exist.
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error("'" + path + "' does not exist");
    if (fs::is_directory(path, ec)) throw std::runtime_error("'" + path + "' is a folder");

    // libsndfile wants the format field zero when it opens a file for reading, hence the braces.
    SF_INFO info{};
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        throw std::runtime_error("cannot read '" + path + "': " + sf_strerror(nullptr));
    }
    if (info.channels != 1 && info.channels != 2) {
        throw std::runtime_error("'" + path + "' has " + std::to_string(info.channels) +
                                 " channels; the client plays mono and stereo voices only");
    }
    // Both values are needed above zero further down: the frame count is cast to size_t and the
    // rate is a divisor.
    if (info.frames <= 0 || info.samplerate <= 0) {
        throw std::runtime_error("'" + path + "' holds no audio");
    }

    Speaker s;
    s.path = path;
    s.name = fs::path(path).stem().string();
    s.channels = info.channels;
    s.sourceRate = info.samplerate;
    const size_t samples = static_cast<size_t>(info.frames) * info.channels;

    if (info.samplerate == kClientRate) {
        s.input.resize(samples);
        sf_readf_short(file.get(), s.input.data(), info.frames);
        return s;
    }
    std::vector<float> source(samples);
    const sf_count_t read = sf_readf_float(file.get(), source.data(), info.frames);
    // Room for the resampled length, rounded up, plus 16 spare frames: 1000 frames at 22050 Hz
    // come to 2176.9, so 2193 are reserved.
    const size_t outFrames =
        static_cast<size_t>(std::ceil(double(read) * kClientRate / info.samplerate)) + 16;
    std::vector<float> resampled(outFrames * info.channels);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_error_t error = soxr_oneshot(info.samplerate, kClientRate, info.channels,
                                          source.data(), static_cast<size_t>(read), nullptr,
                                          resampled.data(), outFrames, &done, &io, &quality,
                                          nullptr)) {
        throw std::runtime_error("cannot resample '" + path + "': " + error);
    }
    // soxr reports in done how many frames it made; the unused rest is cut off here, or it would
    // be heard as silence at the end.
    resampled.resize(done * info.channels);
    s.input.reserve(resampled.size());
    for (float x : resampled) s.input.push_back(toSample(x));
    return s;
}

void writeWav(const std::string& path, const std::vector<int16_t>& samples, int channels) {
    SF_INFO info{};
    info.samplerate = kClientRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SndfilePtr file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(nullptr));
    // An incomplete last frame is dropped by the integer division; channels must not be zero.
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    if (sf_writef_short(file.get(), samples.data(), frames) != frames) {
        throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(file.get()));
    }
}

Loudness measureLoudness(const std::vector<int16_t>& samples, int channels) {
    // Each figure asked for below needs its mode flag here. The lambda is there because
    // ebur128_destroy takes the address of the pointer.
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> state(
        ebur128_init(channels, kClientRate, EBUR128_MODE_I | EBUR128_MODE_LRA |
                                                EBUR128_MODE_SAMPLE_PEAK),
        [](ebur128_state* st) { ebur128_destroy(&st); });
    if (!state) throw std::runtime_error("cannot measure loudness");
    ebur128_add_frames_short(state.get(), samples.data(), samples.size() / channels);
    Loudness l{};
    ebur128_loudness_global(state.get(), &l.integratedLufs);
    ebur128_loudness_range(state.get(), &l.rangeLu);
    // The library gives one peak per channel as a fraction of full scale, so the loudest channel
    // counts and 0.5 becomes about -6 dBFS.
    double peak = 0.0;
    for (int c = 0; c < channels; ++c) {
        double p = 0.0;
        ebur128_sample_peak(state.get(), c, &p);
        peak = std::max(peak, p);
    }
    l.samplePeakDbfs = peak > 0 ? 20.0 * std::log10(peak)
                                : -std::numeric_limits<double>::infinity();
    return l;
}

AboveCeiling measureAboveCeiling(const std::vector<int16_t>& samples, int channels,
                                 double ceilingDbfs) {
    // The ceiling as a sample value: -20 dBFS is 3276.7, so 3277 is above it and 3276 is not.
    const double ceiling = std::pow(10.0, ceilingDbfs / 20.0) * 32767.0;
    size_t above = 0;
    long run = 0, longest = 0;
    for (size_t frame = 0; frame + channels <= samples.size(); frame += channels) {
        bool frameAbove = false;
        for (int c = 0; c < channels; ++c) {
            if (std::abs(int{samples[frame + c]}) > ceiling) {
                ++above;
                frameAbove = true;
            }
        }
        // A frame counts once however many of its channels are too loud, whereas the share counts
        // samples: 48 stereo frames with one loud channel add 48 to above and make a run of 1 ms.
        run = frameAbove ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return {samples.empty() ? 0.0 : double(above) / double(samples.size()),
            1000.0 * double(longest) / kClientRate};
}

std::vector<double> windowPeaksDbfs(const std::vector<int16_t>& samples, int channels,
                                    int windowFrames) {
    std::vector<double> peaks;
    // Must not be zero, as the loop advances by it. The last window may be short: 2400 frames in
    // windows of 1000 give three peaks, the third from 400 frames.
    const size_t window = static_cast<size_t>(windowFrames) * channels;
    for (size_t start = 0; start < samples.size(); start += window) {
        int peak = 0;
        for (size_t i = start; i < std::min(samples.size(), start + window); ++i)
            peak = std::max(peak, std::abs(int{samples[i]}));
        peaks.push_back(dbfs(peak));
    }
    return peaks;
}
