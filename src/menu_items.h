// The plug-in's menu item IDs, as the host hands them back in a menu event; the tests drive the
// menus by them too.
#pragma once

enum MenuItem {
    kToggleEnable = 1,
    kGlobalSettings = 2,
    kResetHostVolumes = 3,
    kToggleIgnore = 4,
    kClientSettings = 5
};
