// The picture of the info frame in the docs: the plug-in's lines for a few speakers and for the
// server, through the fake host, rendered as the client's info frame renders its BBCode.
#include "fake_host.h"
#include "voices.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The two tags the plug-in writes, and line feeds, as rich text; everything else as text.
QString asRichText(const std::string& bbcode) {
    // Escaping comes first: done after the replacements it would turn the new <b> and <br> into
    // text. It leaves square brackets alone, so the tags can still be found.
    QString html = QString::fromUtf8(bbcode.c_str()).toHtmlEscaped();
    html.replace("[b]", "<b>").replace("[/b]", "</b>").replace("\n", "<br>");
    return html;
}

TEST(InfoFramePicture, Render) {
    const char* dir = std::getenv("CALMCREST_SCREENSHOTS");
    // Without the variable the test is skipped, so an ordinary run writes no picture.
    if (!dir) GTEST_SKIP() << "set CALMCREST_SCREENSHOTS to a folder to render the info frame";
    FakeHost host;
    host.connections[1][5] = {kUid, "Ann", 0};
    host.connections[1][6] = {std::string("bob-unique-identifier-00002="), "Bob", 0};
    host.connections[1][7] = {std::string(), "Nobody", 0};
    host.connections[1][8] = {std::string("markup-unique-identifier-4="),
                              "[url=https://example.com]free[/url][b]Ann", 0};
    // The identifier itself ends in '=', so the second '=' is the separator and Bob's own ceiling
    // is -14. Written before start() so that the plug-in loads it.
    host.writeConfig("limiter_bob-unique-identifier-00002==-14\n");
    host.start();
    // 600 blocks of 20 ms are 12 s, enough for the gain to settle. Clients 7 and 8 never speak.
    for (int k = 0; k < 600; ++k) {
        host.play(1, 5, voice(960, 1000));
        host.play(1, 6, voice(960, 11314));
    }
    host.plugin.onMenuItemEvent(1, PLUGIN_MENU_TYPE_CLIENT, kToggleIgnore, 7);
    host.messages.clear();

    QFrame frame;
    frame.setAutoFillBackground(true);
    QPalette palette = frame.palette();
    palette.setColor(QPalette::Window, Qt::white);
    frame.setPalette(palette);
    auto* layout = new QVBoxLayout(&frame);
    layout->setSpacing(14);
    // The heading is inserted as HTML, so a caller must escape a nickname first. The layout hands
    // each label to the frame, which deletes it.
    const auto panel = [&](const QString& heading, const std::string& text) {
        auto* label =
            new QLabel("<b><u>" + heading + "</u></b><br><b>Calmcrest</b><br>" + asRichText(text));
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(true);
        label->setFixedWidth(700);
        // Fixes the height the wrapped text needs at 700 pixels, so the layout cannot cut lines
        // off.
        label->setFixedHeight(label->heightForWidth(700));
        layout->addWidget(label);
    };
    panel("Server", host.info(1, 0, PLUGIN_SERVER).value_or(""));
    const std::pair<anyID, const char*> clients[] = {
        {5, "Ann"}, {6, "Bob"}, {7, "Nobody"}, {8, "[url=https://example.com]free[/url][b]Ann"}};
    for (const auto& [id, name] : clients)
        panel(QString::fromUtf8(name).toHtmlEscaped(),
              host.info(1, id, PLUGIN_CLIENT).value_or(""));
    host.plugin.onHotkeyEvent("toggle_even_loudness");
    // Ann has to speak again: after the switch her earlier figures no longer count.
    for (int k = 0; k < 600; ++k) host.play(1, 5, voice(960, 1000));
    panel("Ann, with even loudness", host.info(1, 5, PLUGIN_CLIENT).value_or(""));
    frame.adjustSize();
    // Saving fails, and the test with it, if the folder does not exist.
    EXPECT_TRUE(frame.grab().save(QString(dir) + "/info-frame.png"));
}

}  // namespace
