#include "mix.h"

#include "meters.h"
#include "wav_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {
constexpr long kStretch = 16384;  // frames summed at once
}

MixFigures writeMix(const std::vector<std::string>& leveledWavs, const std::vector<long>& offsets,
                    const std::string& path, Progress& progress) {
    std::vector<std::unique_ptr<WavReader>> speakers;
    MixFigures m;
    for (size_t k = 0; k < leveledWavs.size(); ++k) {
        speakers.push_back(std::make_unique<WavReader>(leveledWavs[k]));
        m.channels = std::max(m.channels, speakers.back()->channels());
        m.frames = std::max(m.frames, offsets[k] + speakers.back()->frames());
    }
    progress.stage("mixing", m.frames);
    WavWriter out(path, m.channels);
    std::vector<int32_t> sum(static_cast<size_t>(kStretch) * m.channels);
    std::vector<int16_t> part(static_cast<size_t>(kStretch) * 2), mixed(sum.size());
    int32_t peak = 0;
    for (long start = 0; start < m.frames; start += kStretch) {
        const long frames = std::min(kStretch, m.frames - start);
        std::fill(sum.begin(), sum.end(), 0);
        for (size_t k = 0; k < speakers.size(); ++k) {
            WavReader& s = *speakers[k];
            const long from = std::max(start, offsets[k]);
            const long to = std::min(start + frames, offsets[k] + s.frames());
            if (from >= to) continue;
            const long got = s.read(part.data(), to - from);
            // A mix cut short would pass for a whole one.
            if (got != to - from)
                throw std::runtime_error("cannot read back '" + leveledWavs[k] +
                                         "': it ends before its header says");
            const int ch = s.channels();
            int32_t* into = sum.data() + (from - start) * m.channels;
            if (ch == m.channels) {
                for (long i = 0; i < got * ch; ++i) into[i] += part[i];
            } else {
                // A mono voice plays on both sides of a stereo mix.
                for (long f = 0; f < got; ++f) {
                    into[2 * f] += part[f];
                    into[2 * f + 1] += part[f];
                }
            }
        }
        const size_t n = static_cast<size_t>(frames) * m.channels;
        long clipped = 0;
        for (size_t i = 0; i < n; ++i) {
            const int32_t x = sum[i];
            const int32_t held = std::clamp(x, -32768, 32767);
            peak = std::max(peak, std::abs(x));
            clipped += held != x;
            mixed[i] = static_cast<int16_t>(held);
        }
        m.clipped += clipped;
        out.write(mixed.data(), frames);
        progress.advance(frames);
    }
    out.close();
    m.samples = m.frames * m.channels;
    m.peakDbfs = dbfs(peak);
    progress.finish();
    return m;
}
