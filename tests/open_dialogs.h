// The plug-in's dialogs as a test finds them: visible top-level windows of the application.
#pragma once

#include <QApplication>
#include <QDialog>

#include <vector>

// In no particular order: Qt keeps its top-level windows in a hash.
inline std::vector<QDialog*> openDialogs() {
    std::vector<QDialog*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) found.push_back(d);
    return found;
}

// Dialogs closed with Qt::WA_DeleteOnClose are destroyed on the next event loop turn: now.
inline void processDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
