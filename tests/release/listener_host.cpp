// Plays the client on a listener's older Linux, as the client is built (clang, libc++, Qt 5):
// starts a QApplication, loads the release library, levels a loud speaker, opens both settings
// dialogs, toggles the speaker's ignore mark, stops the plug-in and reads the file it saved.
// Usage: listener_host LIBRARY CONFIG_FOLDER. Prints each step; exit status 0 when all held.
#include "host_table.h"
#include "plugin_library.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint64 kConnection = 1;
constexpr anyID kSpeaker = 7;
// Ends in an equals sign, so the saved line reads "ignore_loud+speaker/uid==1", with two of them
// in a row.
constexpr const char* kSpeakerUid = "loud+speaker/uid=";
constexpr const char* kSpeakerName = "Loud Speaker";
constexpr double kCeilingDBFS = -10.0;  // the default

// Kept outside run() because the host table takes plain function pointers, and a lambda that
// captured the folder would not convert to one. It must be set before init.
std::string configFolder;
int failures = 0;

// Counts a failure instead of stopping, so the later steps still run and get printed.
void step(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok    " : "FAILED", what.c_str());
    if (!ok) ++failures;
}

// The plug-in gives such strings back through the host's freeMemory, so it gets a heap copy of its
// own, not a pointer to a constant.
char* copyForPlugin(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (copy) std::strcpy(copy, text);
    return copy;
}

TS3Functions hostTable() {
    TS3Functions f = quietHostTable();
    f.getConfigPath = [](char* path, size_t maxLen) {
        std::snprintf(path, maxLen, "%s", configFolder.c_str());
    };
    f.printMessageToCurrentTab = [](const char* message) { std::printf("  chat: %s\n", message); };
    f.getClientVariableAsString = [](uint64, anyID client, size_t flag,
                                     char** result) -> unsigned int {
        const char* value = flag == CLIENT_UNIQUE_IDENTIFIER ? kSpeakerUid
                            : flag == CLIENT_NICKNAME        ? kSpeakerName
                                                             : nullptr;
        // The conditions run from left to right, so a copy is made only for the known speaker and
        // one of the two known variables. Any other question, or a failed allocation, returns 1 as
        // an error.
        if (client != kSpeaker || !value || !(*result = copyForPlugin(value))) return 1;
        return 0;
    };
    f.getClientVariableAsInt = [](uint64, anyID client, size_t flag, int* result) -> unsigned int {
        if (client != kSpeaker || flag != CLIENT_IS_CHANNEL_COMMANDER) return 1;
        *result = 0;
        return 0;
    };
    return f;
}

// The floor keeps silence from reaching log10(0), which is minus infinity; 32768 counts as 0 dBFS.
double dBFS(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-9) / 32768.0); }

int peakOf(const std::vector<short>& samples) {
    int peak = 0;
    // Widened to int first, because the magnitude of -32768 doesn't fit a short.
    for (short s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
}

// Two seconds of a loud 440 Hz tone (peak -0.8 dBFS) in the client's 20 ms blocks; returns what
// the plug-in left of them.
std::vector<short> playLoudSpeaker(const PluginExports& plugin, std::vector<short>* input) {
    std::vector<short> out;
    const int block = 960;
    for (int b = 0; b < 100; ++b) {
        std::vector<short> samples(block);
        // The phase runs on through b * block + i. A block holds 8.8 periods of the tone, so
        // starting each one at zero would put a jump at every block border.
        for (int i = 0; i < block; ++i)
            samples[i] = static_cast<short>(
                std::lround(30000.0 * std::sin(2.0 * M_PI * 440.0 * (b * block + i) / 48000.0)));
        // Copied before the call, since the plug-in edits the samples in place.
        if (input) input->insert(input->end(), samples.begin(), samples.end());
        plugin.onEditPlaybackVoiceDataEvent(kConnection, kSpeaker, samples.data(), block, 1);
        out.insert(out.end(), samples.begin(), samples.end());
    }
    return out;
}

std::vector<QDialog*> openDialogs() {
    std::vector<QDialog*> dialogs;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) dialogs.push_back(d);
    return dialogs;
}

