// What tests that call from one headless test client to another share.
#pragma once

#include "process_harness.h"

#include <QDeadlineTimer>
#include <QThread>

// A call whose callee the relay has not found yet fails at the caller (on a
// lossy loopback the lookup or its answer can be resent for longer than the
// lookup's 5 s): the user calls again, and so does this. Whether the callee
// got a new invitation from the caller; false also when the caller heard
// neither an invitation's answer nor a failure, as then something else is
// wrong.
inline bool callUntilInvited(ChildProcess &caller, const QString &callerName, ChildProcess &callee,
                             const QString &calleeName, int waitMs = 10000)
{
    const QString failed = "^EVENT call_failed " + calleeName + " ";
    const QString invited = "^EVENT invitation " + callerName + "$";
    const int invitations = callee.count(invited);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int failures = caller.count(failed);
        caller.send("call " + calleeName);
        QDeadlineTimer deadline(lossScaledMs(waitMs));
        while (caller.count(failed) == failures) {
            if (callee.count(invited) > invitations)
                return true;
            if (deadline.hasExpired())
                return false;
            QThread::msleep(50);
        }
    }
    return false;
}
