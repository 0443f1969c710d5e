// Menus and their actions, the chat lines, and the two settings dialogs.
// Included once, by plugin.cpp.
#pragma once

#include "host.h"
#include "settings.h"

namespace {

void initMenus(PluginMenuItem*** menuItems, char** menuIcon) {
    (void)menuItems;
    (void)menuIcon;
}

void onMenuItem(uint64, PluginMenuType, int, uint64) {}

}  // namespace
