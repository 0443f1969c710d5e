/*
 * Feeds whole settings files through the plug-in and compares the text it saves afterwards, which
 * pins down parsing, clamping, defaults and writing together. Most tests hand a text to
 * storeAfterLoading and expect a fixed form back: the four global lines first, then ignore_,
 * limiter_, normlvl_ and norm_ lines. The rest drive a FakeHost themselves, to reach the voice
 * path, a missing folder and a save that fails half-way. Tests that change the locale or the
 * file-size limit put it back before they check, because both belong to the whole process.
 */
#include "fake_host.h"
#include "leveler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Builds the four global lines in the order a save writes them. The arguments are text rather than
// numbers, so a case states the exact spelling it expects, "-12.5" for instance.
std::string globals(const char* enabled, const char* normalize, const char* limiter,
                    const char* boost) {
    return std::string("pluginEnabled=") + enabled + "\nglobalNormalize=" + normalize +
           "\nlimiterDB=" + limiter + "\nnormLevelDB=" + boost + "\n";
}

// The saved text is the complete file, not just the lines a case is about, so a row also fails
// when a save adds, drops or reorders something else.
struct Case {
    const char* name;
    std::string file;
    std::string saved;
};

// A refused line leaves the value set before it: after limiterDB=-20, the lines abc and 1e40
// change nothing and -20 is saved. Overflow is refused, yet a written inf is read and then
// clamped, to 0 for the ceiling and 30 for the boost. A number is read as far as it goes, so -12dB
// gives -12, and six significant digits are written, so 12.3456789 becomes 12.3457.
TEST(ConfigFile, ReadingAndRewriting) {
    // In "ignore_abc==1" the last '=' separates, so the identifier is "abc=" and the line comes
    // back as it was. The sorting row needs bytes compared as unsigned: B (0x42) precedes a (0x61)
    // and the 0xC3 byte comes last, whereas as a signed char it would be negative and come first.
    const Case cases[] = {
        {"empty file", "", kDefaults},
        {"clamps of the globals, low", "limiterDB=-45\nnormLevelDB=-3\n",
         globals("1", "1", "-30", "0")},
        {"clamps of the globals, high", "limiterDB=5\nnormLevelDB=31\n",
         globals("1", "1", "0", "30")},
        {"per-identifier numbers are held to the ranges",
         "limiter_a=-45\nlimiter_b=5\nlimiter_c=-inf\nnormlvl_c=99\nnormlvl_d=-1\nnormlvl_e=inf\n",
         kDefaults + "limiter_a=-30\nlimiter_b=0\nlimiter_c=-30\nnormlvl_c=30\nnormlvl_d=0\n"
                     "normlvl_e=30\n"},
        {"unreadable numbers are passed over",
         "limiterDB=-20\nlimiterDB=abc\nlimiterDB=1e40\n"
         "normLevelDB=nan\nlimiter_x=\nnormlvl_x=NaN\n",
         globals("1", "1", "-20", "10")},
        {"leading number and white space", "limiterDB=-12dB\nnormLevelDB= \t4\n",
         globals("1", "1", "-12", "4")},
        {"other number forms",
         "limiter_a=-0x10\nlimiter_b=-1.5e1\nlimiter_c=-.25\nnormlvl_d=+7\n"
         "normlvl_e=1e-05\nnormlvl_f=12.3456789\nlimiter_g=-INFINITY\n",
         kDefaults + "limiter_a=-16\nlimiter_b=-15\nlimiter_c=-0.25\nlimiter_g=-30\n"
                     "normlvl_d=7\nnormlvl_e=1e-05\nnormlvl_f=12.3457\n"},
        {"infinity is clamped", "limiterDB=inf\nnormLevelDB=-inf\n", globals("1", "1", "0", "0")},
        {"fractions are kept", "limiterDB=-12.5\nlimiter_a=-12.5\n",
         globals("1", "1", "-12.5", "10") + "limiter_a=-12.5\n"},
        {"an empty switch leaves the setting",
         "pluginEnabled=0\npluginEnabled=\nglobalNormalize=\n", globals("0", "1", "-10", "10")},
        {"legacy keys", "targetLevelDB=-20\ntarget_abc=-7\n",
         globals("1", "1", "-20", "10") + "limiter_abc=-7\n"},
        {"the later line wins", "limiterDB=-20\ntargetLevelDB=-25\nlimiter_a=-3\ntarget_a=-4\n",
         globals("1", "1", "-25", "10") + "limiter_a=-4\n"},
        {"marks", "ignore_abc=0\nignore_def=true\nignore_ghi=1\nignore_jkl=yes\nignore_mno=2\n",
         kDefaults + "ignore_def=1\nignore_ghi=1\nignore_jkl=1\n"},
        {"a later unreadable mark keeps an earlier one", "ignore_abc=1\nignore_abc=maybe\n",
         kDefaults + "ignore_abc=1\n"},
        {"a later off mark removes an earlier one", "ignore_abc=1\nignore_abc=0\n", kDefaults},
        {"normalisation overrides", "norm_abc=0\nnorm_def=\nnorm_ghi=true\n",
         kDefaults + "norm_abc=0\nnorm_ghi=1\n"},
        {"split at the last '='", "ignore_abc==1\nlimiterDB=-10=5\n",
         kDefaults + "ignore_abc==1\n"},
        {"the empty identifier is kept", "ignore_=1\n", kDefaults + "ignore_=1\n"},
        {"comments and junk", "#limiterDB=-20\n;limiterDB=-20\n\nno equals sign\n=5\nfoo=1\n",
         kDefaults},
        {"no line feed at the end", "limiterDB=-20", globals("1", "1", "-20", "10")},
        {"CR LF line ends",
         "pluginEnabled=1\r\nglobalNormalize=1\r\nlimiterDB=-20\r\n"
         "ignore_abc=1\r\nnorm_abc=1\r\n",
         globals("1", "1", "-20", "10") + "ignore_abc=1\nnorm_abc=1\n"},
        {"grouped by table, ordered by unsigned bytes",
         "norm_b=1\nnormlvl_b=2\nlimiter_b=-3\nignore_b=1\nignore_\xc3\xa9=1\nignore_B=1\n"
         "ignore_a=1\nignore_ab=1\n",
         kDefaults + "ignore_B=1\nignore_a=1\nignore_ab=1\nignore_b=1\nignore_\xc3\xa9=1\n"
                     "limiter_b=-3\nnormlvl_b=2\nnorm_b=1\n"},
    };
    // EXPECT lets the remaining rows run after one has failed.
    for (const auto& c : cases) EXPECT_EQ(storeAfterLoading(c.file), c.saved) << c.name;
}

