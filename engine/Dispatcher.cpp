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

void BaseTCP::dispatchMessage(ENetPeer *peer, const uint8_t *message, size_t length)
{
    ReceivedMessage m(message, length);
    if (!m.valid() || !m_engine) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: short message of %zu bytes dropped\n", length);
        return;
    }
    const int type = m.type();
    if (type < 2 || type > 128)
        return;
    if (serverOnlyType(type) && !fromServerLink(peer)) {
        logDropped("server message from a peer link", type);
        return;
    }
    Costrel *e = m_engine;
    const int senderSlot = findParticipantById(m.word1());
    const bool member = senderSlot >= 1;
    const std::string senderName = member ? participantName(senderSlot) : std::string();
    const size_t payloadLength = m.payloadLength();

    switch (type) {
    case MsgCallInvitation:
        e->onCallInvitation(m);
        break;
    case MsgParticipantAnnounce: {
        // Announcements come from the relay or from a member's own link.
        if (!fromServerLink(peer)) {
            uint32_t linkId = peerUserValue(peer);
            if (linkId == 0 || (findParticipantById(linkId) < 1 && linkId != e->pendingCallId())) {
                logDropped("announcement from a link of no member", type);
                break;
            }
        }
        if (m.word1() == 3 && !e->joinInProgress()) {
            logDropped("member announcement outside a join", type);
            break;
        }
        if (e->callPending() || e->hasParticipants()) {
            size_t off = 0;
            std::string name;
            if (!m.readText(off, name, 1024) || name.empty()) {
                logDropped("announcement without a name", type);
                break;
            }
            e->onParticipantJoined(name.c_str(), int(m.word1()));
        }
        break;
    }
    case MsgCallTo: {
        size_t off = 0;
        std::string name;
        if (m.readText(off, name, 255))
            e->event_callto(name.c_str());
        else
            logDropped("malformed text", type);
        break;
    }
    case MsgLock:
        if (member)
            e->event_lock(m.word2() != 0);
        break;
    case MsgConnQuality:
        if (member)
            e->event_conn_quality(senderSlot, int(m.word2()));
        break;
    case MsgRecordState:
        if (member)
            e->event_record(senderName.c_str(), int(m.word2()));
        break;
    case MsgModerator:
        if (member)
            e->event_moderator(senderName.c_str(), int(m.word2()));
        break;
    case MsgAppShareData:
    case MsgRemoteControl: {
        // Word1 of these carries their own control data: the sender is the
        // member whose link the message came on (unknown over the relay).
        const bool relayed = fromServerLink(peer);
        const int linkSender = relayed ? -1 : findParticipantById(peerUserValue(peer));
        if (!e->hasParticipants())
            break;
        if (!relayed && linkSender < 1) {
            logDropped("share message from a link of no member", type);
            break;
        }
        if (type == MsgAppShareData)
            receiveAppSharePacket(linkSender, m.data(), int(kHeaderSize + payloadLength));
        else
            onRemoteControlMessage(linkSender, m.data(), int(kHeaderSize));
        break;
    }
    case MsgCallAccepted:
        e->onCallAccepted(m);
        break;
    case MsgCallRefused:
        e->onCallRefused(m);
        break;
    case MsgParticipantLeft:
        // A member can only take itself out, whatever name the payload carries.
        if (member)
            e->removeParticipantSlot(senderName.c_str());
        break;
    case MsgServerConnection:
        handleServerReply(m);
        break;
    case MsgHangup:
        if (member)
            e->hangup();
        break;
    case MsgAudioSpeex:
    case MsgAudioG722:
        if (member) {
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
        if (member) {
            if (DecoderSession *d = e->decoderSession(1, senderSlot))
                d->receivePacket(1, m.payload(), int(payloadLength), int((m.word2() >> 16) & 1),
                                 int((m.word2() >> 17) & 0x3FFF), int((m.word2() >> 12) & 0xF));
        }
        break;
    case MsgVideoData:
    case MsgVideoDataA:
    case MsgVideoDataB:
        if (member) {
            if (DecoderSession *d = e->decoderSession(0, senderSlot))
                d->receivePacket(0, m.data(), int(payloadLength), int((m.word2() >> 16) & 1),
                                 int((m.word2() >> 17) & 0x3FFF), int((m.word2() >> 12) & 0xF));
        }
        break;
    case MsgVideoStopped:
        if (member && m.word2() <= 1) {
            int stream = int(m.word2());
            if (DecoderSession *d = e->decoderSession(stream, senderSlot))
                d->reset();
            e->event_close_video_window(senderName.c_str(), stream);
        }
        break;
    case MsgDatagram: {
        // The receiver reads the data up to its first zero; keep it terminated.
        std::string data(reinterpret_cast<const char *>(m.payload()), payloadLength);
        e->event_new_datagram(senderSlot, data.c_str(), int(m.word2() >> 24));
        break;
    }
    case MsgAppShareState:
        if (e->hasParticipants())
            handleAppShareState(m, senderSlot);
        break;
    case MsgHandRaise:
        if (member) {
            static const int status[4] = {2, 0, 5, 3};
            if (m.word2() < 4)
                e->event_handraise(senderName.c_str(), status[m.word2()]);
        }
        break;
    case MsgAvState:
        handleAvState(m);
        break;
    case MsgUserLookup:
        handleLookupReply(m);
        break;
    case MsgHolePunch:
        handleHolePunch(m);
        break;
    case MsgCallPeerHello:
        handleCallPeerHello(peer, m);
        break;
    case MsgFileStart:
        if (member) {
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
        if (member)
            e->event_file(senderSlot, reinterpret_cast<const char *>(m.payload()), int(payloadLength));
        break;
    case MsgFileStop:
        if (member)
            e->event_file_stop(senderSlot);
        break;
    case MsgPeerAddress:
        if (member)
            handlePeerAddress(peer, m, senderSlot);
        break;
    case MsgPeerHello:
        if (peer && member)
            handlePeerHello(peer, m, senderSlot);
        break;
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
    case MsgParticipantRemoved:
        if (member)
            e->removeParticipantSlot(senderName.c_str());
        break;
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
        handleChat(m);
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
    if (senderSlot < 1)
        return;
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

void BaseTCP::handleChat(const ReceivedMessage &m)
{
    size_t off = 0;
    std::string from;
    if (!m.readText(off, from, 255)) {
        std::fprintf(stdout, "BaseTCP::dispatchMessage: chat text without a sender dropped\n");
        return;
    }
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
    if (nameHash(from) != m.word1()) {
        // The name must be the sender's own; otherwise the text shows under
        // the member's name from the table, and a stranger's text goes.
        int slot = findParticipantById(m.word1());
        if (slot < 1) {
            std::fprintf(stdout, "BaseTCP::dispatchMessage: chat text under a foreign name dropped\n");
            return;
        }
        from = participantName(slot);
    }
    bool direct = (m.word2() >> 24) & 1;
    m_engine->event_new_chat_message(from.c_str(), direct ? m_ownName.c_str() : nullptr, text.c_str(), direct);
}
