// Reporting the figures: a table for people, CSV and JSON for scripts, all with the same numbers.
#pragma once

#include "mix.h"
#include "pipeline.h"

#include <optional>
#include <string>
#include <vector>

struct Findings {
    const std::vector<SpeakerFigures>& speakers;
    std::optional<MixFigures> mix;
};

// The range of the speakers' integrated loudness in LU; silent speakers do not count.
double spreadLu(const std::vector<SpeakerFigures>& speakers, bool output);

std::string tableText(const Findings& f);
std::string csvText(const Findings& f);
std::string jsonText(const Findings& f);
