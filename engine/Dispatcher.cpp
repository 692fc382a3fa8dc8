// The one entry through which every received message takes effect.
#include "BaseTCP.h"

#include "AppShareReceiver.h"
#include "AudioDec.h"
#include "Costrel.h"
#include "DecoderSession.h"
#include "EncoderSession.h"
#include "NetworkState.h"
#include "ParticipantTable.h"

#include <array>
#include <cstdio>
#include <iterator>
#include <string>

namespace {

void logDropped(const char *why, int type)
{
    std::fprintf(stdout, "BaseTCP::dispatchMessage: %s (type %d) dropped\n", why, type);
}

// Who may send a type. Every message is held to its row's rule before its
// handler runs, so that no handler has to ask again who sent it.
enum class From : uint8_t {
    Relay, // the relay's own messages: the relay link, stamped 0
    Member, // a member of our conference
    MemberOrCallUser, // a member, or the user our pending call goes to or comes from
    CallUser, // only the user our pending call goes to or comes from
    MemberOrRelay, // a member, or the relay itself (a SIP gateway speaks for its caller there)
    DirectLink, // a link's own hello, which never passes the relay
    Anyone, // the handler decides (invitations, private chat, notices)
};

} // namespace

// The message as the dispatcher saw it: who the link or the relay vouches
// for as its sender, and what the participant table says of that sender.
struct BaseTCP::Incoming {
    const ReceivedMessage &m;
    ENetPeer *peer;
    bool viaRelay;
    // Through the relay the connection it came from, as the relay stamps it
    // (0 for the relay itself); on a direct link the member the link was
    // matched to (0 while it is nobody's).
    uint32_t sender;
    int senderSlot;
    std::string senderName;

    bool member() const { return senderSlot >= 1; }
};

struct BaseTCP::Handlers {
    using Handle = void (*)(BaseTCP &, const Incoming &);
    struct Rule {
        uint8_t type;
        // The channel our clients send it on. It is the sender's choice, not
        // a rule of receipt: the byte-stream link to the relay carries no
        // channel and this entry is never told one, so a message is held to
        // who sent it, never to the channel it came on.
        uint8_t channel;
        From from;
        // Payload bytes the handler reads at fixed offsets; a shorter
        // message is dropped before it.
        uint8_t minPayload;
        Handle handle;
    };
    static const Rule kRules[];

    static const Rule *ruleFor(int type);
    static bool admit(BaseTCP &link, const Rule &rule, Incoming &in);
    static bool fromCallUser(const BaseTCP &link, const Incoming &in);

