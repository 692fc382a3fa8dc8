// Failures of recording the user must see (a missing profile, a log that
// cannot be opened): the text on standard output and to the handler the
// user-interface host sets, which shows it on the GUI thread without
// making the caller wait. Null: only the output.
#pragma once

#include <QString>

using RecordingNoticeHandler = void (*)(const QString &text, const QString &caption);
void setRecordingNoticeHandler(RecordingNoticeHandler handler);

void showRecordingNotice(const QString &text, const QString &caption);
