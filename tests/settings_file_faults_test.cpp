// The settings file under real faults: a file that cannot be read at start is never destroyed,
// and a save that fails leaves the previous file whole and says so in the chat tab.
#include "fake_host.h"
#include "injected_faults.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kUid = "ann-unique-identifier-00001=";
const std::string kDefaults = "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-10\nnormLevelDB=10\n";
const std::string kPrevious = "# the listener's own\npluginEnabled=1\nlimiterDB=-20\n"
                              "ignore_bob-unique-identifier=1\nlimiter_carl=-3\n";
const std::string kIgnored = "'Ann' is now IGNORED by Calmcrest.";

// What stands at a path, to tell that nothing touched it.
std::string snapshot(const std::string& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return "<nothing>";
    if (fs::is_directory(status)) return "<folder>";
    if (fs::is_fifo(status)) return "<pipe>";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str() + "<mode " + std::to_string(static_cast<int>(status.permissions())) + ">";
}

std::string notSaved(const std::string& path, const std::string& reason) {
    return "Calmcrest: your settings were NOT saved to " + path + " (" + reason + ").";
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a child process as an unprivileged user (when the tests run as root, where
// permission faults never happen by themselves) and returns the chat lines it left.
std::vector<std::string> unprivileged(FakeHost& host, const std::function<void()>& body) {
    int out[2];
    if (pipe(out) != 0) return {"<no pipe>"};
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
            _exit(3);
        body();
        std::string lines;
        for (const auto& m : host.messages) lines += m + "\n";
        if (write(out[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
            _exit(4);
        _exit(0);
    }
    close(out[1]);
    std::string lines;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<std::string> messages;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) messages.push_back(line);
    return messages;
}

void chmodOrFail(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A file-size limit that a write of the new file runs into part-way.
struct SizeLimit {
    struct sigaction ignore {}, old {};
    rlimit saved{};
    bool active = false;
    void set(rlim_t bytes) {
        active = true;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    void lift() {
        if (!active) return;
        active = false;
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &old, nullptr);
    }
} sizeLimit;

// Every step at which a save can fail. The previous file stays as it was, byte for byte; the
// action's own line is printed, then one line saying that nothing was saved, where and why.
TEST(SaveFaults, EachFailingStepLeavesThePreviousFileAndSaysSo) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> before;  // as root, before the start
        std::function<void(FakeHost&)> during;  // after the start, just before the save
        bool asUnprivileged;
        bool atStop;  // the save of ts3plugin_shutdown rather than of a menu action
        std::string reason;
    };
    const auto nothing = [](FakeHost&) {};
    // Many remembered speakers, so that the new file is larger than the size limit below.
    const auto longFile = [](FakeHost& h) {
        std::string text = kPrevious;
        for (int i = 0; i < 100; ++i) text += "ignore_speaker" + std::to_string(i) + "=1\n";
        h.writeConfig(text);
    };
    const Case cases[] = {
        {"the folder is missing",
         [](FakeHost& h) { h.configFolderOverride = h.configDir + "missing/"; }, nothing, false,
         false, "cannot create a file in its folder: No such file or directory"},
        {"the folder may not be written",
         [](FakeHost& h) {
             chmodOrFail(h.configDir, 0755);
             chmodOrFail(h.configPath(), 0666);
         },
         nothing, true, false, "cannot create a file in its folder: Permission denied"},
        {"the file system's size limit", longFile, [](FakeHost&) { sizeLimit.set(200); }, false,
         false, "cannot write it: File too large"},
        {"flushing to the disk fails", nothing,
         [](FakeHost&) { injected::failCall("fsync", 1, EIO); }, false, false,
         "cannot flush it to the disk: Input/output error"},
        {"putting it in place fails", nothing,
         [](FakeHost&) { injected::failCall("rename", 1, EIO); }, false, false,
         "cannot replace it: Input/output error"},
        {"a folder has taken the file's place",
         nothing,
         [](FakeHost& h) {
             fs::remove(h.configPath());
             fs::create_directory(h.configPath());
         },
         false, false, "cannot replace it: Is a directory"},
        {"at stop, flushing fails", nothing,
         [](FakeHost&) { injected::failCall("fsync", 1, EIO); }, false, true,
         "cannot flush it to the disk: Input/output error"},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(kPrevious);
        c.before(h);
        const std::string path =
            (h.configFolderOverride.empty() ? h.configDir : h.configFolderOverride) +
            "Calmcrest.ini";
        h.load();
        std::string before, after;
        auto run = [&] {
            h.plugin.init();
            c.during(h);
            before = snapshot(path);
            if (c.atStop) h.plugin.shutdown();
            else h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);
            sizeLimit.lift();
            injected::clear();
            after = snapshot(path);
            if (before != after) h.messages.push_back("<the previous file was changed>");
        };
        const std::vector<std::string> messages = c.asUnprivileged ? unprivileged(h, run)
                                                                   : (run(), h.messages);
        std::vector<std::string> expected;
        if (!c.atStop) expected.push_back(kIgnored);
        expected.push_back(notSaved(path, c.reason));
        EXPECT_EQ(messages, expected) << c.name;
        if (fs::exists(fs::path(path).parent_path())) {
            EXPECT_FALSE(fs::exists(path + ".saving")) << c.name << ": temporary file left";
        }
        chmodOrFail(h.configDir, 0700);
    }
}

// Filled to the last block: the new file's write runs out of space.
TEST(SaveFaults, AFullFileSystemLeavesThePreviousFileAndSaysSo) {
    FakeHost h;
    const std::string folder = h.configDir + "small/";
    fs::create_directory(folder);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    h.configFolderOverride = folder;
    h.connections[1][5] = {kUid, "Ann", 0};
    const std::string path = folder + "Calmcrest.ini";
    std::ofstream(path, std::ios::binary) << kPrevious;
    {
        std::ofstream filler(folder + "filler", std::ios::binary);
        const std::string page(4096, 'x');
        for (int i = 0; i < 8 && filler; ++i) filler << page << std::flush;
    }
    h.start();
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);
    EXPECT_EQ(snapshot(path), kPrevious + "<mode 420>");
    EXPECT_EQ(h.messages, (std::vector<std::string>{
                              kIgnored, notSaved(path, "cannot write it: No space left on device")}));
    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"Calmcrest.ini", "filler"}));
    h.unload();
    umount2(folder.c_str(), MNT_DETACH);
}