    static void invitation(BaseTCP &link, const Incoming &in);
    static void announce(BaseTCP &link, const Incoming &in);
    static void callTo(BaseTCP &link, const Incoming &in);
    static void lock(BaseTCP &link, const Incoming &in) { link.m_engine->event_lock(in.m.word2() != 0); }
    static void quality(BaseTCP &link, const Incoming &in)
    {
        link.m_engine->event_conn_quality(in.senderSlot, int(in.m.word2()));
    }
    static void record(BaseTCP &link, const Incoming &in)
    {
        link.m_engine->event_record(in.senderName.c_str(), int(in.m.word2()));
    }
    static void moderator(BaseTCP &link, const Incoming &in)
    {
        link.m_engine->event_moderator(in.senderName.c_str(), int(in.m.word2()));
    }
    static void shareData(BaseTCP &, const Incoming &in)
    {
        receiveAppSharePacket(in.senderSlot, in.m.data(), int(kHeaderSize + in.m.payloadLength()));
    }
    static void remoteControl(BaseTCP &, const Incoming &in)
    {
        onRemoteControlMessage(in.senderSlot, in.m.data(), int(kHeaderSize));
    }
    static void callAnswer(BaseTCP &link, const Incoming &in);
    static void left(BaseTCP &link, const Incoming &in)
    {
        // A member can only take itself out, whatever name the payload carries.
        link.m_engine->removeParticipantSlot(in.senderName.c_str());
    }
    static void serverReply(BaseTCP &link, const Incoming &in) { link.handleServerReply(in.m); }
    static void hangup(BaseTCP &link, const Incoming &) { link.m_engine->hangup(); }
    static void audio(BaseTCP &link, const Incoming &in);
    static void video(BaseTCP &link, const Incoming &in);
    static void videoStopped(BaseTCP &link, const Incoming &in);
    static void datagram(BaseTCP &link, const Incoming &in);
    static void shareState(BaseTCP &link, const Incoming &in) { link.handleAppShareState(in.m, in.senderSlot); }
    static void handRaise(BaseTCP &link, const Incoming &in);
    static void avState(BaseTCP &link, const Incoming &in) { link.handleAvState(in.m); }
    static void lookupReply(BaseTCP &link, const Incoming &in) { link.handleLookupReply(in.m); }
    static void holePunch(BaseTCP &link, const Incoming &in) { link.handleHolePunch(in.m); }
    static void callPeerHello(BaseTCP &link, const Incoming &in) { link.handleCallPeerHello(in.peer, in.m); }
    static void fileStart(BaseTCP &link, const Incoming &in);
    static void fileData(BaseTCP &link, const Incoming &in)
    {
        link.m_engine->event_file(in.senderSlot, reinterpret_cast<const char *>(in.m.payload()),
                                  int(in.m.payloadLength()));
    }
    static void fileStop(BaseTCP &link, const Incoming &in) { link.m_engine->event_file_stop(in.senderSlot); }
    static void peerAddress(BaseTCP &link, const Incoming &in) { link.handlePeerAddress(in.peer, in.m, in.senderSlot); }
    static void peerHello(BaseTCP &link, const Incoming &in);
    static void sipCall(BaseTCP &link, const Incoming &in) { link.m_engine->onSipCall(in.m); }
    static void sipCallFailed(BaseTCP &link, const Incoming &in) { link.m_engine->onSipCallFailed(in.m); }
    static void sipConnected(BaseTCP &link, const Incoming &in);
    static void keyFrameRequest(BaseTCP &link, const Incoming &in);
    static void removed(BaseTCP &link, const Incoming &in);
    static void contactList(BaseTCP &link, const Incoming &) { link.m_engine->event_contact_list_update(); }
    static void database(BaseTCP &link, const Incoming &) { link.m_engine->event_database_update(); }
    static void bandwidthLimit(BaseTCP &link, const Incoming &in);
    static void chat(BaseTCP &link, const Incoming &in) { link.handleChat(in.m, in.sender, in.member()); }
};

