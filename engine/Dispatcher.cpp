// The one entry through which every received message takes effect.
#include "BaseTCP.h"

#include "AppShareReceiver.h"
#include "AudioDec.h"
#include "Costrel.h"
#include "DecoderSession.h"
#include "EncoderSession.h"
#include "NetworkState.h"
#include "ParticipantTable.h"

#include <cstdio>
#include <string>

namespace {

void logDropped(const char *why, int type)
{
    std::fprintf(stdout, "BaseTCP::dispatchMessage: %s (type %d) dropped\n", why, type);
}

// Types only the relay sends; from anywhere else they are refused.
bool serverOnlyType(int type)
{
    switch (type) {
    case MsgCallTo:
    case MsgServerConnection:
    case MsgUserLookup:
    case MsgHolePunch:
    case MsgSipCall:
    case MsgSipCallFailed:
    case MsgSipConnected:
    case MsgParticipantRemoved:
        return true;
    default:
        return false;
    }
}

} // namespace

bool BaseTCP::fromServerLink(ENetPeer *peer) const
{
    if (!peer)
        return true; // the TCP byte stream reaches only the relay
    return peer == networkState.serverPeer.load();
}

void BaseTCP::dispatchMessage(ENetPeer *peer, uint32_t relayStamp, const uint8_t *message, size_t length)
{
    ReceivedMessage m(message, length);
    if (!m.valid() || !m_engine) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: short message of %zu bytes dropped\n", length);
        return;
    }
    const int type = m.type();
    if (type < 2 || type > 128)
        return;
    // Who sent it: through the relay the connection it came from, as the
    // relay stamps it (0 for the relay itself); on a direct link the member
    // the link was matched to (0 while it is nobody's).
    const bool viaRelay = fromServerLink(peer);
    const uint32_t sender = viaRelay ? relayStamp : peerUserValue(peer);
    const bool fromRelayItself = viaRelay && sender == 0;
    if (serverOnlyType(type) && !fromRelayItself) {
        logDropped("server message not from the relay", type);
        return;
    }
    const bool linkHello = !viaRelay && sender == 0 && (type == MsgPeerHello || type == MsgCallPeerHello);
    if (senderInWord1(m.header()) && m.word1() != sender && !linkHello) {
        logDropped(viaRelay ? "sender field differs from the relayed sender" : "sender field differs from the link's member",
                   type);
        return;
    }
    Costrel *e = m_engine;
    const int senderSlot = sender ? findParticipantById(sender) : -1;
    const bool member = senderSlot >= 1;
    const std::string senderName = member ? participantName(senderSlot) : std::string();
    const size_t payloadLength = m.payloadLength();
    // Every row about the conference itself takes effect only from a member.
    auto requireMember = [&]() {
        if (!member)
            logDropped("message from a non-member", type);
        return member;
    };

    switch (type) {
    case MsgCallInvitation: {
        // The caller named in the invitation must be the one who sent it.
        size_t off = 0;
        std::string caller;
        if (m.readText(off, caller, 1024) && !caller.empty() && nameHash(caller) != sender) {
            logDropped("invitation under another user's name", type);
            break;
        }
        e->onCallInvitation(m);
        break;
    }
    case MsgParticipantAnnounce: {
        // Someone joins only through a member of ours, or through the user
        // our pending call goes to or comes from, and only as a newcomer
        // (mode 0) or as a member of the conference we join (mode 3).
        const bool throughCall = e->callPending() && sender != 0 && sender == e->pendingCallId();
        if (!member && !throughCall) {
            logDropped("announcement from a non-member", type);
            break;
        }
        if (m.word1() != 0 && m.word1() != 3) {
            logDropped("announcement of an unknown join mode", type);
            break;
        }
        if (m.word1() == 3 && !e->joinInProgress()) {
            logDropped("member announcement outside a join", type);
            break;
        }
        size_t off = 0;
        std::string name;
        if (!m.readText(off, name, 1024) || name.empty()) {
            logDropped("announcement without a name", type);
            break;
        }
        if (!peerNameAcceptable(name, "Dispatcher: announcement"))
            break;
        e->onParticipantJoined(name.c_str(), int(m.word1()));
        break;
    }
    case MsgCallTo: {
        size_t off = 0;
        std::string name;
        if (!m.readText(off, name, 1024))
            logDropped("malformed text", type);
        else if (peerNameAcceptable(name, "Dispatcher: call-to"))
            e->event_callto(name.c_str());
        break;
    }
    case MsgLock:
        if (requireMember())
            e->event_lock(m.word2() != 0);
        break;
    case MsgConnQuality:
        if (requireMember())
            e->event_conn_quality(senderSlot, int(m.word2()));
        break;
    case MsgRecordState:
        if (requireMember())
            e->event_record(senderName.c_str(), int(m.word2()));
        break;
    case MsgModerator:
        if (requireMember())
            e->event_moderator(senderName.c_str(), int(m.word2()));
        break;
    case MsgAppShareData:
        if (requireMember())
            receiveAppSharePacket(senderSlot, m.data(), int(kHeaderSize + payloadLength));
        break;
    case MsgRemoteControl:
        if (requireMember())
            onRemoteControlMessage(senderSlot, m.data(), int(kHeaderSize));
        break;
    case MsgCallAccepted:
    case MsgCallRefused:
        // Only the user the pending call went to (or came from) answers it.
        if (sender == 0 || sender != e->pendingCallId()) {
            logDropped("call answer not from the pending call's user", type);
            break;
        }
        if (type == MsgCallAccepted)
            e->onCallAccepted(m);
        else
            e->onCallRefused(m);
        break;
    case MsgParticipantLeft:
        // A member can only take itself out, whatever name the payload carries.
        if (requireMember())
            e->removeParticipantSlot(senderName.c_str());
        break;
    case MsgServerConnection:
        handleServerReply(m);
        break;
    case MsgHangup:
        if (requireMember())
            e->hangup();
        break;
    case MsgAudioSpeex:
    case MsgAudioG722:
        if (requireMember()) {
            if (AudioDec *dec = e->audioDec(senderSlot)) {
                if (payloadLength == 0)
                    break;
                uint16_t seq = uint16_t(m.word2() >> 16);
                if (type == MsgAudioSpeex)
                    dec->putSpeexPacket(m.payload(), int(payloadLength), seq);
                else
                    dec->putG722Packet(m.payload(), int(payloadLength), seq);
            }
        }
        break;
    case MsgFileVideoData:
        if (requireMember()) {
            if (DecoderSession *d = e->decoderSession(1, senderSlot))
                d->receivePacket(1, m.payload(), int(payloadLength), int((m.word2() >> 16) & 1),
                                 int((m.word2() >> 17) & 0x3FFF), int((m.word2() >> 12) & 0xF));
        }
        break;
    case MsgVideoData:
    case MsgVideoDataA:
    case MsgVideoDataB:
        if (requireMember()) {
            if (DecoderSession *d = e->decoderSession(0, senderSlot))
                d->receivePacket(0, m.data(), int(payloadLength), int((m.word2() >> 16) & 1),
                                 int((m.word2() >> 17) & 0x3FFF), int((m.word2() >> 12) & 0xF));
        }
        break;
    case MsgVideoStopped:
        if (requireMember() && m.word2() <= 1) {
            int stream = int(m.word2());
            if (DecoderSession *d = e->decoderSession(stream, senderSlot))
                d->reset();
            e->event_close_video_window(senderName.c_str(), stream);
        }
        break;
    case MsgDatagram:
        if (requireMember()) {
            // The receiver reads the data up to its first zero; keep it terminated.
            std::string data(reinterpret_cast<const char *>(m.payload()), payloadLength);
            e->event_new_datagram(senderSlot, data.c_str(), int(m.word2() >> 24));
        }
        break;
    case MsgAppShareState:
        if (e->hasParticipants() && requireMember())
            handleAppShareState(m, senderSlot);
        break;
    case MsgHandRaise:
        if (requireMember()) {
            static const int status[4] = {2, 0, 5, 3};
            if (m.word2() < 4)
                e->event_handraise(senderName.c_str(), status[m.word2()]);
        }
        break;
    case MsgAvState:
        if (requireMember())
            handleAvState(m);
        break;
    case MsgUserLookup:
        handleLookupReply(m);
        break;
    case MsgHolePunch:
        handleHolePunch(m);
        break;
    case MsgCallPeerHello:
        if (viaRelay)
            logDropped("link hello through the relay", type);
        else
            handleCallPeerHello(peer, m);
        break;
    case MsgFileStart:
        if (requireMember()) {
            uint32_t fileLength = 0;
            size_t off = 4;
            std::string name;
            if (!m.readU32(0, fileLength) || !m.readText(off, name, 1024)) {
                logDropped("malformed file start", type);
                break;
            }
            e->event_file_start(senderSlot, name.c_str(), int(fileLength));
        }
        break;
    case MsgFileData:
        if (requireMember())
            e->event_file(senderSlot, reinterpret_cast<const char *>(m.payload()), int(payloadLength));
        break;
    case MsgFileStop:
        if (requireMember())
            e->event_file_stop(senderSlot);
        break;
    case MsgPeerAddress:
        if (requireMember())
            handlePeerAddress(peer, m, senderSlot);
        break;
    case MsgPeerHello: {
        // The link is matched by the member it claims; the address check
        // decides whether the claim holds.
        const int claimed = findParticipantById(m.word1());
        if (viaRelay || claimed < 1)
            logDropped("link hello not over a link or from a non-member", type);
        else
            handlePeerHello(peer, m, claimed);
        break;
    }
    case MsgSipCall:
        e->onSipCall(m);
        break;
    case MsgSipCallFailed:
        e->onSipCallFailed(m);
        break;
    case MsgSipConnected:
        if (!e->pendingCallName().empty())
            e->onSipParticipantJoined(e->pendingCallName().c_str());
        break;
    case MsgKeyFrameRequest:
        for (int stream = 0; stream < 2; ++stream)
            if (EncoderSession *s = e->encoderSession(stream))
                s->postMessage(THREAD_MSG_KEY_FRAME);
        break;
    case MsgParticipantRemoved: {
        // The relay names the member it removed in word1.
        const int removed = findParticipantById(m.word1());
        if (removed >= 1)
            e->removeParticipantSlot(participantName(removed).c_str());
        break;
    }
    case MsgContactListUpdate:
        e->event_contact_list_update();
        break;
    case MsgDatabaseUpdate:
        e->event_database_update();
        break;
    case MsgBandwidthLimit: {
        // Only a member may limit us, and only in a message meant for us.
        uint32_t target = 0;
        if (!member || payloadLength < 12 || !m.readU32(0, target) || target != m_ownId) {
            logDropped("bandwidth limit not from a member or not for us", type);
            break;
        }
        if (m.word2() != 0)
            handleBandwidthLimit(peer, m);
        break;
    }
    case MsgChatText:
        handleChat(m, sender, member);
        break;
    default:
        break;
    }
}