// A file that is there but cannot be read at start is never replaced: moved aside where it can
// be, else left where it is with saving refused until the next start. Said once, at start.
TEST(LoadFaults, AnUnreadableFileIsNeverOverwritten) {
    enum Outcome { Read, MovedAside, Kept };
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> before;  // as root
        bool asUnprivileged;
        Outcome outcome;
        std::string reason;
        std::string movedTo;  // file name beside Calmcrest.ini
    };
    const Case cases[] = {
        {"a missing file is no failure", [](FakeHost& h) { fs::remove(h.configPath()); }, false,
         Read, "", ""},
        {"a file that may be written but not read",
         [](FakeHost& h) {
             chmodOrFail(h.configDir, 0777);
             chmodOrFail(h.configPath(), 0222);
         },
         true, MovedAside, "Permission denied", "Calmcrest.ini.unreadable"},
        {"a file larger than any settings file",
         [](FakeHost& h) { fs::resize_file(h.configPath(), (64u << 20) + 1); }, false, MovedAside,
         "it is larger than any settings file can be", "Calmcrest.ini.unreadable"},
        {"an earlier unreadable file is kept too",
         [](FakeHost& h) {
             std::ofstream(h.configPath() + ".unreadable") << "earlier";
             fs::resize_file(h.configPath(), (64u << 20) + 1);
         },
         false, MovedAside, "it is larger than any settings file can be",
         "Calmcrest.ini.unreadable-2"},
        {"a folder that may not be searched",
         [](FakeHost& h) {
             chmodOrFail(h.configPath(), 0644);
             chmodOrFail(h.configDir, 0666);
         },
         true, Kept, "Permission denied", ""},
        {"a named pipe",
         [](FakeHost& h) {
             fs::remove(h.configPath());
             ASSERT_EQ(mkfifo(h.configPath().c_str(), 0644), 0);
         },
         false, Kept, "it is not a regular file", ""},
        {"a folder",
         [](FakeHost& h) {
             fs::remove(h.configPath());
             fs::create_directory(h.configPath());
         },
         false, Kept, "it is not a regular file", ""},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(kPrevious);
        const std::string path = h.configPath();
        c.before(h);
        const std::string previous = snapshot(path);
        const std::string earlier = snapshot(path + ".unreadable");
        h.load();
        alarm(30);  // reading must never block; a hang ends the test program
        const auto run = [&] {
            h.plugin.init();
            h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);
            h.plugin.shutdown();
        };
        const std::vector<std::string> messages = c.asUnprivileged ? unprivileged(h, run)
                                                                   : (run(), h.messages);
        alarm(0);
        chmodOrFail(h.configDir, 0700);

        std::vector<std::string> expected;
        const std::string aside = h.configDir + c.movedTo;
        if (c.outcome == MovedAside)
            expected.push_back("Calmcrest could not read its settings file (" + c.reason +
                               ") and runs on its defaults; the file was moved to " + aside + ".");
        if (c.outcome == Kept)
            expected.push_back("Calmcrest could not read its settings file " + path + " (" +
                               c.reason +
                               ") and runs on its defaults; the file is left as it is, and no "
                               "settings are saved until the next start.");
        expected.push_back(kIgnored);
        if (c.outcome == Kept) {
            const std::string refused =
                notSaved(path, "the file there could not be read at start and is kept as it was");
            expected.push_back(refused);  // the action's save
            expected.push_back(refused);  // the save at stop
        }
        EXPECT_EQ(messages, expected) << c.name;

        if (c.outcome == MovedAside) {
            EXPECT_EQ(snapshot(aside), previous) << c.name << ": moved aside whole";
            if (c.movedTo != "Calmcrest.ini.unreadable") {
                EXPECT_EQ(snapshot(path + ".unreadable"), earlier) << c.name;
            }
        }
        if (c.outcome == Kept) {
            EXPECT_EQ(snapshot(path), previous) << c.name << ": left whole";
        }
        if (c.outcome != Kept) {
            // Saving goes on, from the defaults, as after a first start.
            EXPECT_EQ(h.readConfig(), kDefaults + "ignore_" + kUid + "=1\n") << c.name;
        }
    }
}

