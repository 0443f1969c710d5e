// A quiet stand-in for the client, for measuring: answers at once, records nothing.
#pragma once

#include "plugin_library.h"

#include <memory>
#include <string>

class BenchHost {
public:
    // Loads the plug-in with a configuration file remembering `identifiers` speakers in every
    // table, and starts it.
    explicit BenchHost(int identifiers);
    ~BenchHost();

    const PluginExports& plugin() const { return library_->exports(); }
    static std::string identifier(int k);  // the k-th remembered speaker
    // The host's answer for who is speaking: while false (as at first), one of the remembered
    // speakers; while true, a person of their own for every connection and client ID.
    static void everyoneDistinct(bool on);

private:
    std::string folder_;
    std::unique_ptr<PluginLibrary> library_;
};
