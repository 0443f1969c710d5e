// The audition tool's reader beside libsndfile alone on the same files: how much the conversion
// to the client's 16 bits costs on top of decoding. Each file is read whole, in the tool's
// stretches, seven times in turns; prints the median ns per sample.
// Usage: calmcrest_reader_bench FILE...
#include "source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr long kStretch = 24000;  // the tool's half second at 48 kHz

template <typename Read>
double nsPerSample(Read read) {
    const auto start = std::chrono::steady_clock::now();
    const long samples = read();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return samples > 0 ? took.count() / double(samples) : 0.0;
}

// The library alone: the file's own sample type where the tool reads it so, else float.
long libraryAlone(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return 0;
    const bool shorts = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    std::vector<short> s(static_cast<size_t>(kStretch) * info.channels);
    std::vector<float> fl(s.size());
    long samples = 0;
    for (sf_count_t got; (got = shorts ? sf_readf_short(f, s.data(), kStretch)
                                       : sf_readf_float(f, fl.data(), kStretch)) > 0;)
        samples += static_cast<long>(got) * info.channels;
    sf_close(f);
    return samples;
}

long throughTheTool(const std::string& path) {
    Source source(path);
    std::vector<int16_t> out(static_cast<size_t>(kStretch) * source.channels());
    Decoded decoded;
    long samples = 0;
    for (long got; (got = source.read(out.data(), kStretch, decoded)) > 0;)
        samples += got * source.channels();
    return samples;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: calmcrest_reader_bench FILE...\n");
        return 2;
    }
    std::printf(
        "| file | libsndfile alone, ns/sample | the tool's reader, ns/sample |\n"
        "|---|---|---|\n");
    for (int k = 1; k < argc; ++k) {
        const std::string path = argv[k];
        std::vector<double> library, tool;
        try {
            for (int turn = 0; turn < 7; ++turn) {
                library.push_back(nsPerSample([&] { return libraryAlone(path); }));
                tool.push_back(nsPerSample([&] { return throughTheTool(path); }));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "calmcrest_reader_bench: %s\n", e.what());
            return 1;
        }
        std::printf("| %s | %.2f | %.2f |\n", path.c_str(), median(library), median(tool));
    }
    return 0;
}
