// The settings file under real faults: a file that cannot be read at start is never destroyed,
// and a save that fails leaves the previous file whole and says so in the chat tab.
#include "fake_host.h"
#include "injected_faults.h"
#include "voices.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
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

const std::string kPrevious =
    "# the listener's own\npluginEnabled=1\nlimiterDB=-20\n"
    "ignore_bob-unique-identifier=1\nlimiter_carl=-3\n";
const std::string kIgnored = "'Ann' is now IGNORED by Calmcrest.";
const std::string kNoLongerIgnored = "'Ann' is no longer ignored by Calmcrest.";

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
    return "Calmcrest: your settings were NOT saved (" + reason + ") to " + path + ".";
}

std::string unconfirmed(const std::string& path, const std::string& reason) {
    return "Calmcrest: your settings were saved but not confirmed on the disk (" + reason +
           "); the change is in the file but may not survive a power cut: " + path + ".";
}

// Our temporary files in a folder: the file's name, ".saving", and what follows.
std::vector<std::string> temporaryFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (name.rfind("Calmcrest.ini.saving", 0) == 0) names.push_back(name);
    }
    return names;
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
    struct sigaction ignore {
    }, old{};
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
        {"a folder has taken the file's place", nothing,
         [](FakeHost& h) {
             fs::remove(h.configPath());
             fs::create_directory(h.configPath());
         },
         false, false, "it is a folder, not a file"},
        {"at stop, flushing fails", nothing, [](FakeHost&) { injected::failCall("fsync", 1, EIO); },
         false, true, "cannot flush it to the disk: Input/output error"},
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
            else h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
            sizeLimit.lift();
            injected::clear();
            after = snapshot(path);
            if (before != after) h.messages.push_back("<the previous file was changed>");
        };
        const std::vector<std::string> messages =
            c.asUnprivileged ? unprivileged(h, run) : (run(), h.messages);
        std::vector<std::string> expected;
        if (!c.atStop) expected.push_back(kIgnored);
        expected.push_back(notSaved(path, c.reason));
        EXPECT_EQ(messages, expected) << c.name;
        if (fs::exists(fs::path(path).parent_path())) {
            EXPECT_EQ(temporaryFiles(fs::path(path).parent_path()), std::vector<std::string>{})
                << c.name << ": temporary file left";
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
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_EQ(snapshot(path), kPrevious + "<mode 420>");
    EXPECT_EQ(h.messages,
              (std::vector<std::string>{
                  kIgnored, notSaved(path, "cannot write it: No space left on device")}));
    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"Calmcrest.ini", "filler"}));
    h.unload();
    umount2(folder.c_str(), MNT_DETACH);
}

// A file that is there but cannot be read at start is never replaced: moved aside where it can
// be, else left where it is with saving refused until the next start. Said once, at start.
// A file as a save writes it, of exactly 64 MiB, the most a start reads: a thousand-byte
// identifier to each mark, the last one longer to make up the size.
std::string fileOfTheLargestSize() {
    constexpr size_t kLargest = 64u << 20;
    std::string text = kDefaults;
    const std::string padding(1000, 'p');
    char number[16];
    for (int k = 0;; ++k) {
        std::snprintf(number, sizeof number, "%06d", k);
        const std::string line = "ignore_big-" + std::string(number) + padding + "=1\n";
        if (text.size() + 2 * line.size() > kLargest) {
            const size_t rest = kLargest - text.size() - line.size();
            text += "ignore_big-" + std::string(number) + padding + std::string(rest, 'q') + "=1\n";
            return text;
        }
        text += line;
    }
}

