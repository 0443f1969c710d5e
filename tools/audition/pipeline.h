// The way of each speaker's voice through the tool, a stretch at a time: read and resampled, then
// leveled by the plug-in, then measured before and after and written, each stage on the pool as
// soon as its stretch is there. Speakers are independent; memory does not grow with their length.
#pragma once

#include "client.h"
#include "meters.h"
#include "progress.h"
#include "source.h"

#include <memory>
#include <string>
#include <vector>

struct SpeakerFigures {
    std::string path, name;
    int channels = 1;
    int sourceRate = 0;
    long frames = 0;  // at 48 kHz
    long nonFinite = 0;
    long clipped = 0;           // by the conversion to the client's 16 bits
    double missingSeconds = 0;  // that the header promised beyond the end of the file
    double ceilingDbfs = -10.0;
    Loudness in{}, out{};
    AboveCeiling above{};
    LevelTrace inTrace{1}, outTrace{1};
    LoudnessTrace inLoudness, outLoudness;  // when traced
    LoudnessTrace inSpeech, outSpeech;      // the loudness of speech alone, when traced
};

struct Speaker {
    std::string path, name;
    std::unique_ptr<Source> source;
};

struct PlayOptions {
    int blockMs = 20;
    bool bypass = false;                   // measure the recordings as they are
    bool loudnessTraces = false;           // for the plot
    std::vector<std::string> leveledWavs;  // one per speaker, or none
};

// Throws std::runtime_error when a stage fails; files written so far are left to the caller.
std::vector<SpeakerFigures> playSpeakers(std::vector<Speaker>& speakers, const Client& client,
                                         const PlayOptions& options, Progress& progress);
