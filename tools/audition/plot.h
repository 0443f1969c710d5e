// A picture of what the plug-in did: per speaker, the level in and out over time, and the
// speaker's own ceiling; readable at any length.
#pragma once

#include "pipeline.h"

#include <string>
#include <vector>

// Returns false when the image cannot be written.
bool writePlot(const std::string& path, const std::vector<SpeakerFigures>& speakers);