// A save that would write more than a start reads is refused, NOT saved, and the file stays as
// it was; the stop writes what the file held, and the next start reads it.
TEST(SaveFaults, NothingIsWrittenThatTheStartCouldNotRead) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    const std::string largest = fileOfTheLargestSize();
    ASSERT_EQ(largest.size(), 64u << 20);
    h.writeConfig(largest);
    h.start();
    ASSERT_TRUE(h.messages.empty()) << h.messages.front();
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_EQ(h.messages,
              (std::vector<std::string>{kIgnored,
                                        notSaved(h.configPath(),
                                                 "the file would be larger than the 64 MiB "
                                                 "Calmcrest reads at start")}));
    EXPECT_TRUE(h.readConfig() == largest) << "the file as it was";
    EXPECT_EQ(h.play(1, 5, voice()), voice()) << "Ann is ignored until the client closes";
    h.messages.clear();
    h.unload();
    EXPECT_TRUE(h.messages.empty()) << h.messages.front();
    EXPECT_TRUE(h.readConfig() == largest);
    h.start();
    EXPECT_TRUE(h.messages.empty()) << h.messages.front();
    EXPECT_EQ(folderEntries(h.configDir), std::vector<std::string>{"Calmcrest.ini"});
    AGCState ann;
    EXPECT_EQ(h.play(1, 5, voice()), leveled(ann, voice(), {})) << "the mark was not saved";
}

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
            h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
            h.plugin.shutdown();
        };
        const std::vector<std::string> messages =
            c.asUnprivileged ? unprivileged(h, run) : (run(), h.messages);
        alarm(0);
        chmodOrFail(h.configDir, 0700);

        std::vector<std::string> expected;
        const std::string aside = h.configDir + c.movedTo;
        const std::string unread =
            "Calmcrest runs on its defaults: its settings file could not be read (" + c.reason;
        if (c.outcome == MovedAside)
            expected.push_back(unread + ") and was moved aside to " + aside + ".");
        if (c.outcome == Kept)
            expected.push_back(unread +
                               "); it is left as it is, and no settings are saved until "
                               "the next start: " +
                               path + ".");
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
        if (c.outcome == Kept) { EXPECT_EQ(snapshot(path), previous) << c.name << ": left whole"; }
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
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    const std::vector<std::string> calls = injected::trace();
    ASSERT_EQ(calls.size(), 3u);
    const std::string temporary = calls[0].substr(std::strlen("fsync "));
    EXPECT_EQ(temporary.rfind(path + ".saving-", 0), 0u) << calls[0];
    EXPECT_EQ(calls,
              (std::vector<std::string>{"fsync " + temporary, "rename " + temporary + " " + path,
                                        "fsync " + folder}));
    injected::clear();

    // Once the rename is done the old file cannot come back: the change is saved, but the
    // listener is told that it may not survive a power cut.
    injected::failCall("fsync", 2, EIO);
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    injected::clear();
    EXPECT_EQ(h.messages.back(),
              unconfirmed(h.configPath(),
                          "cannot make the replacement durable: Input/output error"));
    EXPECT_EQ(h.readConfig(), kDefaults);
}

// What saves cut off left behind, in this client or another, goes at the next save; what a save
// under way holds locked stays, and so does what is not ours.
TEST(Saving, TemporaryFilesLeftByInterruptedSavesAreRemoved) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    const std::vector<std::string> left = {"Calmcrest.ini.saving",  // an older release's name
                                           "Calmcrest.ini.saving-0123456789abcdef"};
    const std::vector<std::string> notOurs = {"Calmcrest.ini.savings", "Other.ini.saving-01"};
    const std::string held = "Calmcrest.ini.saving-fedcba9876543210";
    for (const auto& name : left)
        std::ofstream(h.configDir + name) << "pluginEnabled=0\nignore_half";
    for (const auto& name : notOurs) std::ofstream(h.configDir + name) << "the listener's";
    const int holder = open((h.configDir + held).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);  // as another client's save under way holds it
    h.start();
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_EQ(folderEntries(h.configDir),
              (std::vector<std::string>{"Calmcrest.ini", held, notOurs[0], notOurs[1]}));
    EXPECT_EQ(h.readConfig(), kDefaults + "ignore_" + kUid + "=1\n");

    close(holder);  // that save was cut off
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_EQ(folderEntries(h.configDir),
              (std::vector<std::string>{"Calmcrest.ini", notOurs[0], notOurs[1]}));
    EXPECT_EQ(h.messages, (std::vector<std::string>{kIgnored, kNoLongerIgnored}));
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
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_TRUE(fs::is_symlink(h.configPath()));
    EXPECT_EQ(snapshot(real),
              "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\nnormLevelDB=10\n"
              "ignore_" +
                  kUid +
                  "=1\nignore_bob-unique-identifier=1\n"
                  "limiter_carl=-3\n<mode 384>");
    EXPECT_EQ(folderEntries(h.configDir + "dotfiles"), std::vector<std::string>{"calmcrest.ini"});
}

