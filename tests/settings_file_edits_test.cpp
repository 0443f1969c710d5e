// The settings file as people really edit and place it: saved by another editor's encoding or
// line ends, edited by hand while the client runs, shared by a second client, in a folder with a
// long path, or with something other than a file at the end of a link.
#include "fake_host.h"
#include "injected_faults.h"
#include "voices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kIgnored = "'Ann' is now IGNORED by Calmcrest.";
const std::string kBobIgnored = "'Bob' is now IGNORED by Calmcrest.";
const std::string kBobUid = "bob-unique-identifier-00002=";

std::string globals(const char* enabled, const char* limiter) {
    return std::string("pluginEnabled=") + enabled + "\nglobalNormalize=1\nlimiterDB=" + limiter +
           "\nnormLevelDB=10\n";
}

// Text as an editor saves it in UTF-16, byte-order mark first.
std::string utf16(const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

std::string fileAt(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string notSaved(const std::string& path, const std::string& reason) {
    return "Calmcrest: your settings were NOT saved (" + reason + ") to " + path + ".";
}

// Files as other editors write them: the store they give, as the next save writes it.
TEST(ReadAsMeant, OtherEncodingsAndLineEnds) {
    const std::u16string notepad = u"limiterDB=-20\r\nignore_bob=1\r\nnorm_bob=0\r\n";
    const std::string fromNotepad = globals("1", "-20") + "ignore_bob=1\nnorm_bob=0\n";
    const struct {
        const char* name;
        std::string file, saved;
    } cases[] = {
        {"UTF-16 LE, as Notepad saves \"Unicode\"", utf16(notepad, false), fromNotepad},
        {"UTF-16 BE", utf16(notepad, true), fromNotepad},
        {"UTF-16 beyond ASCII: an accent and a pair of surrogates",
         utf16(u"ignore_b\u00e9=1\nignore_\U0001F600=1\n", false),
         globals("1", "-10") + "ignore_b\xc3\xa9=1\nignore_\xf0\x9f\x98\x80=1\n"},
        {"UTF-16 without a last line end", utf16(u"pluginEnabled=0", false), globals("0", "-10")},
        {"carriage returns alone, as old Mac editors end lines",
         "pluginEnabled=0\rlimiterDB=-20\rignore_bob=1\rnorm_bob=1\r",
         globals("0", "-20") + "ignore_bob=1\nnorm_bob=1\n"},
        {"every line end in one file",
         "pluginEnabled=0\nlimiterDB=-20\r\nignore_bob=1\rnorm_bob=1\r\r\n\nignore_ann=true",
         globals("0", "-20") + "ignore_ann=1\nignore_bob=1\nnorm_bob=1\n"},
        {"an empty file", "", kDefaults},
        {"comments and blank lines alone", "# mine\n\n; also mine\r\n   \n", kDefaults},
        {"UTF-16 comments alone", utf16(u"# mine\r\n", false), kDefaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.writeConfig(c.file);
        h.start();
        h.plugin.shutdown();
        EXPECT_EQ(h.readConfig(), c.saved);
        EXPECT_EQ(h.messages, std::vector<std::string>{});
        EXPECT_EQ(folderEntries(h.configDir), std::vector<std::string>{"Calmcrest.ini"});
    }
}

// Content that still yields no setting is never overwritten: it is moved aside whole and the chat
// tab says so; saving goes on from the defaults.
TEST(ReadAsMeant, ContentWithoutAUsableLineIsKeptAside) {
    const struct {
        const char* name;
        std::string file, reason;
    } cases[] = {
        {"binary bytes",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         "it holds no line Calmcrest can use"},
        {"prose without a setting", "my settings: ceiling -20, ignore Bob\n",
         "it holds no line Calmcrest can use"},
        {"UTF-16 without its byte-order mark", utf16(u"limiterDB=-20\r\n", false).substr(2),
         "it holds no line Calmcrest can use"},
        {"UTF-16 broken off inside a character", utf16(u"limiterDB=-20", false) + "x",
         "it is UTF-16 text broken off inside a character"},
        {"UTF-16 with half a surrogate pair", utf16(u"limiterDB=-20\xd800", true),
         "it is UTF-16 text broken off inside a character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(c.file);
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
        h.plugin.shutdown();
        const std::string aside = h.configPath() + ".unreadable";
        EXPECT_EQ(h.messages,
                  (std::vector<std::string>{"Calmcrest runs on its defaults: its settings file "
                                            "could not be read (" +
                                                c.reason + ") and was moved aside to " + aside +
                                                ".",
                                            kIgnored}));
        EXPECT_EQ(fileAt(aside), c.file);
        EXPECT_EQ(h.readConfig(), kDefaults + "ignore_" + kUid + "=1\n");
    }
}

// The listener's file at start, and what their editor makes of it while the client runs.
const std::string kStart =
    "pluginEnabled=1\nglobalNormalize=1\nlimiterDB=-20\nnormLevelDB=10\n"
    "ignore_carl=1\nlimiter_carl=-3\n";

// A hand edit between two saves, or before the close, is read as at start and the listener's
// action laid over it: both are in the file, and the chat tab says nothing more than the action.
TEST(HandEdits, AnEditIsKeptWithTheNextAction) {
    const auto toggleAnn = [](FakeHost& h) {
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    };
    const auto toggleEnable = [](FakeHost& h) {
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
    };
    const auto close = [](FakeHost& h) { h.plugin.shutdown(); };
    const struct {
        const char* name;
        std::string edited;
        std::function<void(FakeHost&)> action;
        std::vector<std::string> lines;
        std::string saved;
    } cases[] = {
        {"a line added, then an action",
         kStart + "ignore_dora=1\n",
         toggleAnn,
         {kIgnored},
         globals("1", "-20") + "ignore_" + kUid +
             "=1\nignore_carl=1\nignore_dora=1\n"
             "limiter_carl=-3\n"},
        {"a line removed, then an action",
         globals("1", "-20") + "ignore_carl=1\n",
         toggleAnn,
         {kIgnored},
         globals("1", "-20") + "ignore_" + kUid + "=1\nignore_carl=1\n"},
        {"the ceiling changed in place, the same size",
         kStart.substr(0, 44) + "-25" + kStart.substr(47),
         toggleEnable,
         {"Calmcrest is now DISABLED."},
         globals("0", "-25") + "ignore_carl=1\nlimiter_carl=-3\n"},
        {"a mark removed by the listener, set again by the action",
         globals("1", "-20") + "limiter_carl=-3\n",
         toggleAnn,
         {kIgnored},
         globals("1", "-20") + "ignore_" + kUid + "=1\nlimiter_carl=-3\n"},
        {"a line added, then the close",
         kStart + "ignore_dora=1\n",
         close,
         {},
         globals("1", "-20") + "ignore_carl=1\nignore_dora=1\nlimiter_carl=-3\n"},
        {"a line removed, then the close", globals("1", "-15"), close, {}, globals("1", "-15")},
        {"saved again by Notepad as UTF-16, then an action",
         utf16(u"limiterDB=-5\r\nignore_carl=1\r\n", false),
         toggleAnn,
         {kIgnored},
         globals("1", "-5") + "ignore_" + kUid + "=1\nignore_carl=1\n"},
        {"emptied, then the close", "", close, {}, kDefaults},
        {"removed, then the close: as a missing file at start, nothing is forgotten",
         kStart,
         [](FakeHost& h) {
             fs::remove(h.configPath());
             h.plugin.shutdown();
         },
         {},
         globals("1", "-20") + "ignore_carl=1\nlimiter_carl=-3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(kStart);
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes, 0);  // no save
        h.writeConfig(c.edited);
        c.action(h);
        h.plugin.shutdown();
        EXPECT_EQ(h.readConfig(), c.saved);
        std::vector<std::string> lines = {
            "Calmcrest: Reset native volume for 1 TeamSpeak clients."};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(h.messages, lines);
        EXPECT_EQ(folderEntries(h.configDir), std::vector<std::string>{"Calmcrest.ini"});
    }
}

// An edit read before a save is in effect from then on, as it would be after a restart.
TEST(HandEdits, AnEditTakesEffectOnceRead) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.connections[1][6] = {kBobUid, "Bob", 0};
    h.writeConfig(kStart);
    h.start();
    AGCState ann;
    ASSERT_EQ(h.play(1, 5, voice()), leveled(ann, voice(), {-20.0f, 10.0f, true}));
    h.writeConfig(globals("1", "-25") + "limiter_" + kBobUid + "=-3\n");
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_EQ(h.play(1, 5, voice()), voice()) << "Ann's mark, set after the edit was read";
    AGCState bob;
    EXPECT_EQ(h.play(1, 6, voice()), leveled(bob, voice(), {-3.0f, 10.0f, true}))
        << "Bob's hand-made ceiling, for Bob already known";
    EXPECT_EQ(h.readConfig(),
              globals("1", "-25") + "ignore_" + kUid + "=1\nlimiter_" + kBobUid + "=-3\n");
    h.plugin.shutdown();
    h.plugin.init();
    EXPECT_EQ(h.play(1, 5, voice()), voice()) << "Ann's mark, after a restart";
}

// A speaker heard before the file is in place (the client plays voices also around the start)
// meets what the file remembers for them at their next block.
TEST(HandEdits, ASpeakerMetBeforeTheFileIsInPlaceMeetsItNext) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.connections[1][6] = {kBobUid, "Bob", 0};
    h.writeConfig("ignore_" + kUid + "=1\nlimiter_" + kBobUid + "=-25\n");
    h.load();
    AGCState ann, bob;
    ASSERT_EQ(h.play(1, 5, voice()), leveled(ann, voice(), {}));
    ASSERT_EQ(h.play(1, 6, voice()), leveled(bob, voice(), {}));
    h.plugin.init();
    EXPECT_EQ(h.play(1, 5, voice()), voice()) << "Ann's mark";
    EXPECT_EQ(h.play(1, 6, voice()), leveled(bob, voice(), {-25.0f, 10.0f, true}))
        << "Bob's own ceiling, his leveling going on";
}

// Where the edited file cannot be read, it is moved aside under a name of its own, the chat tab
// says where, and the save goes on from what the plug-in held.
TEST(HandEdits, AnEditThatCannotBeReadIsKeptAside) {
    const struct {
        const char* name;
        std::string edited, reason, asideName;
        bool earlierAside;
    } cases[] = {
        {"no usable line", "limiterDB -25 please\n", "it holds no line Calmcrest can use",
         "Calmcrest.ini.edited", false},
        {"UTF-16 broken off", utf16(u"limiterDB=-25", false) + "x",
         "it is UTF-16 text broken off inside a character", "Calmcrest.ini.edited", false},
        {"an earlier one kept too", "garbage\n", "it holds no line Calmcrest can use",
         "Calmcrest.ini.edited-2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(kStart);
        if (c.earlierAside) std::ofstream(h.configPath() + ".edited") << "earlier";
        h.start();
        h.writeConfig(c.edited);
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
        const std::string aside = h.configDir + c.asideName;
        EXPECT_EQ(h.messages,
                  (std::vector<std::string>{kIgnored,
                                            "Calmcrest: its settings file was changed outside "
                                            "Calmcrest and could not be read (" +
                                                c.reason + "); it was moved aside to " + aside +
                                                "."}));
        EXPECT_EQ(fileAt(aside), c.edited);
        EXPECT_EQ(h.readConfig(),
                  globals("1", "-20") + "ignore_" + kUid + "=1\nignore_carl=1\nlimiter_carl=-3\n");
        if (c.earlierAside) { EXPECT_EQ(fileAt(h.configPath() + ".edited"), "earlier"); }
    }
}

// Two clients sharing one folder, one library each, saving in turn: each reads what the other
// wrote before laying its own action over it, so the last writer's file holds both, and neither
// says more than its actions.
TEST(HandEdits, ASecondClientSharingTheFolder) {
    FakeHost first;
    first.writeConfig(kStart);
    first.start();
    FakeHost second;  // from here on, the host of both plug-ins' calls
    second.configFolderOverride = first.configDir;
    second.connections[1][5] = {kUid, "Ann", 0};
    second.connections[1][6] = {kBobUid, "Bob", 0};
    second.start();
    first.handOverTable();
    const auto toggle = [](FakeHost& h, anyID client) {
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, client);
    };
    toggle(first, 5);
    toggle(second, 6);
    toggle(first, 5);  // Ann no longer ignored
    first.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
    second.plugin.shutdown();
    EXPECT_EQ(first.readConfig(),
              globals("0", "-20") + "ignore_" + kBobUid + "=1\nignore_carl=1\nlimiter_carl=-3\n");
    first.unload();
    EXPECT_EQ(first.readConfig(),
              globals("0", "-20") + "ignore_" + kBobUid + "=1\nignore_carl=1\nlimiter_carl=-3\n");
    EXPECT_EQ(second.messages, (std::vector<std::string>{kIgnored, kBobIgnored,
                                                         "'Ann' is no longer ignored by Calmcrest.",
                                                         "Calmcrest is now DISABLED."}));
    EXPECT_EQ(folderEntries(first.configDir), std::vector<std::string>{"Calmcrest.ini"});
}

// A second client's save under way holds the folder: ours waits for it to end, then reads what
// it wrote, so neither save is lost.
TEST(HandEdits, ASaveWaitsForAnotherClientsSaveUnderWay) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.writeConfig(kStart);
    h.start();
    const int folder = open(h.configDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);  // as the other client's save holds it
    std::thread action(
        [&] { h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a save takes about as long
    EXPECT_EQ(h.readConfig(), kStart) << "our save waits";
    h.writeConfig(kStart + "ignore_dora=1\n");  // what the other client saved
    close(folder);
    action.join();
    EXPECT_EQ(h.readConfig(), globals("1", "-20") + "ignore_" + kUid +
                                  "=1\nignore_carl=1\nignore_dora=1\nlimiter_carl=-3\n");
    EXPECT_EQ(h.messages, std::vector<std::string>{kIgnored});
}

// Another process holds a folder locked, as `flock -x` does, until this goes.
class LockedByAnotherProcess {
public:
    explicit LockedByAnotherProcess(const std::string& folder) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        child_ = fork();
        if (child_ == 0) {  // only what may be called after fork in a process with threads
            close(ready[0]);
            close(release[1]);  // the end of the parent's, whose closing lets go
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            const char locked = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (write(ready[1], &locked, 1) != 1) _exit(1);
            char any;
            while (read(release[0], &any, 1) > 0) {}
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char locked = 'n';
        locked_ = child_ > 0 && read(ready[0], &locked, 1) == 1 && locked == 'y';
        close(ready[0]);
    }
    ~LockedByAnotherProcess() {
        if (release_ >= 0) close(release_);
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

// Another program holds the settings folder locked for the whole of three actions and the stop:
// every save goes ahead after a short wait with its change, and the chat tab says once, after
// the first action's line, that the folder is held.
TEST(HandEdits, AFolderHeldByAnotherProgramIsSaidOnceAndEverySaveGoesAhead) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.writeConfig(kStart);
    h.start();
    const LockedByAnotherProcess other(h.configDir);
    ASSERT_TRUE(other.locked());
    for (int k = 0; k < 3; ++k)
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    EXPECT_EQ(h.readConfig(),
              globals("1", "-20") + "ignore_" + kUid + "=1\nignore_carl=1\nlimiter_carl=-3\n");
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
    h.plugin.shutdown();
    EXPECT_EQ(h.readConfig(),
              globals("0", "-20") + "ignore_" + kUid + "=1\nignore_carl=1\nlimiter_carl=-3\n");
    EXPECT_EQ(h.messages,
              (std::vector<std::string>{
                  kIgnored,
                  "Calmcrest: another program holds the settings folder locked; saves wait for it "
                  "only briefly, then go ahead: " +
                      h.configDir + ".",
                  "'Ann' is no longer ignored by Calmcrest.", kIgnored,
                  "Calmcrest is now DISABLED."}));
}

// A change the chat tab called NOT saved is in effect until the close, but no later save writes
// it; a later action is saved on its own.
TEST(NotSavedStaysNotSaved, ALaterSaveWritesOnlyTheLaterAction) {
    FakeHost h;
    h.connections[1][5] = {kUid, "Ann", 0};
    h.connections[1][6] = {kBobUid, "Bob", 0};
    h.writeConfig(kStart);
    h.start();
    injected::failCall("rename", 1, EIO);
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
    injected::failCall("rename", 1, EIO);
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
    injected::clear();
    EXPECT_EQ(h.play(1, 6, voice()), voice()) << "disabled, as the chat tab said";
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
    h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 6);
    EXPECT_EQ(h.play(1, 5, voice()), voice()) << "Ann is still ignored";
    h.plugin.shutdown();
    const std::string failed = notSaved(h.configPath(), "cannot replace it: Input/output error");
    EXPECT_EQ(h.messages,
              (std::vector<std::string>{kIgnored, failed, "Calmcrest is now DISABLED.", failed,
                                        "Calmcrest is now ENABLED.", kBobIgnored}));
    EXPECT_EQ(h.readConfig(),
              globals("1", "-20") + "ignore_" + kBobUid + "=1\nignore_carl=1\nlimiter_carl=-3\n");
}

// The host's folder path: one that fills its 512-byte buffer may have been cut, and a cut one
// names another folder, so nothing is read or written; one without a separator at its end gets
// one.
TEST(FolderPaths, ACutPathIsNotGuessedAt) {
    const std::string tooLong =
        "Calmcrest runs on its defaults: its settings cannot be read or saved, because the "
        "client's settings folder path is too long.";
    const std::string notSavedTooLong =
        "Calmcrest: your settings were NOT saved (the client's settings folder path is too long).";
    const struct {
        const char* name;
        size_t length;  // of the folder path, separator included
        bool trailingSeparator;
        bool usable;
    } cases[] = {
        {"600 bytes, cut by the buffer", 600, true, false},
        {"511 bytes, the buffer full", 511, true, false},
        {"510 bytes, room for its end", 510, true, true},
        {"no separator at the end", 40, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        std::string folder = h.configDir;
        for (int part = 0; folder.size() < c.length; ++part) {
            const size_t room = c.length - folder.size();
            folder += std::string(std::min<size_t>(room - 1, 200), 'a' + part) + "/";
        }
        ASSERT_EQ(folder.size(), c.length);
        fs::create_directories(folder);
        std::ofstream(folder + "Calmcrest.ini") << kStart;
        h.configFolderOverride = c.trailingSeparator ? folder : folder.substr(0, folder.size() - 1);
        h.start();
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
        h.plugin.shutdown();
        const std::vector<std::string> expected =
            c.usable
                ? std::vector<std::string>{kIgnored}
                : std::vector<std::string>{tooLong, kIgnored, notSavedTooLong, notSavedTooLong};
        EXPECT_EQ(h.messages, expected);
        EXPECT_EQ(fileAt(folder + "Calmcrest.ini"), c.usable
                                                        ? globals("1", "-20") + "ignore_" + kUid +
                                                              "=1\nignore_carl=1\nlimiter_carl=-3\n"
                                                        : kStart);
        // Nothing beside any folder on the way: no cut name, no name glued to the folder's.
        for (std::string up = folder; up.size() > h.configDir.size();) {
            up = fs::path(up).parent_path().string();
            for (const auto& e : fs::directory_iterator(fs::path(up).parent_path()))
                EXPECT_TRUE(e.is_directory()) << e.path();
            up = fs::path(up).parent_path().string() + "/";
        }
    }
}

// Only a regular file is replaced: a device node, a pipe, a socket or a folder at the end of a
// link, or in the file's place, made while the client runs, stays what it is, and the chat tab
// says why nothing was saved.
TEST(OnlyRegularFiles, NothingElseIsReplaced) {
    const auto device = [](const std::string& at) {
        return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // /dev/null's numbers
    };
    const auto pipe = [](const std::string& at) { return mkfifo(at.c_str(), 0644) == 0; };
    const auto socket = [](const std::string& at) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return bound;
    };
    const auto folder = [](const std::string& at) { return fs::create_directory(at); };
    const struct {
        const char* name;
        std::function<bool(const std::string&)> make;
        bool throughALink;
        std::string reason;
        fs::file_type type;
    } cases[] = {
        {"a link to a device node", device, true, "its link leads to a device, not a file",
         fs::file_type::character},
        {"a device node in the file's place", device, false, "it is a device, not a file",
         fs::file_type::character},
        {"a link to a named pipe", pipe, true, "its link leads to a named pipe, not a file",
         fs::file_type::fifo},
        {"a link to a socket", socket, true, "its link leads to a socket, not a file",
         fs::file_type::socket},
        {"a socket in the file's place", socket, false, "it is a socket, not a file",
         fs::file_type::socket},
        {"a link to a folder", folder, true, "its link leads to a folder, not a file",
         fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.connections[1][5] = {kUid, "Ann", 0};
        h.writeConfig(kStart);
        h.start();
        fs::remove(h.configPath());
        const std::string node = c.throughALink ? h.configDir + "node" : h.configPath();
        if (!c.make(node)) GTEST_SKIP() << "cannot make it here: " << std::strerror(errno);
        if (c.throughALink) fs::create_symlink("node", h.configPath());
        h.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 5);
        h.plugin.shutdown();
        const std::string refused = notSaved(h.configPath(), c.reason);
        EXPECT_EQ(h.messages, (std::vector<std::string>{kIgnored, refused, refused}));
        EXPECT_EQ(fs::symlink_status(node).type(), c.type);
        if (c.throughALink) { EXPECT_EQ(fs::read_symlink(h.configPath()), "node"); }
        EXPECT_EQ(folderEntries(h.configDir).size(), c.throughALink ? 2u : 1u);
    }
}

}  // namespace
