// The mix: what the listener hears when the leveled speakers play together, added and held at
// full scale as a 16-bit output holds them, a cache-sized stretch at a time.
#pragma once

#include "progress.h"

#include <string>
#include <vector>

struct MixFigures {
    int channels = 1;
    long frames = 0;
    long clipped = 0;  // samples the sum put beyond full scale, held there
    long samples = 0;
    double peakDbfs = 0;  // of the sum before it is held; above 0 when it clips
};

// Each speaker starts `offsets[k]` frames into the mix. Throws std::runtime_error.
MixFigures writeMix(const std::vector<std::string>& leveledWavs, const std::vector<long>& offsets,
                    const std::string& path, Progress& progress);