// Every on/off setting of the file starts from a value the spelling can be seen to change.
TEST(ConfigFile, OnAndOffAsAPersonWritesThem) {
    struct Spelling {
        const char* value;
        const char* meaning;  // "on", "off", or "" for neither
    } cases[] = {
        {"1", "on"},       {"true", "on"},   {"TRUE", "on"}, {"True", "on"},   {"yes", "on"},
        {"YES", "on"},     {"on", "on"},     {"On", "on"},   {" 1", "on"},     {"1 ", "on"},
        {"\tyes\t", "on"}, {"  oN  ", "on"}, {"0", "off"},   {"false", "off"}, {"FALSE", "off"},
        {"no", "off"},     {"No", "off"},    {"off", "off"}, {"OFF", "off"},   {" 0 ", "off"},
        {"", ""},          {"2", ""},        {"y", ""},      {"enabled", ""},  {"tru", ""},
        {"1 1", ""},       {"o n", ""},      {"01", ""},
    };
    for (const auto& c : cases) {
        const std::string v = c.value;
        // Setting pluginEnabled to 0 and globalNormalize to 1 first means that "on" changes one,
        // "off" the other, and an unreadable value neither. ignore_b starts marked so its removal
        // can be seen; ignore_a and norm_a start absent so their creation can be seen.
        const std::string file =
            "pluginEnabled=0\nglobalNormalize=1\nignore_b=1\npluginEnabled=" + v +
            "\nglobalNormalize=" + v + "\nignore_a=" + v + "\nignore_b=" + v + "\nnorm_a=" + v +
            "\n";
        const std::string meaning = c.meaning;
        // Off leaves no ignore line, as only set marks are written, but it does leave norm_a=0,
        // since an override of off differs from no override. For "2" the earlier 0, 1 and
        // ignore_b=1 stand and norm_a is not created.
        const std::string expected =
            meaning == "on" ? globals("1", "1", "-10", "10") + "ignore_a=1\nignore_b=1\nnorm_a=1\n"
            : meaning == "off" ? globals("0", "0", "-10", "10") + "norm_a=0\n"
                               : globals("0", "1", "-10", "10") + "ignore_b=1\n";
        // The quotes make blanks and the empty spelling visible in a failure message.
        EXPECT_EQ(storeAfterLoading(file), expected) << "'" << c.value << "'";
    }
}

