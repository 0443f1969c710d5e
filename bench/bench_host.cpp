#include "bench_host.h"
#include "config_format.h"
#include "host_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {
std::string configFolder;

TS3Functions table() {
    TS3Functions f = quietHostTable();
    f.getClientVariableAsInt = [](uint64, anyID, size_t, int* v) -> unsigned int {
        *v = 0;
        return 0;
    };
    f.getClientVariableAsString = [](uint64, anyID id, size_t, char** out) -> unsigned int {
        const std::string uid = BenchHost::identifier(id % 10000);  // one of the remembered
        *out = static_cast<char*>(std::malloc(uid.size() + 1));
        std::memcpy(*out, uid.c_str(), uid.size() + 1);
        return 0;
    };
    f.getConfigPath = [](char* path, size_t n) {
        std::snprintf(path, n, "%s", configFolder.c_str());
    };
    return f;
}
}  // namespace

std::string BenchHost::identifier(int k) {
    char text[40];
    std::snprintf(text, sizeof text, "remembered-speaker-%06d=", k);
    return text;
}

BenchHost::BenchHost(int identifiers, bool evenLoudness, bool ownCopy) {
    char pattern[] = "/tmp/calmcrest-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    folder_ = std::string(pattern) + "/";
    configFolder = folder_;
    std::ofstream config(folder_ + kConfigFileName);
    if (evenLoudness) config << kKeyEvenLoudness << "=1\n";
    for (int k = 0; k < identifiers; ++k) {
        const std::string id = identifier(k);
        config << "limiter_" << id << "=-12\nnormlvl_" << id << "=6\nnorm_" << id << "=1\n";
        config << "ignore_" << id << "x=1\n";  // marks of others, never matched
    }
    config.close();
    // CALMCREST_PLUGIN measures another build of the plug-in, such as the one before a change.
    const char* other = std::getenv("CALMCREST_PLUGIN");
    std::string path = other ? other : CALMCREST_PLUGIN_PATH;
    if (ownCopy) {
        const std::string copy = folder_ + "calmcrest-copy.so";
        std::filesystem::copy_file(path, copy);
        path = copy;
    }
    library_ = std::make_unique<PluginLibrary>(path);
    plugin().setFunctionPointers(table());
    plugin().registerPluginID("bench");
    plugin().init();
}

BenchHost::~BenchHost() {
    plugin().shutdown();
    library_.reset();
    std::filesystem::remove_all(folder_);
}