// ---- Two clients on one folder ----

// A settings file of many remembered speakers, as a save writes it; with Ann's mark or without.
std::string largeFile(bool annIgnored) {
    std::string text = kDefaults;
    if (annIgnored) text += "ignore_" + kUid + "=1\n";
    for (int i = 0; i < 20000; ++i)
        text += "limiter_speaker-" + std::to_string(100000 + i) + "=-12\n";
    return text;
}

// The ends of two pipes that the test keeps: closing `go` starts every child at once, closing
// `stop` ends the reader.
struct StartAndStop {
    int go[2] = {-1, -1}, stop[2] = {-1, -1};
    bool open() { return pipe(go) == 0 && pipe(stop) == 0; }
};

// Starts a child process that waits for the start, runs `body` and sends back what it returns.
pid_t startChild(const StartAndStop& p, int& result, const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        close(p.go[1]);
        close(p.stop[1]);
        char c;
        while (read(p.go[0], &c, 1) > 0) {}
        const std::string text = body();
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(out[1]);
    result = out[0];
    return pid;
}

std::string collect(pid_t pid, int result) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(result, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(result);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "<child status " + std::to_string(status) + ">\n";
    return text;
}

// Two clients, each with its own copy of the library, toggle Ann's mark on one large file at
// once, while a third process reads the file without pause. Returns every line that is not the
// action's own, and a line for reads that found the file other than whole.
std::vector<std::string> twoClientsAtOnce(const std::string& folder) {
    const std::string withAnn = largeFile(true), withoutAnn = largeFile(false);
    StartAndStop p;
    if (!p.open()) return {"<no pipe>"};
    const auto client = [&] {
        auto other = std::make_unique<FakeHost>();
        other->configFolderOverride = folder;
        other->connections[1][5] = {kUid, "Ann", 0};
        other->start();
        for (int i = 0; i < 60; ++i)
            other->plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
        other->unload();
        // A save of this file may hold the folder longer than the other waits on a busy machine;
        // that client then says the folder is held, and goes ahead: no fault of this test's.
        const std::string held = "Calmcrest: another program holds the settings folder locked";
        std::string unexpected;
        for (const auto& m : other->messages)
            if (m != kIgnored && m != kNoLongerIgnored && m.rfind(held, 0) != 0)
                unexpected += m + "\n";
        other.reset();
        return unexpected;
    };
    const auto reader = [&] {
        long reads = 0, torn = 0;
        fcntl(p.stop[0], F_SETFL, O_NONBLOCK);
        for (char c; read(p.stop[0], &c, 1) != 0; ++reads) {
            std::ifstream in(folder + "Calmcrest.ini", std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (text.str() != withAnn && text.str() != withoutAnn) ++torn;
        }
        std::string lines;
        if (reads < 10) lines += "<the file was read only " + std::to_string(reads) + " times>\n";
        if (torn)
            lines += "<" + std::to_string(torn) + " of " + std::to_string(reads) +
                     " reads found the file torn>\n";
        return lines;
    };
    int results[3];
    const pid_t readerPid = startChild(p, results[0], reader);
    const pid_t first = startChild(p, results[1], client);
    const pid_t second = startChild(p, results[2], client);
    close(p.go[0]);
    close(p.go[1]);
    close(p.stop[0]);
    std::string lines = collect(first, results[1]) + collect(second, results[2]);
    close(p.stop[1]);
    lines += collect(readerPid, results[0]);
    std::vector<std::string> found;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A line shortened in the middle of its path: within the host's 255 bytes, whole characters,
// the fixed text whole before it and the end of the path whole after it.
void expectShortened(const std::string& line, const std::string& before, const std::string& path,
                     const std::string& after) {
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 255u);
    EXPECT_TRUE(validUtf8(line));
    EXPECT_EQ(line.rfind(before + "/tmp/calmcrest-host-", 0), 0u);
    const std::string tail = "-folder/Calmcrest.ini" + after;
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_NE(line.find("\u2026"), std::string::npos);
    EXPECT_GT(before.size() + path.size() + after.size(), 255u) << "the path was short enough";
}

// Saves where the file is shared by two clients, linked, protected by its owner, or only half
// confirmed, and the chat lines with a long folder. Each case starts from the listener's file
// (kPrevious), then toggles Ann's mark; what the chat said, and what is on the disk, is checked.
TEST(SaveFaults, SharedLinkedProtectedOrHalfConfirmed) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> before;  // as root, before the start
        bool asUnprivileged;
        // The chat lines and what stands in the folder afterwards, as root.
        std::function<void(FakeHost&, const std::vector<std::string>&)> check;
        // In place of starting and one toggle: what to do, returning the lines to check.
        std::function<std::vector<std::string>(FakeHost&)> act = nullptr;
    };
    const auto toOwner = [](FakeHost& h) {
        ASSERT_EQ(chown(h.configDir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(h.configPath().c_str(), 65534, 65534), 0);
    };
    const std::string saved =
        "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\nnormLevelDB=10\n"
        "ignore_" +
        kUid +
        "=1\nignore_bob-unique-identifier=1\n"
        "limiter_carl=-3\n";
    const std::string longFolder = [] {
        std::string f;
        for (int i = 0; i < 7; ++i) f += "settings-of-a-listener-with-a-long-folder/";
        return f;
    }();
    const Case cases[] = {
        {"two clients at once on a large file",
         [](FakeHost& h) { h.writeConfig(largeFile(false)); }, false,
         [](FakeHost& h, const std::vector<std::string>& lines) {
             EXPECT_EQ(lines, std::vector<std::string>{}) << "no false NOT saved, no torn read";
             const std::string last = h.readConfig().value_or("");
             EXPECT_TRUE(last == largeFile(true) || last == largeFile(false));
             EXPECT_EQ(folderEntries(h.configDir), std::vector<std::string>{"Calmcrest.ini"});
         },
         [](FakeHost& h) { return twoClientsAtOnce(h.configDir); }},
        {"a folder at our temporary names",
         [](FakeHost& h) {
             fs::create_directory(h.configDir + "Calmcrest.ini.saving");
             fs::create_directory(h.configDir + "Calmcrest.ini.saving-0123456789abcdef");
         },
         false,
         [&](FakeHost& h, const std::vector<std::string>& lines) {
             EXPECT_EQ(lines, std::vector<std::string>{kIgnored});
             EXPECT_EQ(h.readConfig(), saved);
             EXPECT_EQ(folderEntries(h.configDir),
                       (std::vector<std::string>{"Calmcrest.ini", "Calmcrest.ini.saving",
                                                 "Calmcrest.ini.saving-0123456789abcdef"}));
         }},
        {"a file its owner made read-only",
         [&](FakeHost& h) {
             toOwner(h);
             chmodOrFail(h.configDir, 0755);
             chmodOrFail(h.configPath(), 0444);
         },
         true,
         [](FakeHost& h, const std::vector<std::string>& lines) {
             EXPECT_EQ(lines, (std::vector<std::string>{kIgnored,
                                                        notSaved(h.configPath(),
                                                                 "the file may not be "
                                                                 "written: Permission denied")}));
             EXPECT_EQ(snapshot(h.configPath()), kPrevious + "<mode 292>");
             EXPECT_EQ(folderEntries(h.configDir), std::vector<std::string>{"Calmcrest.ini"});
         }},
        {"a link to a file not there yet",
         [](FakeHost& h) {
             fs::remove(h.configPath());
             fs::create_directory(h.configDir + "real");
             fs::create_symlink("real/Calmcrest.ini", h.configPath());
         },
         false,
         [](FakeHost& h, const std::vector<std::string>& lines) {
             EXPECT_EQ(lines, std::vector<std::string>{kIgnored});
             EXPECT_EQ(fs::read_symlink(h.configPath()), "real/Calmcrest.ini");
             EXPECT_EQ(h.readConfig(), kDefaults + "ignore_" + kUid + "=1\n");
             EXPECT_EQ(folderEntries(h.configDir + "real"),
                       std::vector<std::string>{"Calmcrest.ini"});
         }},
        {"a link into a folder that is not there",
         [](FakeHost& h) {
             fs::remove(h.configPath());
             fs::create_symlink("gone/Calmcrest.ini", h.configPath());
         },
         false,
         [](FakeHost& h, const std::vector<std::string>& lines) {
             EXPECT_EQ(lines, (std::vector<std::string>{
                                  kIgnored, notSaved(h.configPath(),
                                                     "cannot create a file in the folder its link "
                                                     "leads to: No such file or directory")}));
             EXPECT_EQ(fs::read_symlink(h.configPath()), "gone/Calmcrest.ini");
             EXPECT_EQ(folderEntries(h.configDir), std::vector<std::string>{"Calmcrest.ini"});
         }},
        {"a folder that may be written but not read",
         [&](FakeHost& h) {
             toOwner(h);
             chmodOrFail(h.configDir, 0300);
         },
         true,
         [&](FakeHost& h, const std::vector<std::string>& lines) {
             EXPECT_EQ(lines,
                       (std::vector<std::string>{kIgnored,
                                                 unconfirmed(h.configPath(),
                                                             "cannot make the replacement durable: "
                                                             "Permission denied")}));
             chmodOrFail(h.configDir, 0700);
             EXPECT_EQ(h.readConfig(), saved) << "the change is in the file";
             EXPECT_EQ(folderEntries(h.configDir), std::vector<std::string>{"Calmcrest.ini"});
         }},
        {"a long folder with a folder in the file's place",
         [&](FakeHost& h) {
             h.configFolderOverride = h.configDir + longFolder;
             fs::create_directories(h.configFolderOverride + "Calmcrest.ini");
         },
         false,
         [&](FakeHost& h, const std::vector<std::string>& lines) {
             const std::string path = h.configFolderOverride + "Calmcrest.ini";
             ASSERT_EQ(lines.size(), 3u);
             expectShortened(lines[0],
                             "Calmcrest runs on its defaults: its settings file could not be read "
                             "(it is not a regular file); it is left as it is, and no settings are "
                             "saved until the next start: ",
                             path, ".");
             EXPECT_EQ(lines[1], kIgnored);
             expectShortened(lines[2],
                             "Calmcrest: your settings were NOT saved (the file there could not be "
                             "read at start and is kept as it was) to ",
                             path, ".");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(kPrevious);
        c.before(h);
        std::vector<std::string> lines;
        if (c.act) {
            lines = c.act(h);
        } else {
            h.load();
            const auto run = [&] {
                h.plugin.init();
                h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
            };
            lines = c.asUnprivileged ? unprivileged(h, run) : (run(), h.messages);
        }
        c.check(h, lines);
        chmodOrFail(h.configDir, 0700);
    }
}

}  // namespace
