// Levels a raw recording (16-bit little-endian samples, interleaved) block by block with
// levelBlock, for comparing two builds byte for byte: writes the leveled samples and, after every
// block, the whole state. Usage: calmcrest_level_file IN.raw CHANNELS FRAMES[,FRAMES...] OUT.raw
// OUT.state, the block lengths taken in turn, at the default settings.
#include "leveler.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s IN.raw CHANNELS FRAMES[,FRAMES...] OUT.raw OUT.state\n",
                     argv[0]);
        return 2;
    }
    const int channels = std::atoi(argv[2]);
    std::vector<int> lengths;
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');) lengths.push_back(std::stoi(item));
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[4], "wb");
    std::FILE* states = std::fopen(argv[5], "wb");
    if (!in || !out || !states || channels <= 0 || lengths.empty()) return 1;
    AGCState s;
    std::vector<int16_t> block;
    long blocks = 0;
    for (size_t k = 0;; ++k) {
        const int frames = lengths[k % lengths.size()];
        block.resize(size_t(frames) * channels);
        const size_t got = std::fread(block.data(), sizeof(int16_t), block.size(), in);
        if (got < block.size()) break;  // the last partial block is left out on both sides
        levelBlock(s, block.data(), frames, channels, {-10.0f, 10.0f, true});
        std::fwrite(block.data(), sizeof(int16_t), block.size(), out);
        const double fields[] = {s.gain, s.prevGain, s.rmsEnvelope, s.limiter.peakEnvelope,
                                 s.limiter.gain};
        const int32_t counts[] = {s.holdBlocks, s.silentBlocks, s.speaking ? 1 : 0};
        std::fwrite(fields, sizeof fields, 1, states);
        std::fwrite(counts, sizeof counts, 1, states);
        ++blocks;
    }
    std::fclose(in);
    const bool written = std::fclose(out) == 0 && std::fclose(states) == 0;
    std::printf("%ld blocks\n", blocks);
    return written ? 0 : 1;
}
