// A picture of what the plug-in did: every speaker's loudness after leveling on one axis, each
// integrated loudness named, and the aim; each speaker's integrated loudness before and after;
// then per speaker the peaks in and out over time under the speaker's own ceiling, and the
// loudness of their speech in and out; readable at any length.
#pragma once

#include "pipeline.h"

#include <optional>
#include <string>
#include <vector>

// The loudness curves as drawn: every speaker's at the one resolution the longest needs.
struct LoudnessSeries {
    double bucketSeconds = LoudnessTrace::kStepSeconds;
    std::vector<std::vector<double>> in, out;  // per speaker, per bucket; -inf for silence
    std::vector<std::vector<double>> speechIn, speechOut;  // speech alone; -inf in pauses
};
LoudnessSeries loudnessSeries(const std::vector<SpeakerFigures>& speakers);

// The same curves as CSV, one row per speaker and bucket.
std::string loudnessSeriesCsv(const std::vector<SpeakerFigures>& speakers);

// What the picture marks beside the figures: with even loudness, the aim under each ceiling.
struct PlotMarks {
    std::optional<double> aimBelowCeilingLu;
};

// Returns false when the image cannot be written.
bool writePlot(const std::string& path, const std::vector<SpeakerFigures>& speakers,
               const PlotMarks& marks = {});
