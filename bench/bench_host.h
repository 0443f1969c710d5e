// A quiet stand-in for the client, for measuring: answers at once, records nothing.
#pragma once

#include "plugin_library.h"

#include <QApplication>

#include <functional>
#include <memory>
#include <string>

class BenchHost {
public:
    // Loads the plug-in with a configuration file remembering `identifiers` speakers in every
    // table, and starts it unless told not to.
    explicit BenchHost(int identifiers, bool start = true);
    // Loads the plug-in with this configuration file, and does not start it; with a copy of its
    // own, the plug-in is a second instance beside any other BenchHost's.
    explicit BenchHost(const std::string& configText, bool ownCopy = false);
    static std::string rememberedText(int identifiers);  // the first constructor's file
    ~BenchHost();

    void start() const;  // ts3plugin_init, as the client starts the plug-in

    const PluginExports& plugin() const { return library_->exports(); }
    const std::string& folder() const { return folder_; }  // the settings folder, ending in '/'

    static std::string identifier(int k);  // the k-th remembered speaker
    // The host's answer for who is speaking: while false (as at first), one of the remembered
    // speakers; while true, a person of their own for every connection and client ID.
    static void everyoneDistinct(bool on);
    // While everyone is distinct, the host gives no identity for the client IDs that are
    // multiples of `n` (0: for none), as for some clients it cannot name.
    static void noIdentityEvery(int n);

private:
    void load(const std::string& configText, bool ownCopy);
    std::string folder_;
    std::unique_ptr<PluginLibrary> library_;
};

// Clicks "Reset All" in a global settings dialog that the plug-in opens for it; false when there
// was none to click. Needs a QApplication on this thread.
bool clickResetAll(const PluginExports& p);

// The QApplication that the client has on its interface thread, on Qt's offscreen platform and
// quiet, for the benchmarks that open dialogs or start the plug-in; made on the calling thread.
std::unique_ptr<QApplication> interfaceApplication();

// A field of /proc/self/status, in KiB; -1 when there is none.
long statusKiB(const char* field);

// The process's heap in use and resident size, in MiB, to measure what it grows by.
struct MemoryUse {
    double heapMiB, residentMiB;
    static MemoryUse now();
};

// A million people heard once each, a 20 ms block of speech from each, on 16 connections of
// 65,535 client IDs each, every one a person of their own. `before` is taken once the plug-in's
// first allocations are made and the heap is trimmed; `each` is called after every person's block
// with their number, connection and client ID.
void hearAMillionPeople(const PluginExports& p, MemoryUse& before,
                        const std::function<void(int, uint64, anyID)>& each = {});