TEST(Saving, NewContentReachesTheDiskBeforeItReplacesTheFile) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.start();
    const std::string folder = fs::canonical(h.configDir).string();
    const std::string path = folder + "/Calmcrest.ini";
    injected::startTrace();
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);
    EXPECT_EQ(injected::trace(),
              (std::vector<std::string>{"fsync " + path + ".saving",
                                        "rename " + path + ".saving " + path, "fsync " + folder}));
    injected::clear();

    // Once the rename is done the old file cannot come back; the listener is told that the
    // change may not survive a power cut.
    injected::failCall("fsync", 2, EIO);
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);
    injected::clear();
    EXPECT_EQ(h.messages.back(),
              notSaved(h.configPath(), "cannot make the replacement durable: Input/output error"));
    EXPECT_EQ(h.readConfig(), kDefaults);
}

TEST(Saving, ATemporaryFileLeftByAnInterruptedSaveIsRemoved) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    std::ofstream(h.configPath() + ".saving") << "pluginEnabled=0\nignore_half";
    h.start();
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);
    EXPECT_EQ(folderEntries(h.configDir), std::vector<std::string>{"Calmcrest.ini"});
    EXPECT_EQ(h.readConfig(), kDefaults + "ignore_" + kUid + "=1\n");
    EXPECT_EQ(h.messages, std::vector<std::string>{kIgnored});
}

TEST(Saving, KeepsTheFilesModeAndWritesThroughALink) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    const std::string real = h.configDir + "dotfiles/calmcrest.ini";
    fs::create_directory(h.configDir + "dotfiles");
    std::ofstream(real) << kPrevious;
    chmodOrFail(real, 0600);
    fs::create_symlink("dotfiles/calmcrest.ini", h.configPath());
    h.start();
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, 4, 5);
    EXPECT_TRUE(fs::is_symlink(h.configPath()));
    EXPECT_EQ(snapshot(real), "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\nnormLevelDB=10\n"
                              "ignore_" + kUid + "=1\nignore_bob-unique-identifier=1\n"
                              "limiter_carl=-3\n<mode 384>");
    EXPECT_EQ(folderEntries(h.configDir + "dotfiles"), std::vector<std::string>{"calmcrest.ini"});
}

}  // namespace