// One row a type. A type without a row (below 2, above 128, or unused) is
// ignored before anything else is looked at.
const BaseTCP::Handlers::Rule BaseTCP::Handlers::kRules[] = {
    {MsgCallInvitation, CHANNEL_CONTROL, From::Anyone, 0, invitation},
    {MsgParticipantAnnounce, CHANNEL_CONTROL, From::MemberOrCallUser, 0, announce},
    {MsgCallTo, CHANNEL_SERVER, From::Relay, 0, callTo},
    {MsgLock, CHANNEL_CONTROL, From::Member, 0, lock},
    {MsgConnQuality, CHANNEL_CONTROL, From::Member, 0, quality},
    {MsgRecordState, CHANNEL_CONTROL, From::Member, 0, record},
    {MsgModerator, CHANNEL_CONTROL, From::Member, 0, moderator},
    {MsgAppShareData, CHANNEL_BULK, From::Member, 0, shareData},
    {MsgRemoteControl, CHANNEL_CONTROL, From::Member, 0, remoteControl},
    {MsgCallAccepted, CHANNEL_CONTROL, From::CallUser, 0, callAnswer},
    {MsgCallRefused, CHANNEL_CONTROL, From::CallUser, 0, callAnswer},
    {MsgParticipantLeft, CHANNEL_CONTROL, From::Member, 0, left},
    {MsgServerConnection, CHANNEL_SERVER, From::Relay, 0, serverReply},
    {MsgHangup, CHANNEL_CONTROL, From::Member, 0, hangup},
    {MsgAudioSpeex, CHANNEL_AUDIO, From::Member, 1, audio},
    {MsgFileVideoData, CHANNEL_VIDEO, From::Member, 0, video},
    {MsgVideoStopped, CHANNEL_CONTROL, From::Member, 0, videoStopped},
    {MsgDatagram, CHANNEL_CONTROL, From::Member, 0, datagram},
    {MsgAppShareState, CHANNEL_CONTROL, From::Member, 0, shareState},
    {MsgHandRaise, CHANNEL_CONTROL, From::Member, 0, handRaise},
    {MsgAvState, CHANNEL_CONTROL, From::Member, 0, avState},
    {MsgUserLookup, CHANNEL_SERVER, From::Relay, 0, lookupReply},
    {MsgHolePunch, CHANNEL_SERVER, From::Relay, 0, holePunch},
    {MsgCallPeerHello, CHANNEL_CONTROL, From::DirectLink, 0, callPeerHello},
    {MsgFileStart, CHANNEL_BULK, From::Member, 4, fileStart},
    {MsgFileData, CHANNEL_BULK, From::Member, 0, fileData},
    {MsgFileStop, CHANNEL_BULK, From::Member, 0, fileStop},
    {MsgPeerAddress, CHANNEL_CONTROL, From::Member, 0, peerAddress},
    {MsgPeerHello, CHANNEL_CONTROL, From::DirectLink, 0, peerHello},
    {MsgSipCall, CHANNEL_SERVER, From::Relay, 0, sipCall},
    {MsgSipCallFailed, CHANNEL_SERVER, From::Relay, 0, sipCallFailed},
    {MsgSipConnected, CHANNEL_SERVER, From::Relay, 0, sipConnected},
    {MsgVideoData, CHANNEL_VIDEO, From::Member, 0, video},
    {MsgAudioG722, CHANNEL_AUDIO, From::Member, 1, audio},
    {MsgKeyFrameRequest, CHANNEL_CONTROL, From::MemberOrRelay, 0, keyFrameRequest},
    {MsgParticipantRemoved, CHANNEL_SERVER, From::Relay, 0, removed},
    {MsgVideoDataA, CHANNEL_VIDEO, From::Member, 0, video},
    {MsgVideoDataB, CHANNEL_VIDEO, From::Member, 0, video},
    {MsgContactListUpdate, CHANNEL_CONTROL, From::Anyone, 0, contactList},
    {MsgDatabaseUpdate, CHANNEL_CONTROL, From::Anyone, 0, database},
    // The target id, the limit and a value.
    {MsgBandwidthLimit, CHANNEL_CONTROL, From::Member, 12, bandwidthLimit},
    {MsgChatText, CHANNEL_CONTROL, From::Anyone, 0, chat},
};

const BaseTCP::Handlers::Rule *BaseTCP::Handlers::ruleFor(int type)
{
    constexpr int kTypes = MsgChatText + 1;
    static const std::array<int8_t, kTypes> row = [] {
        std::array<int8_t, kTypes> index;
        index.fill(-1);
        for (size_t i = 0; i < std::size(kRules); ++i)
            index[kRules[i].type] = int8_t(i);
        return index;
    }();
    if (type < 0 || type >= kTypes || row[size_t(type)] < 0)
        return nullptr;
    return &kRules[row[size_t(type)]];
}

bool BaseTCP::Handlers::fromCallUser(const BaseTCP &link, const Incoming &in)
{
    return in.sender != 0 && in.sender == link.m_engine->pendingCallId();
}

