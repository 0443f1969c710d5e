#include "fake_host.h"
#include "open_dialogs.h"
#include "voices.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSpeakers = 50;

QDialog* theDialog() {
    const auto dialogs = openDialogs();
    return dialogs.size() == 1 ? dialogs[0] : nullptr;
}

// A dialog's button by the name the plug-in gives it.
QPushButton* button(QDialog* d, const QString& name) {
    return d ? d->findChild<QPushButton*>(name) : nullptr;
}

// The client's audio thread plays all speakers without pause while its user-interface thread
// runs every menu action and dialog button and the presence events; ThreadSanitizer watches the
// shared store.
TEST(Stress, VoiceBlocksAndUserActionsAtOnce) {
    const int actions = std::getenv("CALMCREST_STRESS_ACTIONS")
                            ? std::atoi(std::getenv("CALMCREST_STRESS_ACTIONS"))
                            : 2000;
    FakeHost host;
    for (int id = 1; id <= kSpeakers; ++id) {
        host.connections[1][static_cast<anyID>(id)] = {"speaker-" + std::to_string(id) +
                                                           "-unique-identifier",
                                                       "Speaker " + std::to_string(id),
                                                       id % 3 == 0 ? 1 : 0};
        host.connections[2][static_cast<anyID>(id)] = {"second-server-speaker-" +
                                                           std::to_string(id),
                                                       "Other " + std::to_string(id), 0};
    }
    host.start();

    std::atomic<bool> running{true};
    std::atomic<long> blocks{0};
    std::atomic<long> silencedBlocks{0};
    std::thread audio([&] {
        const std::vector<short> loud = voice(960, 12000);
        std::vector<short> block(960);
        while (running) {
            for (int id = 1; id <= 2 * kSpeakers; ++id) {
                block = loud;
                // The same client IDs on a second server are other people.
                const uint64 connection = id > kSpeakers ? 2 : 1;
                const auto client = static_cast<anyID>(id > kSpeakers ? id - kSpeakers : id);
                host.plugin.onEditPlaybackVoiceDataEvent(connection, client, block.data(), 960, 1);
                // A leveled or untouched voice is never silenced; a broken state would be.
                bool any = false;
                for (short v : block) any = any || v != 0;
                if (!any) ++silencedBlocks;
                ++blocks;
            }
        }
    });

    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, 9), speaker(1, kSpeakers), slider(-30, 30);
    for (int k = 0; k < actions; ++k) {
        const anyID id = static_cast<anyID>(speaker(rng));
        const uint64 on = 1 + k % 2;  // the server whose menu the listener uses
        switch (pick(rng)) {
        case 0:
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
            break;
        case 1:
            host.plugin.onMenuItemEvent(on, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, id);
            break;
        case 2:
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes, 0);
            break;
        case 3:
        case 4:
        case 5: {
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
            QDialog* d = theDialog();
            ASSERT_NE(d, nullptr);
            const char* which[] = {"apply", "resetAll", "resetVolumes"};
            QTest::mouseClick(button(d, which[k % 3]), Qt::LeftButton);
            if (d->isVisible()) d->close();
            break;
        }
        case 9:
            // Someone leaves the server and is back at once under the same ID, or our connection
            // ends and is made again, while their blocks keep coming.
            if (k % 3 == 0) host.plugin.onConnectStatusChangeEvent(on, STATUS_DISCONNECTED, 0);
            else host.plugin.onClientMoveEvent(on, id, 1, k % 3 == 1 ? 0 : 2, LEAVE_VISIBILITY, "");
            break;
        default: {
            host.plugin.onMenuItemEvent(on, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, id);
            QDialog* d = theDialog();
            ASSERT_NE(d, nullptr);
            for (auto* s : d->findChildren<QSlider*>()) s->setValue(slider(rng));
            QTest::mouseClick(button(d, k % 2 ? "apply" : "resetToGlobal"), Qt::LeftButton);
            break;
        }
        }
        processDeletes();
    }
    running = false;
    audio.join();

    const auto lastSaved = host.readConfig();
    host.plugin.shutdown();
    EXPECT_EQ(host.readConfig(), lastSaved) << "the last save recorded the store";
    EXPECT_EQ(silencedBlocks, 0);
    EXPECT_GT(blocks, 10 * kSpeakers);
    std::printf("stress: %ld voice blocks during %d user actions\n", blocks.load(), actions);
}