// Name and version are read before the function table is handed over, which the plug-in has to
// allow. init comes after the table, as it asks the host for the configuration folder.
int run(const char* libraryPath) {
    PluginLibrary library(libraryPath);
    const PluginExports& plugin = library.exports();
    std::printf("loaded %s: %s %s, plug-in API %d\n", libraryPath, plugin.name(), plugin.version(),
                plugin.apiVersion());

    plugin.setFunctionPointers(hostTable());
    plugin.registerPluginID("calmcrest-listener-check");
    step(plugin.init() == 0, "init");

    // The menu entries by their texts, as the client shows them.
    PluginMenuItem** items = nullptr;
    char* icon = nullptr;
    plugin.initMenus(&items, &icon);
    // Returns -1 for a text not found, which the check for IDs above 0 reports.
    auto menuID = [items](const char* text) {
        for (PluginMenuItem** i = items; i && *i; ++i)
            if (std::strcmp((*i)->text, text) == 0) return (*i)->id;
        return -1;
    };
    const int globalSettings = menuID("Calmcrest Global Settings");
    const int clientSettings = menuID("Calmcrest Client Settings");
    const int toggleIgnore = menuID("Toggle Calmcrest Ignore");
    step(globalSettings > 0 && clientSettings > 0 && toggleIgnore > 0, "menu entries");

    std::vector<short> input;
    const std::vector<short> leveled = playLoudSpeaker(plugin, &input);
    // For -10 dBFS this is 32768 * 0.3162, cut to 10362.
    const int ceiling = static_cast<int>(32768.0 * std::pow(10.0, kCeilingDBFS / 20.0));
    char line[160];
    std::snprintf(line, sizeof line,
                  "loud speaker leveled: peak %.1f dBFS in, %.1f dBFS out, ceiling %.1f dBFS",
                  dBFS(peakOf(input)), dBFS(peakOf(leveled)), kCeilingDBFS);
    // The lower bound, 10362 / 4 = 2590 or about 12 dB under the ceiling, keeps a plug-in that
    // merely silences the speaker from passing.
    step(peakOf(leveled) <= ceiling && peakOf(leveled) > ceiling / 4, line);

    plugin.onMenuItemEvent(kConnection, PLUGIN_MENU_TYPE_GLOBAL, globalSettings, 0);
    plugin.onMenuItemEvent(kConnection, PLUGIN_MENU_TYPE_CLIENT, clientSettings, kSpeaker);
    QApplication::processEvents();
    std::vector<std::string> titles;
    for (QDialog* d : openDialogs()) titles.push_back(d->windowTitle().toUtf8().constData());
    // Qt lists its windows in no fixed order, so the titles are sorted before comparing; the
    // hyphen sorts before the G.
    std::sort(titles.begin(), titles.end());
    std::string shown;
    for (const auto& t : titles) shown += " \"" + t + "\"";
    step(titles == std::vector<std::string>{"Calmcrest - Settings for: Loud Speaker",
                                            "Calmcrest Global Settings"},
         "dialogs open:" + shown);
    for (QDialog* d : openDialogs()) d->close();
    // No event loop is running here, so the deferred deletions have to be sent by hand.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    step(openDialogs().empty(), "dialogs closed");

    plugin.onMenuItemEvent(kConnection, PLUGIN_MENU_TYPE_CLIENT, toggleIgnore, kSpeaker);
    std::vector<short> again;
    const std::vector<short> untouched = playLoudSpeaker(plugin, &again);
    // again holds the blocks as they were sent, so this compares sample by sample.
    step(untouched == again, "an ignored speaker plays untouched");

    // The menu memory belongs to the plug-in's allocator and goes back through its own freeMemory,
    // the records before the array that points to them.
    for (PluginMenuItem** i = items; i && *i; ++i) plugin.freeMemory(*i);
    plugin.freeMemory(items);
    plugin.freeMemory(icon);
    plugin.shutdown();
    // Deletions that the stop left pending run now, while the library object is still in scope.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    std::ifstream file(configFolder + "Calmcrest.ini", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string saved((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::printf("saved Calmcrest.ini:\n%s", saved.c_str());
    // The newline in front makes sure that the key starts a line and isn't the tail of another.
    step(saved.find(std::string("\nignore_") + kSpeakerUid + "=1\n") != std::string::npos,
         "the ignore mark is in the saved file");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering gets each finished step out even if a later one crashes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY CONFIG_FOLDER\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);  // the client has one before it loads any plug-in
    // File names are appended directly to the folder, so it has to end in a slash.
    configFolder = std::string(argv[2]) + "/";
    // An exception, such as from loading the library, becomes a FAILED line and status 1; wrong
    // usage has status 2.
    try {
        return run(argv[1]);
    } catch (const std::exception& e) {
        std::printf("FAILED %s\n", e.what());
        return 1;
    }
}
