// The message boxes a test of a Qt Widgets application looks for: the
// first visible one among the application's top-level widgets, found now
// or waited for while the test's own event loop runs.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>

inline QMessageBox *openBox()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w))
            if (box->isVisible())
                return box;
    return nullptr;
}

// Null when none opened within the time.
inline QMessageBox *waitForBox(int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (QMessageBox *box = openBox())
            return box;
    }
    return nullptr;
}
