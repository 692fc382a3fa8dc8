// The process-wide call state and the name of the current call's other side.
// The GUI thread, the short-lived call threads and the network thread all
// read and change them, so the state is atomic and the name sits under a lock.
#pragma once

#include <atomic>
#include <string>

enum CallStateValue : int {
    CALL_IDLE = 0,
    CALL_CALLING = 1, // an invitation was sent
    CALL_RINGING = 2, // an invitation was received and not yet answered
};

extern std::atomic<int> CallState;

void setPendingCallName(const std::string &name);
std::string pendingCallNameText();
void clearPendingCallName();
