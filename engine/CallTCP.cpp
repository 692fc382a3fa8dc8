/*
 * Starts one outgoing call. An ordinary call stores its target and lets run() send the invitation
 * from the thread; a SIP call sends its request directly on the calling thread. Both set the
 * calling state before anything is sent, so that an answer finds a call to belong to.
 */
#include "CallTCP.h"

#include "CallState.h"
#include "Costrel.h"
#include "NetworkState.h"

#include <cstring>

CallTCP::CallTCP(Costrel *engine, const char *ownName, uint16_t basePort) : BaseTCP(engine, ownName, basePort) { }

CallTCP::~CallTCP()
{
    // run() uses this object's members, so the thread has to end first.
    wait();
    if (ENetPeer *call = networkState.callPeer.exchange(nullptr))
        disconnectPeer(call, 1);
}

void CallTCP::startCall(const char *addressText, const char *targetName)
{
    CallState.store(CALL_CALLING);
    setPublicAddress(std::string(addressText ? addressText : "").substr(0, 1025));
    m_target = std::string(targetName ? targetName : "").substr(0, 1025);
    start(QThread::InheritPriority);
}

void CallTCP::startSipCall(const char *sipTarget, const char *callName)
{
    CallState.store(CALL_CALLING);
    m_target = std::string(callName ? callName : "").substr(0, 1025);
    setPendingCallName(m_target);
    std::vector<uint8_t> payload;
    appendText(payload, std::string(sipTarget ? sipTarget : "").substr(0, 1024));
    std::vector<uint8_t> msg = buildMessage(MsgSipCall, 0, 0, payload);
    sendToServer(ownId(), CHANNEL_SERVER, msg.data(), msg.size());
}

void CallTCP::run()
{
    // Stored before the invitation leaves, because an acceptance counts only when it matches this
    // name.
    setPendingCallName(m_target);
    // Bit 0 tells whether we already have participants, bits 8 to 15 the account level: level 3
    // with participants gives 0x301.
    uint32_t word1 = (m_engine && m_engine->hasParticipants() ? 1u : 0u) |
                     uint32_t(m_engine ? m_engine->accountLevel() & 0xFF : 0) << 8;
    std::vector<uint8_t> payload;
    appendText(payload, ownName());
    std::vector<uint8_t> msg = buildMessage(MsgCallInvitation, word1, 0, payload);
    sendToServer(nameHash(m_target), CHANNEL_CONTROL, msg.data(), msg.size());
}
