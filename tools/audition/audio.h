// Speakers' audio for the audition tool: read and resampled to the client's 48 kHz, written back,
// and measured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kClientRate = 48000;  // the client decodes voices at 48 kHz

struct Speaker {
    std::string path;
    std::string name;      // the file name without its extension; also the unique identifier
    int channels = 1;      // 1 or 2
    int sourceRate = 0;
    std::vector<int16_t> input;   // interleaved, 48 kHz
    std::vector<int16_t> output;  // as the plug-in left it
    long frames() const { return static_cast<long>(input.size()) / channels; }
};

// Throws std::runtime_error with a one-line reason when the file cannot be used.
Speaker readSpeaker(const std::string& path);

// Writes 16-bit WAV at 48 kHz; throws std::runtime_error when it cannot.
void writeWav(const std::string& path, const std::vector<int16_t>& samples, int channels);

struct Loudness {
    double integratedLufs;  // -inf for silence
    double rangeLu;
    double samplePeakDbfs;  // -inf for silence
};

Loudness measureLoudness(const std::vector<int16_t>& samples, int channels);

struct AboveCeiling {
    double share;       // of all samples, 0 to 1
    double longestMs;   // the longest run of consecutive frames with a sample above the ceiling
};

AboveCeiling measureAboveCeiling(const std::vector<int16_t>& samples, int channels,
                                 double ceilingDbfs);

// Peak level in dBFS of consecutive windows, one value per window.
std::vector<double> windowPeaksDbfs(const std::vector<int16_t>& samples, int channels,
                                    int windowFrames);

double dbfs(double amplitude);  // 0 dBFS is 32767
