#include "RecordingNotice.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <cstdio>

void showRecordingNotice(const QString &text, const QString &caption)
{
    std::fprintf(stdout, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    std::fflush(stdout);
    // Boxes need a widget application; a headless process only prints.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // Opened from the GUI thread's event loop, so a recorder started or
    // stopped on any thread never waits for the user.
    QMetaObject::invokeMethod(
        app,
        [text, caption] {
            auto *box = new QMessageBox(QMessageBox::Information, caption, text, QMessageBox::Ok);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        },
        Qt::QueuedConnection);
}