bool BaseTCP::Handlers::admit(BaseTCP &link, const Rule &rule, Incoming &in)
{
    const int type = rule.type;
    const bool fromRelayItself = in.viaRelay && in.sender == 0;
    if (rule.from == From::Relay && !fromRelayItself) {
        logDropped("server message not from the relay", type);
        return false;
    }
    // A link's hello comes before the link is anybody's: it names the member
    // it claims, and its handler decides whether the claim holds.
    const bool linkHello = rule.from == From::DirectLink && !in.viaRelay && in.sender == 0;
    if (senderInWord1(in.m.header()) && in.m.word1() != in.sender && !linkHello) {
        logDropped(in.viaRelay ? "sender field differs from the relayed sender"
                               : "sender field differs from the link's member",
                   type);
        return false;
    }
    in.senderSlot = in.sender ? findParticipantById(in.sender) : -1;
    if (in.member())
        in.senderName = participantName(in.senderSlot);
    const char *refusal = nullptr;
    switch (rule.from) {
    case From::Member: refusal = in.member() ? nullptr : "message from a non-member"; break;
    case From::MemberOrCallUser:
        refusal = in.member() || fromCallUser(link, in) ? nullptr : "announcement from a non-member";
        break;
    case From::CallUser:
        refusal = fromCallUser(link, in) ? nullptr : "call answer not from the pending call's user";
        break;
    case From::MemberOrRelay: refusal = in.member() || fromRelayItself ? nullptr : "message from a non-member"; break;
    case From::DirectLink: refusal = in.viaRelay ? "link hello through the relay" : nullptr; break;
    case From::Relay:
    case From::Anyone: break;
    }
    // One who sends us a member's messages counts us as a member; unless it
    // tells us that it left, it learns that we are not with it.
    const bool memberScoped =
        rule.from == From::Member || rule.from == From::MemberOrCallUser || rule.from == From::MemberOrRelay;
    if (refusal && memberScoped && in.sender != 0 && type != MsgParticipantLeft)
        link.m_engine->answerAsNonMember(in.sender);
    if (!refusal && in.m.payloadLength() < rule.minPayload)
        refusal = "message shorter than its fields";
    if (refusal)
        logDropped(refusal, type);
    return !refusal;
}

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
    const Handlers::Rule *rule = Handlers::ruleFor(m.type());
    if (!rule)
        return;
    const bool viaRelay = fromServerLink(peer);
    Incoming in{m, peer, viaRelay, viaRelay ? relayStamp : peerUserValue(peer), -1, std::string()};
    if (Handlers::admit(*this, *rule, in))
        rule->handle(*this, in);
}

void BaseTCP::Handlers::invitation(BaseTCP &link, const Incoming &in)
{
    // The caller named in the invitation must be the one who sent it.
    size_t off = 0;
    std::string caller;
    if (in.m.readText(off, caller, 1024) && !caller.empty() && nameHash(caller) != in.sender) {
        logDropped("invitation under another user's name", in.m.type());
        return;
    }
    link.m_engine->onCallInvitation(in.m);
}

void BaseTCP::Handlers::announce(BaseTCP &link, const Incoming &in)
{
    // Someone joins only as a newcomer (mode 0) or as a member of the
    // conference we join (mode 3).
    const ReceivedMessage &m = in.m;
    if (m.word1() != 0 && m.word1() != 3) {
        logDropped("announcement of an unknown join mode", m.type());
        return;
    }
    if (m.word1() == 3 && !link.m_engine->joinInProgress()) {
        logDropped("member announcement outside a join", m.type());
        return;
    }
    size_t off = 0;
    std::string name;
    if (!m.readText(off, name, 1024) || name.empty()) {
        logDropped("announcement without a name", m.type());
        return;
    }
    if (peerNameAcceptable(name, "Dispatcher: announcement"))
        link.m_engine->onParticipantJoined(name.c_str(), int(m.word1()));
}

void BaseTCP::Handlers::callTo(BaseTCP &link, const Incoming &in)
{
    size_t off = 0;
    std::string name;
    if (!in.m.readText(off, name, 1024))
        logDropped("malformed text", in.m.type());
    else if (peerNameAcceptable(name, "Dispatcher: call-to"))
        link.m_engine->event_callto(name.c_str());
}

void BaseTCP::Handlers::callAnswer(BaseTCP &link, const Incoming &in)
{
    if (in.m.type() == MsgCallAccepted)
        link.m_engine->onCallAccepted(in.m);
    else
        link.m_engine->onCallRefused(in.m);
}

