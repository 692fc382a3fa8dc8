/*
 * Prints each notice and passes it to an optional handler, which runs on the calling thread.
 */
#include "RecordingNotice.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<RecordingNoticeHandler> noticeHandler{nullptr};
}

void setRecordingNoticeHandler(RecordingNoticeHandler handler) { noticeHandler.store(handler); }

void showRecordingNotice(const QString &text, const QString &caption)
{
    std::fprintf(stdout, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    std::fflush(stdout);
    // Loaded once, so the pointer tested is the one called.
    if (RecordingNoticeHandler handler = noticeHandler.load())
        handler(text, caption);
}