void BaseTCP::handleAppShareState(const ReceivedMessage &m, int senderSlot)
{
    Costrel *e = m_engine;
    if (m.word1() == m_ownId) {
        if (m.word2() == 0)
            e->event_ctrlAppShare(true);
        else if (m.word2() == 1)
            e->event_ctrlAppShare(false);
        return;
    }
    if (m.word2() == 2) {
        noteAppShareAnnouncement(senderSlot, true);
        e->event_recvAppShare(true);
    } else if (m.word2() == 3) {
        noteAppShareAnnouncement(senderSlot, false);
        e->event_recvAppShare(false);
        e->event_ctrlAppShare(false);
    }
}

void BaseTCP::handleAvState(const ReceivedMessage &m)
{
    if (m.word2() > 3)
        return;
    Costrel *e = m_engine;
    int slot = findParticipantById(m.word1());
    if (slot >= 1) {
        static const int status[4] = {1, 0, 4, 3};
        e->event_handraise(participantName(slot).c_str(), status[m.word2()]);
    }
    if (m.word1() == m_ownId) {
        static const int status[4] = {1, 0, 3, 2};
        e->event_AV(status[m.word2()]);
    }
}

void BaseTCP::handleBandwidthLimit(ENetPeer *peer, const ReceivedMessage &m)
{
    uint32_t limit = 0, value = 0;
    if (!m.readU32(4, limit)) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: short bandwidth limit dropped\n");
        return;
    }
    m.readU32(8, value);
    if (limit < 64)
        limit = 64;
    if (limit > 1000000)
        limit = 1000000;
    if (!m_engine->isSip() && fromServerLink(peer))
        limit *= 3;
    m_engine->setMaxBandwidth(int(limit), value, m.word1());
}

