/*
 * Shows the reports of the sharing and recording layers as message boxes. Installing registers one
 * handler for each layer. A handler posts a lambda holding its own copies of the texts to the
 * application object, and without a QApplication it does nothing.
 */
#include "UserNotices.h"

#include "CaptureEngine.h"
#include "RecordingNotice.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>

namespace {

// Boxes need a widget application; a headless process only prints.
QApplication *widgetApplication() { return qobject_cast<QApplication *>(QCoreApplication::instance()); }

void shareWarning(const QString &text, const QString &caption)
{
    if (QApplication *app = widgetApplication())
        QMetaObject::invokeMethod(
            app, [text, caption] { QMessageBox::warning(nullptr, caption, text); }, Qt::QueuedConnection);
}

void recordingNotice(const QString &text, const QString &caption)
{
    if (QApplication *app = widgetApplication())
        QMetaObject::invokeMethod(
            app,
            [text, caption] {
                // open() returns at once, so the box must outlive this lambda and delete itself on
                // closing.
                auto *box = new QMessageBox(QMessageBox::Information, caption, text, QMessageBox::Ok);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
            },
            Qt::QueuedConnection);
}

} // namespace

void installUserNotices()
{
    setShareWarningHandler(&shareWarning);
    setRecordingNoticeHandler(&recordingNotice);
}

void uninstallUserNotices()
{
    setShareWarningHandler(nullptr);
    setRecordingNoticeHandler(nullptr);
}
