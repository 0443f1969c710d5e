// A picture of what the plug-in did: per speaker, the level in and out over time, and the ceiling.
#pragma once

#include "audio.h"

#include <string>
#include <vector>

// Returns false when the image cannot be written.
bool writePlot(const std::string& path, const std::vector<Speaker>& speakers, double ceilingDbfs);