// The client's info frame asks for a speaker's lines on its main thread while the audio thread
// levels them, either way, and publishes their figures: ThreadSanitizer watches the figures, and
// the actions in between drop, restart and switch what they are read from.
TEST(Stress, VoiceBlocksAndInfoCallsAtOnce) {
    constexpr int kHeard = 8;
    FakeHost host;
    for (int id = 1; id <= kHeard; ++id)
        host.connections[1][static_cast<anyID>(id)] = {id % 4 == 0
                                                           ? std::string()
                                                           : "speaker-" + std::to_string(id),
                                                       "[b]Speaker[/b] " + std::to_string(id),
                                                       id % 3 == 0 ? 1 : 0};
    host.start();

    std::atomic<bool> running{true};
    std::atomic<long> blocks{0};
    std::thread audio([&] {
        const std::vector<short> loud = voice(960, 12000), quiet = voice(960, 300);
        std::vector<short> block(960);
        for (long k = 0; running; ++k) {
            for (int id = 1; id <= kHeard; ++id) {
                block = (k + id) % 7 == 0 ? std::vector<short>(960, 0) : id % 2 ? loud : quiet;
                host.plugin.onEditPlaybackVoiceDataEvent(1, static_cast<anyID>(id), block.data(),
                                                         960, 1);
                ++blocks;
            }
        }
    });

    long texts = 0, heard = 0;
    for (int k = 0; k < 3000; ++k) {
        const anyID id = static_cast<anyID>(1 + k % kHeard);
        const std::optional<std::string> text = host.info(1, id, PLUGIN_CLIENT);
        ASSERT_TRUE(text) << "a client's lines";
        ++texts;
        heard += text->find("Their last words: gain ") != std::string::npos;
        EXPECT_EQ(text->find("[b]Speaker"), std::string::npos) << *text;
        if (k % 50 == 0) {
            EXPECT_TRUE(host.info(1, 0, PLUGIN_SERVER));
            EXPECT_FALSE(host.info(1, 1, PLUGIN_CHANNEL));
        }
        switch (k % 400) {
        case 100:
            host.plugin.onHotkeyEvent("toggle_even_loudness");
            break;
        case 200:
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, id);
            break;
        case 300: {  // a client dialog's Apply restarts the speaker's leveling
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, id);
            const auto dialogs = openDialogs();
            ASSERT_EQ(dialogs.size(), 1u);
            QTest::mouseClick(button(dialogs[0], "apply"), Qt::LeftButton);
            break;
        }
        case 399:
            host.plugin.onHotkeyEvent("toggle_enabled");
            break;
        }
        processDeletes();
        if (k % 10 == 0) std::this_thread::yield();
    }
    running = false;
    audio.join();
    EXPECT_GT(blocks, 0);
    EXPECT_GT(heard, 0) << "some of the texts told of the figures the voice path published";
    std::printf("stress: %ld info texts, %ld of them with figures, during %ld voice blocks\n",
                texts, heard, blocks.load());
}