void BaseTCP::handleChat(const ReceivedMessage &m, uint32_t sender, bool member)
{
    const bool direct = (m.word2() >> 24) & 1;
    // A private text may come from anyone; conference chat only from members.
    if (!direct && !member) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: conference chat from a non-member dropped\n");
        return;
    }
    size_t off = 0;
    std::string from;
    if (!m.readText(off, from, 1024)) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: chat text without a sender dropped\n");
        return;
    }
    if (!peerNameAcceptable(from, "BaseTCP::dispatchMessage: chat"))
        return;
    // The text runs to its zero, or to the end of the payload.
    size_t n = m.payloadLength();
    std::string text;
    if (off < n) {
        const char *start = reinterpret_cast<const char *>(m.payload()) + off;
        size_t len = 0;
        while (off + len < n && start[len] != 0)
            ++len;
        text.assign(start, len);
    }
    if (nameHash(from) != sender) {
        // The name must be the sender's own; otherwise the text shows under
        // the member's name from the table, and a stranger's text goes.
        int slot = member ? findParticipantById(sender) : -1;
        if (slot < 1) {
            std::fprintf(stdout, "BaseTCP::dispatchMessage: chat text under a foreign name dropped\n");
            return;
        }
        from = participantName(slot);
    }
    m_engine->event_new_chat_message(from.c_str(), direct ? m_ownName.c_str() : nullptr, text.c_str(), direct);
}
