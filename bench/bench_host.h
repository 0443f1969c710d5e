// A quiet stand-in for the client, for measuring: answers at once, records nothing.
#pragma once

#include "plugin_library.h"

#include <memory>
#include <string>

class BenchHost {
public:
    // Loads the plug-in with a configuration file remembering `identifiers` speakers in every
    // table, switched to the even leveling if asked, and starts it.
    // With a copy of its own, the plug-in is a second instance beside any other BenchHost's.
    explicit BenchHost(int identifiers, bool evenLoudness = false, bool ownCopy = false);
    ~BenchHost();

    const PluginExports& plugin() const { return library_->exports(); }
    static std::string identifier(int k);  // the k-th remembered speaker

private:
    std::string folder_;
    std::unique_ptr<PluginLibrary> library_;
};
