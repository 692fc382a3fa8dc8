#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>

class QCheckBox;
class QMessageBox;

// True until the first warning with which Qt Quick reports that the
// graphics card or its driver cannot run the scene.
extern std::atomic<bool> graphicsWarningPending;

// The installed Qt message handler: passes every message on to
// previousMessageHandler and, on the first graphics failure warning of a
// run, opens the compatibility box on the GUI thread.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Creates and opens the compatibility box; runs on the GUI thread.
void showGraphicsWarning(bool contextFailure);

void onGraphicsWarningFinished(QCheckBox *checkBox, QMessageBox *box, bool contextFailure);
