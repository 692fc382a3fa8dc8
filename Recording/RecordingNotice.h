// Failures of recording the user must see (a missing profile, a log that
// cannot be opened): an information box on the GUI thread, never blocking
// the caller, and the text on standard output.
#pragma once

#include <QString>

void showRecordingNotice(const QString &text, const QString &caption);
