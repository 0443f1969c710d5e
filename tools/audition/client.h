// The client side of the plug-in: loads it, answers its host calls with the speakers as clients
// of one server connection, and hands it their voices block by block.
#pragma once

#include "plugin_library.h"
#include "temp_folder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PluginSettings {
    std::string configFile;  // copied first, never written
    std::optional<double> ceilingDbfs;
    std::optional<double> boostDb;
    bool noNormalize = false;
    bool even = false;  // the even-loudness leveling
};

class Client {
public:
    // Throws std::runtime_error when the plug-in cannot be loaded or the settings not be read.
    // Only one Client exists at a time: the host calls carry no context.
    Client(const std::string& pluginPath, std::vector<std::string> speakerNames,
           const PluginSettings& settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The ceiling the plug-in applies to this speaker: the speaker's own, else the global one.
    double ceilingOf(size_t speaker) const { return ceilings_[speaker]; }
    // Whether the plug-in levels with even loudness, as the settings it saved say.
    bool evenLoudness() const { return even_; }

    // Levels a speaker's voice in place, in blocks as the client sends them; speakers may be
    // leveled at once from several threads: the plug-in guards its own state.
    void level(size_t speaker, int16_t* samples, long frames, int channels, int blockFrames) const;

private:
    void readCeilings();
    void start(const PluginExports& plugin);

    std::vector<std::string> names_;
    TempFolder folder_;
    std::unique_ptr<PluginLibrary> library_;
    std::vector<double> ceilings_;
    bool even_ = false;
    bool running_ = false;
};
