// A picture of what the plug-in did: per speaker, the peaks in and out over time under the
// speaker's own ceiling, and beside them, on an axis of their own, the short-term loudness in
// and out with the integrated loudness; readable at any length.
#pragma once

#include "pipeline.h"

#include <string>
#include <vector>

// The loudness curves as drawn: every speaker's at the one resolution the longest needs.
struct LoudnessSeries {
    double bucketSeconds = LoudnessTrace::kStepSeconds;
    std::vector<std::vector<double>> in, out;  // per speaker, per bucket; -inf for silence
};
LoudnessSeries loudnessSeries(const std::vector<SpeakerFigures>& speakers);

// The same curves as CSV, one row per speaker and bucket.
std::string loudnessSeriesCsv(const std::vector<SpeakerFigures>& speakers);

// Returns false when the image cannot be written.
bool writePlot(const std::string& path, const std::vector<SpeakerFigures>& speakers);
