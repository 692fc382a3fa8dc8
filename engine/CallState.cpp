/*
 * Each function takes the same mutex, and the reader returns a copy, so callers never hold a
 * reference into the guarded string.
 */
#include "CallState.h"

#include <QMutex>
#include <QMutexLocker>

std::atomic<int> CallState{CALL_IDLE};

namespace {
QMutex pendingNameMutex;
std::string pendingName;
} // namespace

void setPendingCallName(const std::string &name)
{
    QMutexLocker lock(&pendingNameMutex);
    // A longer name is cut to its first 1024 bytes.
    pendingName = name.substr(0, 1024);
}

std::string pendingCallNameText()
{
    QMutexLocker lock(&pendingNameMutex);
    return pendingName;
}

void clearPendingCallName()
{
    QMutexLocker lock(&pendingNameMutex);
    pendingName.clear();
}
