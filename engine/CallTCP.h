// One outgoing call: a short-lived thread that sends the invitation through
// the relay. The controller keeps the object for the length of the attempt
// and deletes it when the call ends or is cancelled.
#pragma once

#include "BaseTCP.h"

#include <string>

class CallTCP : public BaseTCP {
public:
    CallTCP(Costrel *engine, const char *ownName, uint16_t basePort);
    ~CallTCP() override;

    // Calling state, then the invitation from the thread.
    void startCall(const char *addressText, const char *targetName);
    // Calling state and the SIP request as a server command; no thread.
    void startSipCall(const char *sipTarget, const char *callName);

    std::string targetName() const { return m_target; }

protected:
    void run() override;

private:
    std::string m_target;
};