// A byte-order mark is skipped at the start of the file; on a later line its three bytes belong to
// the key, which then matches nothing, so the ceiling stays at -10. Blanks go from the ends of key
// and value but not from inside: "ignore_a b" marks the identifier "a b", while "limiter DB" is an
// unknown key.
TEST(ConfigFile, HandEditedLayoutIsReadAsMeant) {
    const Case cases[] = {
        {"a byte-order mark", "\xEF\xBB\xBFlimiterDB=-20\n", globals("1", "1", "-20", "10")},
        {"a byte-order mark before a comment", "\xEF\xBB\xBF# mine\nlimiterDB=-20\n",
         globals("1", "1", "-20", "10")},
        {"a byte-order mark on a later line", "normLevelDB=4\n\xEF\xBB\xBFlimiterDB=-20\n",
         globals("1", "1", "-10", "4")},
        {"blanks around the '='", "limiterDB = -20\nnormLevelDB\t=\t4\t\n",
         globals("1", "1", "-20", "4")},
        {"blanks before the key", "  pluginEnabled=0\n\tglobalNormalize = off\n",
         globals("0", "0", "-10", "10")},
        {"blanks around a prefixed key", " ignore_abc = yes \nlimiter_abc =-5\n  norm_abc= 0\n",
         kDefaults + "ignore_abc=1\nlimiter_abc=-5\nnorm_abc=0\n"},
        {"blanks inside a key stay", "ignore_a b=1\nlimiter DB=-20\n",
         kDefaults + "ignore_a b=1\n"},
        {"blanks before a comment", "  # limiterDB=-20\n\t;limiterDB=-20\n", kDefaults},
        {"a line of blanks", "   \n\t\nlimiterDB=-20\n", globals("1", "1", "-20", "10")},
        {"keys still match in case only", "LimiterDB=-20\nIGNORE_abc=1\n", kDefaults},
    };
    for (const auto& c : cases) EXPECT_EQ(storeAfterLoading(c.file), c.saved) << c.name;
}

TEST(ConfigFile, WhatASaveWritesReadsBackTheSame) {
    // Already in the order and spelling of a save, so it has to come back byte for byte. The -30
    // and 0 lie on the edges of their ranges and -12.5 has a fraction, so neither clamping nor
    // formatting may disturb them.
    const std::string file = globals("0", "0", "-23", "17") +
                             "ignore_x=1\nlimiter_x=-12.5\nlimiter_y=-30\nnormlvl_x=0\nnorm_x=0\n";
    EXPECT_EQ(storeAfterLoading(file), file);
    EXPECT_EQ(storeAfterLoading(storeAfterLoading(file)), file);
}

TEST(ConfigFile, LoadedSettingsReachTheVoicePath) {
    FakeHost host;
    host.connections[1][5] = {std::string("uid-of-ann"), "Ann", 0};
    // The ceiling must arrive as -30 after clamping, and normalisation must be on despite the CR
    // behind "true".
    host.writeConfig("limiterDB=-45\nnormLevelDB=2\nglobalNormalize=true\r\n");
    host.start();
    std::vector<short> block(960, 1500), expected = block;
    AGCState ref;
    // levelBlock works in place, so expected starts as a copy of the block; the reference state is
    // new because this is the speaker's first block.
    levelBlock(ref, expected.data(), 960, 1, {-30.0f, 2.0f, true});
    EXPECT_EQ(host.play(1, 5, block), expected);
}

TEST(ConfigFile, NumbersDoNotFollowTheUsersLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because the string setlocale returns may be overwritten by the next call to it.
    const std::string saved = previous ? previous : "C";
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
    bool set = false;
    // Once one locale has been set, the || no longer calls setlocale, so the first one available
    // stays in force.
    for (const char* l : locales) set = set || std::setlocale(LC_ALL, l) != nullptr;
    if (!set) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    const std::string result = storeAfterLoading("limiterDB=-12.5\nlimiter_a=-3.25\n");
    std::setlocale(LC_ALL, saved.c_str());
    // A conversion that followed the locale would stop at the point and read -12, or write -12,5.
    EXPECT_EQ(result, globals("1", "1", "-12.5", "10") + "limiter_a=-3.25\n");
}

TEST(ConfigFile, ASaveIntoAMissingFolderCreatesNoFolder) {
    FakeHost host;
    host.configFolderOverride = host.configDir + "missing/";
    host.start();
    // The stop is what saves, and here it has no folder to save into.
    host.plugin.shutdown();
    EXPECT_FALSE(std::filesystem::exists(host.configFolderOverride));
}

TEST(ConfigFile, ASaveCutShortLeavesThePreviousFileWhole) {
    FakeHost host;
    std::string previous = "# my settings\nlimiterDB=-20\n";
    // The 100 lines take 18 or 19 bytes each, 1890 together, far beyond the 200-byte limit set
    // below.
    for (int i = 0; i < 100; ++i) previous += "ignore_speaker" + std::to_string(i) + "=1\n";
    host.writeConfig(previous);
    host.start();

    // A file-size limit below the new file's size makes the write fail part-way.
    struct sigaction ignore {
    }, old{};
    // Writing past the limit raises SIGXFSZ, which by default ends the process; when it is
    // ignored, the write returns an error instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
    // limit again.
    small.rlim_cur = 200;
    setrlimit(RLIMIT_FSIZE, &small);
    host.plugin.shutdown();
    // Lifted before the checks, so that test output sent to a file is not cut off by the same
    // limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    // A completed save would have dropped the comment line and added the missing globals, so
    // equality shows that the old file was not replaced.
    EXPECT_EQ(host.readConfig(), previous);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(host.configDir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

}  // namespace
