#include "plugin_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Package, TheArchiveHoldsPackageIniTheLibraryAndTheLicence) {
    char pattern[] = "/tmp/calmcrest-package-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const fs::path dir(pattern);
    const std::string unzip =
        "cd '" + dir.string() + "' && cmake -E tar xf '" + CALMCREST_PACKAGE_PATH + "'";
    ASSERT_EQ(std::system(unzip.c_str()), 0);

    const fs::path library = fs::path(CALMCREST_PLUGIN_PATH).filename();
    EXPECT_EQ(slurp(dir / "plugins" / library), slurp(CALMCREST_PLUGIN_PATH));
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory()) files.insert(entry.path().lexically_relative(dir).string());
    EXPECT_EQ(files, (std::set<std::string>{"package.ini", "plugins/" + library.string(),
                                            "plugins/calmcrest/LICENSE"}));

    // Whoever is given the package may pass it on: the MIT licence, as the tree has it.
    const std::string licence = slurp(dir / "plugins" / "calmcrest" / "LICENSE");
    EXPECT_EQ(licence, slurp(CALMCREST_LICENSE_PATH));
    EXPECT_EQ(licence.rfind("MIT License\n\nCopyright (c) 2027 The Calmcrest developers\n", 0), 0u)
        << licence;
    EXPECT_NE(licence.find("Permission is hereby granted, free of charge,"), std::string::npos);

    std::map<std::string, std::string> ini;
    std::istringstream lines(slurp(dir / "package.ini"));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find(" = ");
        ASSERT_NE(eq, std::string::npos) << line;
        ini[line.substr(0, eq)] = line.substr(eq + 3);
    }
    // The installer shows the plug-in's own name, author and version.
    PluginLibrary plugin(CALMCREST_PLUGIN_PATH);
    const auto& p = plugin.exports();
    EXPECT_EQ(ini["Name"], p.name());
    EXPECT_EQ(ini["Type"], "Plugin");
    EXPECT_EQ(ini["Author"], p.author());
    EXPECT_EQ(ini["Version"], p.version());
    EXPECT_EQ(ini["Platforms"], "linux_amd64");
    // Its description says what the plug-in does as installed: the first leveling brings voices
    // closer but not together, so it may not promise everyone one level unless even loudness is
    // named as the way to it.
    const std::string description = ini["Description"];
    ASSERT_GE(description.size(), 2u);
    EXPECT_EQ(description.front(), '"');
    EXPECT_EQ(description.back(), '"');
    EXPECT_EQ(description.find('"', 1), description.size() - 1) << description;
    EXPECT_NE(description.find("ceiling"), std::string::npos) << description;
    EXPECT_NE(description.find("Even out loudness between speakers"), std::string::npos)
        << description;
    EXPECT_EQ(description.find("uniform"), std::string::npos) << description;
    EXPECT_EQ(ini.size(), 6u);
    fs::remove_all(dir);
}

}  // namespace
