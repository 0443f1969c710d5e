/*
 * Puts the plug-in into a benchmark process with a host table whose answers are computed on the
 * spot. Building a BenchHost writes a configuration file to a temporary folder, loads the library
 * and hands it the table; init runs separately, so that loading and starting can be measured
 * apart. The table's callbacks read the file-scope variables below, which every BenchHost in the
 * process shares. The free functions drive the loaded plug-in through its exports or read the
 * process's memory use.
 */
#include "bench_host.h"
#include "config_format.h"
#include "host_table.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {
// Holds the folder of the BenchHost loaded last: a plug-in that asks for its path after another
// host was built is told the newer folder.
std::string configFolder;
bool distinctPeople = false;
int noIdentityStep = 0;

TS3Functions table() {
    TS3Functions f = quietHostTable();
    f.getClientVariableAsInt = [](uint64, anyID, size_t, int* v) -> unsigned int {
        *v = 0;
        return 0;
    };
    f.getClientVariableAsString = [](uint64 sch, anyID id, size_t flag,
                                     char** out) -> unsigned int {
        // Only the identifier query fails: with a step of 4, clients 4, 8 and 12 get error 1,
        // while their other string variables are still answered.
        if (distinctPeople && noIdentityStep > 0 && id % noIdentityStep == 0 &&
            flag == CLIENT_UNIQUE_IDENTIFIER)
            return 1;
        char person[40];  // 28 characters, as long as the client's own identifiers
        std::snprintf(person, sizeof person,
                      "person-%02u-%05u-00000000000=", static_cast<unsigned>(sch % 100),
                      static_cast<unsigned>(id));
        // Connections don't count here: client 10007 is identifier(7) on each of them.
        const std::string uid =
            distinctPeople ? person : BenchHost::identifier(id % 10000);  // one of the remembered
        *out = hostString(uid);
        return *out ? 0 : 1;
    };
    f.getConfigPath = [](char* path, size_t n) { answerConfigPath(configFolder, path, n); };
    return f;
}
}  // namespace

std::string BenchHost::identifier(int k) {
    char text[40];
    std::snprintf(text, sizeof text, "remembered-speaker-%06d=", k);
    return text;
}

void BenchHost::everyoneDistinct(bool on) { distinctPeople = on; }
void BenchHost::noIdentityEvery(int n) { noIdentityStep = n; }

std::string BenchHost::rememberedText(int identifiers) {
    std::string text;
    for (int k = 0; k < identifiers; ++k) {
        const std::string id = identifier(k);
        text += "limiter_" + id + "=-12\nnormlvl_" + id + "=6\nnorm_" + id + "=1\n";
        text += "ignore_" + id + "x=1\n";  // marks of others, never matched
    }
    return text;
}

BenchHost::BenchHost(int identifiers, bool start) {
    load(rememberedText(identifiers), false);
    if (start) this->start();
}

BenchHost::BenchHost(const std::string& configText, bool ownCopy) { load(configText, ownCopy); }

void BenchHost::load(const std::string& configText, bool ownCopy) {
    folder_ = newTempFolder("calmcrest-bench");
    configFolder = folder_;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // library loads.
    std::ofstream(folder_ + kConfigFileName, std::ios::binary) << configText;
    // CALMCREST_PLUGIN measures another build of the plug-in, such as the one before a change.
    const char* other = std::getenv("CALMCREST_PLUGIN");
    const std::string path = other ? other : CALMCREST_PLUGIN_PATH;
    library_ = ownCopy ? PluginLibrary::loadCopy(path, folder_ + "calmcrest-copy.so")
                       : std::make_unique<PluginLibrary>(path);
    library_->handOver(table(), "bench");
}

void BenchHost::start() const { plugin().init(); }

// The order matters: shutdown runs code inside the library, so it precedes the unloading, and the
// folder goes last because a copied library lies in it.
BenchHost::~BenchHost() {
    plugin().shutdown();
    library_.reset();
    std::filesystem::remove_all(folder_);
}

bool clickResetAll(const PluginExports& p) {
    p.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, 2, 0);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(window);
        if (!dialog || !dialog->isVisible()) continue;
        // By its name; an older build measured beside this one names no widget, so by its text.
        QPushButton* button = dialog->findChild<QPushButton*>("resetAll");
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (!button && b->text() == "Reset All") button = b;
        if (button) {
            button->click();
            // No event loop runs here, so a dialog closed with deleteLater would otherwise linger
            // and pile up over repeated calls.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return true;
        }
    }
    return false;
}

std::unique_ptr<QApplication> interfaceApplication() {
    // The final 0 keeps a platform already set in the environment; Qt reads the variable while the
    // application is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;  // Qt keeps both for the application's life
    static char name[] = "calmcrest_bench";
    static char* argv[] = {name, nullptr};
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return std::make_unique<QApplication>(argc, argv);
}

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    // The prefix must include the colon. stol skips the padding and stops at the unit, so "VmRSS:
    // 20480 kB" gives 20480.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

MemoryUse MemoryUse::now() {
    return {mallinfo2().uordblks / 1048576.0, statusKiB("VmRSS:") / 1024.0};
}

void hearAMillionPeople(const PluginExports& p, MemoryUse& before,
                        const std::function<void(int, uint64, anyID)>& each) {
    constexpr int kConnections = 16, kPeople = 1000000;
    BenchHost::everyoneDistinct(true);
    std::vector<short> block(960), source(960);
    for (int i = 0; i < 960; ++i) source[i] = static_cast<short>(3000 * std::sin(i * 0.0576));
    p.onEditPlaybackVoiceDataEvent(1, 1, block.data(), 960, 1);  // the first allocations of all
    // Returns freed pages to the system, so that later growth in resident size isn't hidden by
    // reuse of them.
    malloc_trim(0);
    before = MemoryUse::now();
    for (int k = 0; k < kPeople; ++k) {
        // The plug-in levels the block in place, so each person needs fresh samples.
        std::copy(source.begin(), source.end(), block.begin());
        const uint64 connection = 2 + k % kConnections;
        // Person 17 is client 2 on connection 3. The highest ID is 62,500, which fits the 16-bit
        // anyID; connection 1 is left to the warm-up call.
        const auto client = static_cast<anyID>(1 + k / kConnections);
        p.onEditPlaybackVoiceDataEvent(connection, client, block.data(), 960, 1);
        if (each) each(k, connection, client);
    }
    BenchHost::everyoneDistinct(false);
}