void BaseTCP::Handlers::audio(BaseTCP &link, const Incoming &in)
{
    AudioDec *dec = link.m_engine->audioDec(in.senderSlot);
    if (!dec)
        return;
    const ReceivedMessage &m = in.m;
    const uint16_t seq = uint16_t(m.word2() >> 16);
    if (m.type() == MsgAudioSpeex)
        dec->putSpeexPacket(m.payload(), int(m.payloadLength()), seq);
    else
        dec->putG722Packet(m.payload(), int(m.payloadLength()), seq);
}

void BaseTCP::Handlers::video(BaseTCP &link, const Incoming &in)
{
    // The file stream hands over its payload; the camera stream its whole
    // message, header included.
    const ReceivedMessage &m = in.m;
    const int stream = m.type() == MsgFileVideoData ? 1 : 0;
    DecoderSession *d = link.m_engine->decoderSession(stream, in.senderSlot);
    if (!d)
        return;
    d->receivePacket(stream, stream == 1 ? m.payload() : m.data(), int(m.payloadLength()), int((m.word2() >> 16) & 1),
                     int((m.word2() >> 17) & 0x3FFF), int((m.word2() >> 12) & 0xF));
}

void BaseTCP::Handlers::videoStopped(BaseTCP &link, const Incoming &in)
{
    if (in.m.word2() > 1)
        return;
    const int stream = int(in.m.word2());
    if (DecoderSession *d = link.m_engine->decoderSession(stream, in.senderSlot))
        d->reset();
    link.m_engine->event_close_video_window(in.senderName.c_str(), stream);
}

void BaseTCP::Handlers::datagram(BaseTCP &link, const Incoming &in)
{
    // The receiver reads the data up to its first zero; keep it terminated.
    std::string data(reinterpret_cast<const char *>(in.m.payload()), in.m.payloadLength());
    link.m_engine->event_new_datagram(in.senderSlot, data.c_str(), int(in.m.word2() >> 24));
}

void BaseTCP::Handlers::handRaise(BaseTCP &link, const Incoming &in)
{
    static const int status[4] = {2, 0, 5, 3};
    if (in.m.word2() < 4)
        link.m_engine->event_handraise(in.senderName.c_str(), status[in.m.word2()]);
}

void BaseTCP::Handlers::fileStart(BaseTCP &link, const Incoming &in)
{
    uint32_t fileLength = 0;
    size_t off = 4;
    std::string name;
    if (!in.m.readU32(0, fileLength) || !in.m.readText(off, name, 1024)) {
        logDropped("malformed file start", in.m.type());
        return;
    }
    link.m_engine->event_file_start(in.senderSlot, name.c_str(), int(fileLength));
}

void BaseTCP::Handlers::peerHello(BaseTCP &link, const Incoming &in)
{
    // The link is matched by the member it claims; the address check
    // decides whether the claim holds.
    const int claimed = findParticipantById(in.m.word1());
    if (claimed < 1)
        logDropped("link hello from a non-member", in.m.type());
    else
        link.handlePeerHello(in.peer, in.m, claimed);
}

void BaseTCP::Handlers::sipConnected(BaseTCP &link, const Incoming &)
{
    Costrel *e = link.m_engine;
    if (!e->pendingCallName().empty())
        e->onSipParticipantJoined(e->pendingCallName().c_str());
}

void BaseTCP::Handlers::keyFrameRequest(BaseTCP &link, const Incoming &)
{
    for (int stream = 0; stream < 2; ++stream)
        if (EncoderSession *s = link.m_engine->encoderSession(stream))
            s->postMessage(THREAD_MSG_KEY_FRAME);
}

void BaseTCP::Handlers::removed(BaseTCP &link, const Incoming &in)
{
    // The relay names the member it removed in word1.
    const int slot = findParticipantById(in.m.word1());
    if (slot >= 1)
        link.m_engine->removeParticipantSlot(participantName(slot).c_str());
}

void BaseTCP::Handlers::bandwidthLimit(BaseTCP &link, const Incoming &in)
{
    // A member limits us only in a message meant for us.
    uint32_t target = 0;
    if (!in.m.readU32(0, target) || target != link.m_ownId) {
        logDropped("bandwidth limit not for us", in.m.type());
        return;
    }
    if (in.m.word2() != 0)
        link.handleBandwidthLimit(in.peer, in.m);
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