// A client may hold a lock of its own while it calls the menu entry point, and take the same lock
// inside the functions it hands the plug-in. Were any lock of the plug-in held across a host call
// on the voice path, the two threads would wait for each other for ever; a watchdog turns that
// into a failure, and ThreadSanitizer reports any lock-order inversion it sees on the way.
TEST(Stress, NoLockOfOursIsHeldAcrossAHostCall) {
    FakeHost host;
    for (int id = 1; id <= 8; ++id)
        host.connections[1][static_cast<anyID>(id)] = {"speaker-" + std::to_string(id),
                                                       "Speaker " + std::to_string(id), id % 2};
    host.start();

    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(doneMutex);
        if (!doneChanged.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
            std::fprintf(stderr, "the voice thread and the interface thread wait for each other\n");
            std::_Exit(1);
        }
    });

    std::atomic<bool> running{true};
    std::atomic<long> blocks{0};
    std::thread audio([&] {
        std::vector<short> block(960);
        while (running) {
            for (int id = 1; id <= 8; ++id) {
                block = voice();
                host.plugin.onEditPlaybackVoiceDataEvent(1, static_cast<anyID>(id), block.data(),
                                                         960, 1);
                ++blocks;
            }
        }
    });

    // Every user action that calls the host, each with the host's lock held around it.
    for (int k = 0; k < 200; ++k) {
        const std::lock_guard<std::recursive_mutex> clientsOwnLock(host.hostLock());
        const anyID id = static_cast<anyID>(1 + k % 8);
        switch (k % 6) {
        case 0:
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, id);
            break;
        case 1:
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kToggleEnable, 0);
            break;
        case 2:
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kResetHostVolumes, 0);
            break;
        case 3: {
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_GLOBAL, kGlobalSettings, 0);
            QTest::mouseClick(button(theDialog(), k % 4 ? "apply" : "resetAll"), Qt::LeftButton);
            break;
        }
        default: {
            host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kClientSettings, id);
            QTest::mouseClick(button(theDialog(), k % 2 ? "apply" : "resetToGlobal"),
                              Qt::LeftButton);
            break;
        }
        }
        processDeletes();
        // Give the voice thread room to be inside a host call when the next action comes.
        std::this_thread::yield();
    }
    running = false;
    audio.join();
    {
        const std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
    }
    doneChanged.notify_all();
    watchdog.join();
    EXPECT_GT(blocks, 0);
}

// Voice blocks without pause while the plug-in is started and stopped again and again on a file
// that a person edits by hand between the saves: the file is read, parsed and put in place, and
// read again before the saves, while ThreadSanitizer watches; every speaker keeps playing.
TEST(Stress, VoiceBlocksDuringStartsAndHandEdits) {
    FakeHost host;
    std::string file = "limiterDB=-20\n";
    for (int id = 1; id <= 8; ++id) {
        const std::string uid = "speaker-" + std::to_string(id);
        host.connections[1][static_cast<anyID>(id)] = {uid, "Speaker " + std::to_string(id), 0};
        file += "limiter_" + uid + "=-" + std::to_string(10 + id) + "\n";
    }
    for (int k = 0; k < 20000; ++k) file += "normlvl_someone-else-" + std::to_string(k) + "=3\n";
    host.writeConfig(file);
    host.load();

    std::atomic<bool> running{true};
    std::atomic<long> blocks{0}, silencedBlocks{0};
    std::thread audio([&] {
        const std::vector<short> loud = voice(960, 12000);
        std::vector<short> block(960);
        while (running) {
            for (int id = 1; id <= 8; ++id) {
                block = loud;
                host.plugin.onEditPlaybackVoiceDataEvent(1, static_cast<anyID>(id), block.data(),
                                                         960, 1);
                bool any = false;
                for (short v : block) any = any || v != 0;
                if (!any) ++silencedBlocks;
                ++blocks;
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        host.plugin.init();
        host.writeConfig(file + "ignore_hand-made-" + std::to_string(round) + "=1\n");
        host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore,
                                    static_cast<anyID>(1 + round % 8));
        host.plugin.shutdown();
    }
    running = false;
    audio.join();
    const std::string saved = host.readConfig().value_or("");
    EXPECT_NE(saved.find("ignore_hand-made-19=1\n"), std::string::npos) << "the last hand edit";
    EXPECT_EQ(saved.find("ignore_hand-made-18=1\n"), std::string::npos) << "removed by hand";
    EXPECT_EQ(silencedBlocks, 0);
    EXPECT_GT(blocks, 0);
    EXPECT_EQ(host.messages.size(), 20u) << "one line per action, nothing more";
}

}  // namespace
