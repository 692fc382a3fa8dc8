// The engine base on its own: call state and answers, membership, the
// messages of chat and control, and the media objects it steers. The relay
// link is absent here, so every send fails quietly and only what the engine
// decides and reports is observed.
#include "CAudioIO.h"
#include "CallState.h"
#include "DecoderSession.h"
#include "EncoderSession.h"
#include "camera.h"
#include "NetworkState.h"
#include "BaseTCP.h"
#include "PayloadCipher.h"
#include "RecordingLog.h"
#include "data_collector.h"
#include "recording_engine.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

namespace {

// A home of the test's own while it lives: recordings made here go to its
// documents folder, never to the user's.
class ScratchHome {
public:
    ScratchHome() : m_home(qEnvironmentVariable("HOME")), m_config(qEnvironmentVariable("XDG_CONFIG_HOME"))
    {
        m_dir = testSubfolder("home");
        qputenv("HOME", QFile::encodeName(m_dir));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir + "/.config"));
    }
    ~ScratchHome()
    {
        qputenv("HOME", QFile::encodeName(m_home));
        if (m_hadConfig)
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config));
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    const QString &dir() const { return m_dir; }

private:
    QString m_home, m_config, m_dir;
    bool m_hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
};

class EngineBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        networkState.serverPeer.store(nullptr);
        networkState.callPeer.store(nullptr);
        networkState.tcpFd.store(-1);
        resetParticipants("me");
        CallState.store(CALL_IDLE);
        clearPendingCallName();
        engine.useLinks(&link);
        engine.clear();
    }
    void TearDown() override { CallState.store(CALL_IDLE); }

    // Through the relay, stamped with the given sender; by default the id a
    // message names in word1, or the relay itself for the other types.
    void deliver(const std::vector<uint8_t> &m, uint32_t from = 0xFFFFFFFFu)
    {
        if (from == 0xFFFFFFFFu)
            from = senderInWord1(MessageHeader::read(m.data())) ? readLe32(m.data() + 4) : 0;
        link.dispatchMessage(nullptr, from, m.data(), m.size());
    }
    std::vector<uint8_t> named(uint8_t type, uint32_t word1, const std::string &name)
    {
        std::vector<uint8_t> p;
        appendText(p, name);
        return buildMessage(type, word1, 0, p);
    }
    void enterConference(const char *who)
    {
        engine.onParticipantJoined(who, 2);
        engine.clear();
    }

    // The links outlive the engine: its media threads send through them.
    BaseTCP link{&engine, "me", 5700};
    RecordingEngine engine;
};

} // namespace

TEST_F(EngineBase, SecondInvitationWhileRingingIsRefusedAndTheFirstKeepsRinging)
{
    // An invitation under another user's name is no invitation.
    deliver(named(MsgCallInvitation, 0, "alice"), nameHash("mallory"));
    EXPECT_TRUE(engine.events().isEmpty());
    EXPECT_EQ(CALL_IDLE, CallState.load());
    deliver(named(MsgCallInvitation, 0, "alice"), nameHash("alice"));
    deliver(named(MsgCallInvitation, 0, "bob"), nameHash("bob"));
    EXPECT_EQ(QStringList({"invitation alice"}), engine.events());
    EXPECT_EQ(CALL_RINGING, CallState.load());
    EXPECT_EQ("alice", engine.pendingCallName());
    // The refusal of the pending call returns to idle.
    link.rejectCall(Costrel::REJECT_REJECTED);
    EXPECT_EQ(CALL_IDLE, CallState.load());
}

TEST_F(EngineBase, AcceptanceCountsOnlyForThePendingCallWhileCalling)
{
    const uint32_t alice = nameHash("alice"), mallory = nameHash("mallory");
    deliver(named(MsgCallAccepted, 0, "alice"), alice);
    EXPECT_TRUE(engine.events().isEmpty());
    CallState.store(CALL_CALLING);
    setPendingCallName("alice");
    // Neither another user's acceptance nor one in the callee's name sent
    // by somebody else counts.
    deliver(named(MsgCallAccepted, 0, "mallory"), mallory);
    deliver(named(MsgCallAccepted, 0, "alice"), mallory);
    deliver(named(MsgCallAccepted, 0, "alice"), 0);
    EXPECT_TRUE(engine.events().isEmpty());
    EXPECT_EQ(CALL_CALLING, CallState.load());
    deliver(named(MsgCallAccepted, 0, "alice"), alice);
    int slot = findParticipant("alice");
    ASSERT_GE(slot, 1);
    EXPECT_EQ(QStringList({"new_participant alice 1 " + QString::number(slot)}), engine.events());
    EXPECT_EQ(CALL_IDLE, CallState.load());
    EXPECT_NE(nullptr, engine.audioDec(slot));
    EXPECT_NE(nullptr, engine.decoderSession(0, slot));
    EXPECT_NE(nullptr, engine.decoderSession(1, slot));
}

TEST_F(EngineBase, RefusalReasonsOfTheCallee)
{
    struct Case {
        uint32_t reason;
        int code;
        const char *text;
    } cases[] = {
        {0, 0, "The call was rejected by the remote party."},
        {2, 2, "Remote party transacts a call.\nTry again in a minute."},
        {3, 3, "Remote party locked the conference."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        engine.clear();
        CallState.store(CALL_CALLING);
        setPendingCallName("bob");
        // A refusal from anyone but the callee changes nothing.
        deliver(buildMessage(MsgCallRefused, c.reason, 0), nameHash("mallory"));
        EXPECT_TRUE(engine.events().isEmpty());
        deliver(buildMessage(MsgCallRefused, c.reason, 0), nameHash("bob"));
        // Alone, a failed call also ends in a hang-up that resets the tables.
        EXPECT_EQ(QStringList({"call_failed bob " + QString::number(c.code), "videofile_ended", "hangup"}),
                  engine.events());
        EXPECT_EQ(c.text, engine.lastFailText);
        EXPECT_EQ(CALL_IDLE, CallState.load());
    }
    // A cancelled call at the callee shows as the missed call of a non-member.
    engine.clear();
    CallState.store(CALL_RINGING);
    setPendingCallName("carol");
    deliver(buildMessage(MsgCallRefused, 4, 0), nameHash("mallory"));
    EXPECT_TRUE(engine.events().isEmpty());
    deliver(buildMessage(MsgCallRefused, 4, 0), nameHash("carol"));
    EXPECT_EQ(QStringList({"leave carol -1"}), engine.events());
    EXPECT_EQ(CALL_IDLE, CallState.load());
    // Without a pending call a refusal changes nothing.
    engine.clear();
    deliver(buildMessage(MsgCallRefused, 0, 0));
    EXPECT_TRUE(engine.events().isEmpty());
}

TEST_F(EngineBase, SipFailureStatusesMapToCodesAndTexts)
{
    struct Case {
        uint32_t status;
        int code;
        const char *text;
    } cases[] = {
        {403, 0, "This SIP call failed.\nRemote says: Forbidden"},
        {404, 5, "This SIP call failed.\nParticipant not found."},
        {408, 4, "This SIP call failed.\nTimeout. Participant didn't answer."},
        {486, 3, "This SIP call failed.\nParticipant is busy."},
        {503, 5, "This SIP call failed.\nRemote says: Service unavailable"},
        {480, 5, "This SIP call failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        enterConference("bob"); // a member stays: no hang-up follows
        CallState.store(CALL_CALLING);
        setPendingCallName("desk");
        deliver(buildMessage(MsgSipCallFailed, c.status, 0));
        EXPECT_EQ(QStringList({"call_failed desk " + QString::number(c.code)}), engine.events());
        EXPECT_EQ(c.text, engine.lastFailText);
        EXPECT_EQ(CALL_IDLE, CallState.load());
    }
}

TEST_F(EngineBase, SipCallRingsOnceAndConnects)
{
    deliver(named(MsgSipCall, 0, "sip:desk@example.invalid"));
    deliver(named(MsgSipCall, 0, "sip:other@example.invalid"));
    EXPECT_EQ(QStringList({"sip_invitation sip:desk@example.invalid"}), engine.events());
    engine.clear();
    deliver(buildMessage(MsgSipConnected, 0, 0));
    int slot = findParticipant("sip:desk@example.invalid");
    ASSERT_GE(slot, 1);
    EXPECT_EQ(QStringList({"new_sip sip:desk@example.invalid " + QString::number(slot)}), engine.events());
    EXPECT_EQ(CALL_IDLE, CallState.load());
}

TEST_F(EngineBase, FailedLookupReportsTheNameBeforeTheLastSlash)
{
    struct Case {
        const char *name;
        const char *text;
    } cases[] = {
        {"anna/office", "Could not find anna on usl server\nIs anna online?"},
        {"anna", "Could not find  on usl server\nIs  online?"},
    };
    for (const Case &c : cases) {
        engine.clear();
        std::string addrA = "keep", addrB = "keep";
        uint16_t portA = 7, portB = 8;
        EXPECT_FALSE(link.lookupUser(c.name, addrA, portA, addrB, portB));
        EXPECT_EQ(QStringList({QString("call_failed ") + c.name + " 5"}), engine.events());
        EXPECT_EQ(c.text, engine.lastFailText);
        EXPECT_EQ("keep", addrA);
        EXPECT_EQ(7, portA);
        EXPECT_EQ(8, portB);
    }
}

TEST_F(EngineBase, JoinsLeavesAndTheLastLeaveHangsUp)
{
    engine.onParticipantJoined("me", 1);
    EXPECT_TRUE(engine.events().isEmpty());
    engine.onParticipantJoined("anna", 2);
    engine.onParticipantJoined("ben", 0);
    int anna = findParticipant("anna"), ben = findParticipant("ben");
    engine.onParticipantJoined("anna", 0);
    EXPECT_EQ(
        QStringList({"new_participant anna 2 " + QString::number(anna), "new_participant ben 0 " + QString::number(ben),
                     "new_participant anna 0 " + QString::number(anna)}),
        engine.events());
    engine.clear();
    engine.removeParticipantSlot("stranger");
    EXPECT_EQ(QStringList({"leave stranger -1"}), engine.events());
    // A member's leave message takes out the sender, whatever name it carries.
    engine.clear();
    deliver(named(MsgParticipantLeft, nameHash("ben"), "anna"));
    EXPECT_EQ(QStringList({"leave ben " + QString::number(ben)}), engine.events());
    EXPECT_EQ(nullptr, engine.audioDec(ben));
    engine.clear();
    engine.removeParticipantSlot("anna");
    EXPECT_EQ(QStringList({"leave anna " + QString::number(anna), "videofile_ended", "hangup"}), engine.events());
    EXPECT_FALSE(engine.hasParticipants());
}

namespace {

// One message as it went to the relay: the ids it is addressed to and the
// clear message.
struct Relayed {
    std::vector<uint32_t> ids;
    std::vector<uint8_t> message;
    uint8_t type() const { return message.empty() ? 0 : message[0]; }
    std::string firstText() const
    {
        ReceivedMessage m(message.data(), message.size());
        size_t off = 0;
        std::string text;
        return m.valid() && m.readText(off, text, 1024) ? text : std::string();
    }
};

// Takes the whole envelopes off the front of the byte stream to the relay;
// a partial one stays for the next read.
std::vector<Relayed> takeEnvelopes(std::vector<uint8_t> &stream)
{
    std::vector<Relayed> out;
    for (;;) {
        size_t off = 0;
        Relayed r;
        bool idsEnded = false;
        while (off + 4 <= stream.size()) {
            const uint32_t id = readLe32(&stream[off]);
            off += 4;
            if (id == 0) {
                idsEnded = true;
                break;
            }
            r.ids.push_back(id);
        }
        if (!idsEnded || off + kHeaderSize > stream.size())
            return out;
        const size_t clear = MessageHeader::read(&stream[off]).payloadLength();
        const size_t wire = clear ? wireFormLength(clear) : 0;
        if (off + kHeaderSize + wire > stream.size())
            return out;
        r.message.assign(stream.begin() + long(off), stream.begin() + long(off + kHeaderSize));
        if (wire) {
            std::vector<uint8_t> text(wire);
            size_t n = 0;
            if (!decryptPayload(&stream[off + kHeaderSize], wire, text.data(), &n))
                return out;
            r.message.insert(r.message.end(), text.begin(), text.begin() + long(n));
        }
        stream.erase(stream.begin(), stream.begin() + long(off + kHeaderSize + wire));
        out.push_back(std::move(r));
    }
}

// The relay's end of the TCP byte stream, which the engine sends on while
// it lives: what went out is read here as the relay would read it.
class RelayStream {
public:
    RelayStream()
    {
        setPayloadKeyOverride("costrel-test-key-0123456789abcde");
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_sv) == 0)
            networkState.tcpFd.store(m_sv[0]);
    }
    ~RelayStream()
    {
        networkState.tcpFd.store(-1);
        ::close(m_sv[0]);
        ::close(m_sv[1]);
        setPayloadKeyOverride(nullptr);
    }
    bool open() const { return m_sv[1] >= 0; }
    int relayEnd() const { return m_sv[1]; }
    // Whatever has arrived by now, as whole envelopes.
    std::vector<Relayed> take()
    {
        uint8_t buf[65536];
        ssize_t n;
        while ((n = ::recv(m_sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            m_stream.insert(m_stream.end(), buf, buf + n);
        return takeEnvelopes(m_stream);
    }

private:
    int m_sv[2] = {-1, -1};
    std::vector<uint8_t> m_stream;
};

} // namespace

TEST_F(EngineBase, WhatTheAcceptedCallerSendsAtOnceCountsWhileTheJoinIsHeldUp)
{
    // A member before the call, to whom the newcomer is announced.
    enterConference("bob");
    RelayStream relay;
    ASSERT_TRUE(relay.open());

    const uint32_t carol = nameHash("carol");
    deliver(named(MsgCallInvitation, 0, "carol"), carol);
    ASSERT_EQ(CALL_RINGING, CallState.load());
    engine.clear();

    // What the caller sends the moment it has the acceptance, and what each
    // must come to here.
    auto chat = [&] {
        std::vector<uint8_t> p;
        appendText(p, "carol");
        appendText(p, "first line");
        return buildMessage(MsgChatText, carol, 0, p);
    };
    auto fileStart = [&] {
        std::vector<uint8_t> p;
        appendU32(p, 4096);
        appendText(p, "notes.txt");
        return buildMessage(MsgFileStart, carol, 0, p);
    };
    const struct {
        std::vector<uint8_t> message;
        QString event; // without the slot, which the table gives
    } answers[] = {
        {chat(), "chat carol|(none)|first line 0"},
        {fileStart(), "file_start notes.txt %1 4096"},
    };

    // The caller's reaction comes through our network thread; the join on
    // this thread waits until it has been dispatched.
    std::vector<Relayed> relayed;
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        QElapsedTimer t;
        t.start();
        bool accepted = false;
        while (!accepted && t.elapsed() < 20000) {
            pollfd p{relay.relayEnd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            for (Relayed &r : relay.take()) {
                accepted = accepted || r.type() == MsgCallAccepted;
                relayed.push_back(std::move(r));
            }
        }
        if (accepted)
            for (const auto &a : answers)
                link.dispatchMessage(nullptr, carol, a.message.data(), a.message.size());
        answered.store(true);
    });
    engine.beforeJoin = [&](const std::string &name) {
        if (name != "carol")
            return;
        QElapsedTimer t;
        t.start();
        while (!answered.load() && t.elapsed() < 30000)
            QThread::msleep(5);
    };
    link.acceptCall();
    caller.join();
    engine.beforeJoin = nullptr;

    const int slot = findParticipant("carol");
    ASSERT_GE(slot, 1);
    const QStringList events = engine.events();
    for (const auto &a : answers) {
        const QString expected = a.event.contains("%1") ? a.event.arg(slot) : a.event;
        EXPECT_TRUE(events.contains(expected))
            << expected.toStdString() << " missing from " << events.join(", ").toStdString();
    }
    EXPECT_TRUE(events.contains("new_participant carol 2 " + QString::number(slot))) << events.join(", ").toStdString();
    EXPECT_EQ(CALL_IDLE, CallState.load());

    // The acceptance went out first; the newcomer is announced to the member
    // before it, not to the newcomer itself.
    for (Relayed &r : relay.take())
        relayed.push_back(std::move(r));
    ASSERT_FALSE(relayed.empty());
    EXPECT_EQ(MsgCallAccepted, relayed[0].type());
    EXPECT_EQ(std::vector<uint32_t>({carol}), relayed[0].ids);
    int newcomerAnnouncements = 0;
    for (const Relayed &r : relayed) {
        if (r.type() != MsgParticipantAnnounce || readLe32(r.message.data() + 4) != 0)
            continue;
        ++newcomerAnnouncements;
        EXPECT_EQ("carol", r.firstText());
        EXPECT_EQ(std::vector<uint32_t>({nameHash("bob")}), r.ids);
    }
    EXPECT_EQ(1, newcomerAnnouncements);
}

// Whoever sends us what only members get while we are in no call holds us
// as a member we are not: once the grace is over and we are still in no
// call, it is told that we left, in our own leave message, and only then. A
// leave is never answered, so two such clients cannot keep answering each
// other.
TEST_F(EngineBase, AMembersMessageWhileInNoCallIsAnsweredWithOurLeave)
{
    RelayStream relay;
    ASSERT_TRUE(relay.open());
    auto peerAddress = [](uint32_t from) {
        std::vector<uint8_t> p;
        appendText(p, "192.0.2.7");
        appendText(p, "192.0.2.7");
        return buildMessage(MsgPeerAddress, from, 5700u << 16, p);
    };
    const struct {
        const char *what;
        const char *sender; // a name of its own for each row
        bool inCall; // bob is a member
        int callState;
        uint8_t type; // MsgPeerAddress with addresses, or a bare header
        bool joinsMeanwhile; // becomes our member within the grace
        bool answered;
    } rows[] = {
        {"peer address while alone", "alice", false, CALL_IDLE, MsgPeerAddress, false, true},
        {"hand raise while alone", "carol", false, CALL_IDLE, MsgHandRaise, false, true},
        {"a kick while alone", "dave", false, CALL_IDLE, MsgHangup, false, true},
        {"from a stranger while in a call", "erin", true, CALL_IDLE, MsgPeerAddress, false, false},
        {"while calling someone", "frank", false, CALL_CALLING, MsgPeerAddress, false, false},
        {"while ringing", "grace", false, CALL_RINGING, MsgPeerAddress, false, false},
        {"a leave while alone", "heidi", false, CALL_IDLE, MsgParticipantLeft, false, false},
        {"from one who joins us within the grace", "judy", false, CALL_IDLE, MsgPeerAddress, true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        resetParticipants("me");
        if (r.inCall)
            addParticipant("bob");
        CallState.store(r.callState);
        const uint32_t sender = nameHash(r.sender);
        const int64_t at = Costrel::steadyNowMs();
        deliver(r.type == MsgPeerAddress ? peerAddress(sender) : buildMessage(r.type, sender, 0));
        CallState.store(CALL_IDLE);
        if (r.joinsMeanwhile)
            addParticipant(r.sender);
        engine.sendDueNonMemberAnswers(at);
        EXPECT_TRUE(relay.take().empty()) << "answered before the grace was over";
        engine.sendDueNonMemberAnswers(at + Costrel::kNonMemberGraceMs + 1000);
        std::vector<Relayed> sent = relay.take();
        if (!r.answered) {
            EXPECT_TRUE(sent.empty()) << int(sent.empty() ? 0 : sent[0].type());
            continue;
        }
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(std::vector<uint32_t>({sender}), sent[0].ids);
        EXPECT_EQ(MsgParticipantLeft, sent[0].type());
        EXPECT_EQ(nameHash("me"), readLe32(sent[0].message.data() + 4));
        EXPECT_EQ("me", sent[0].firstText());
    }

    // A member streaming to us hears it once, not once a message; and once
    // it is told, not again within a second.
    resetParticipants("me");
    const uint32_t ivan = nameHash("ivan");
    const int64_t at = Costrel::steadyNowMs();
    for (int i = 0; i < 50; ++i)
        deliver(buildMessage(MsgHandRaise, ivan, 0));
    const int64_t told = at + Costrel::kNonMemberGraceMs + 1000;
    engine.sendDueNonMemberAnswers(told);
    EXPECT_EQ(1u, relay.take().size());
    for (int i = 0; i < 50; ++i)
        engine.answerAsNonMember(ivan, told + 500);
    engine.sendDueNonMemberAnswers(told + 500 + Costrel::kNonMemberGraceMs);
    EXPECT_TRUE(relay.take().empty());
    engine.answerAsNonMember(ivan, told + 1500);
    engine.sendDueNonMemberAnswers(told + 1500 + Costrel::kNonMemberGraceMs);
    EXPECT_EQ(1u, relay.take().size());
}

TEST_F(EngineBase, AnAcceptanceThatCannotBeSentLeavesTheCallerOutAsAMissedCall)
{
    enterConference("bob");
    deliver(named(MsgCallInvitation, 0, "carol"), nameHash("carol"));
    ASSERT_EQ(CALL_RINGING, CallState.load());
    engine.clear();
    const int slot = firstFreeParticipantSlot();
    // No relay link: the acceptance is not sent.
    link.acceptCall();
    EXPECT_EQ(QStringList({"leave carol -1"}), engine.events());
    EXPECT_EQ(-1, findParticipant("carol"));
    EXPECT_EQ(nullptr, engine.audioDec(slot));
    EXPECT_EQ(nullptr, engine.decoderSession(0, slot));
    EXPECT_EQ(CALL_IDLE, CallState.load());
    EXPECT_TRUE(engine.hasParticipants());
}

TEST_F(EngineBase, LimitHoldersLeaveRestoresTheConfiguredRate)
{
    enterConference("anna");
    enterConference("ben");
    engine.setMaxBandwidth(100, 0, nameHash("anna"));
    EXPECT_EQ(100, engine.currentLimit());
    engine.removeParticipantSlot("anna");
    EXPECT_EQ(0, engine.currentLimit());
    EXPECT_FLOAT_EQ(257.6f, engine.videoRate()); // 320 kbit/s without settings
}

TEST_F(EngineBase, BandwidthLimitOnlyFromAMemberAndForUs)
{
    enterConference("anna");
    auto limit = [&](uint32_t from, uint32_t target) {
        std::vector<uint8_t> p;
        appendU32(p, target);
        appendU32(p, 100);
        appendU32(p, 5);
        return buildMessage(MsgBandwidthLimit, from, 0, p);
    };
    deliver(limit(nameHash("stranger"), nameHash("me")));
    deliver(limit(nameHash("anna"), nameHash("someone else")));
    EXPECT_EQ(0, engine.currentLimit());
    deliver(limit(nameHash("anna"), nameHash("me")));
    EXPECT_EQ(300, engine.currentLimit()); // arrived over the relay's stream: tripled
}

TEST_F(EngineBase, ChatUnderForeignNamesAndOwnTexts)
{
    enterConference("anna");
    std::vector<uint8_t> p;
    appendText(p, "boss");
    appendText(p, "hello");
    deliver(buildMessage(MsgChatText, nameHash("anna"), 0, p));
    deliver(buildMessage(MsgChatText, nameHash("stranger"), 0, p));
    EXPECT_EQ(QStringList({"chat anna|(none)|hello 0"}), engine.events());
    engine.clear();
    std::string longText(1920, 'x');
    EXPECT_EQ(0, engine.sendChatText(nullptr, longText.c_str()));
    EXPECT_EQ(0, engine.sendChatText("anna", ""));
    EXPECT_EQ(QStringList({QString::fromStdString("chat me|(none)|" + longText + " 0"), "chat me|anna| 1"}),
              engine.events());
}

TEST_F(EngineBase, ControlFunctionsRefuseNonMembers)
{
    EXPECT_EQ(4, engine.broadcastAvState("stranger", true, true));
    EXPECT_EQ(0, engine.broadcastAvState(nullptr, true, true));
    EXPECT_EQ(4, engine.kickParticipant("stranger"));
    EXPECT_EQ(0, engine.kickParticipant("sip:desk@example.invalid"));
    EXPECT_EQ(4, engine.enableAppCtrl(nullptr));
    EXPECT_EQ(4, engine.disableAppCtrl("stranger"));
    enterConference("anna");
    EXPECT_EQ(0, engine.enableAppCtrl("anna"));
    EXPECT_EQ(0, engine.kickParticipant("anna"));
    EXPECT_EQ(QStringList({"close_video anna 0", "close_video anna 1"}), engine.events());
    const char *names[] = {"anna", "ben", nullptr};
    engine.sendContactListUpdate(names);
    engine.sendDtmf(3);
    engine.sendDtmf(12);
    EXPECT_EQ(QList<int>({3}), engine.tones);
}

namespace {

// The encoder session's thread takes its messages itself: wait for their
// effect, generously (the suite runs on loaded machines).
bool eventually(const std::function<bool()> &condition)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > 10000)
            return false;
        QThread::msleep(5);
    }
    return true;
}

// The encoder sessions take pictures from a synthetic camera here.
struct SyntheticCameraScope {
    std::unique_ptr<CameraSystem> system = makeSyntheticCameraSystem();
    SyntheticCameraScope() { setCameraSystem(system.get()); }
    ~SyntheticCameraScope() { setCameraSystem(nullptr); }
};

} // namespace

TEST_F(EngineBase, MediaObjectsStartStopAndTakeSettings)
{
    SyntheticCameraScope camera;
    // These are the stand-ins of the pipeline: they keep what they are told.
    engine.setBitrate(321, false);
    EXPECT_EQ(10, engine.audioIO()->quality());
    EXPECT_EQ(0, engine.enableAudioSend());
    EXPECT_TRUE(engine.audioIO()->sending());
    engine.disableAudioSend();
    EXPECT_FALSE(engine.audioIO()->sending());
    engine.level = -1;
    EXPECT_EQ(8, engine.enableAudioSend());
    EXPECT_FALSE(engine.audioIO()->sending());
    EXPECT_EQ(0, engine.startEncoderSession(640, 480, QString(), 0));
    EXPECT_EQ(nullptr, engine.encoderSession(0));
    engine.level = 0;

    engine.audioIO()->startAudioIn();
    engine.stopAudio();
    EXPECT_FALSE(engine.audioIO()->isInRunning());

    EXPECT_EQ(16, engine.startEncoderSession(0, 0, QString(), 0));
    EXPECT_EQ(nullptr, engine.encoderSession(0));
    engine.enableEncoder(0);
    ASSERT_EQ(0, engine.startEncoderSession(640, 480, QStringLiteral("Synthetic Camera"), 0));
    EncoderSession *s = engine.encoderSession(0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(640, s->width());
    EXPECT_FLOAT_EQ(251.0f, s->videoKbps());
    EXPECT_FLOAT_EQ(30.0f, s->fps());
    EXPECT_EQ(QStringLiteral("Synthetic Camera"), s->source());
    EXPECT_TRUE(eventually([s] { return s->sending(); }));
    engine.disableEncoder(0);
    EXPECT_TRUE(eventually([s] { return !s->sending(); }));
    EXPECT_FALSE(engine.sendingEnabled(0));
    engine.stopEncoderSession(0);
    EXPECT_EQ(nullptr, engine.encoderSession(0));

    ScratchHome home;
    engine.setRecording(true, nullptr);
    EXPECT_TRUE(isLogOpen());
    EXPECT_TRUE(QString::fromStdString(recordingFolder()).startsWith(home.dir() + "/")) << recordingFolder();
    EXPECT_NE(nullptr, engine.recorder());
    EXPECT_FALSE(engine.recorder()->self());
    engine.setRecording(false, nullptr);
    EXPECT_FALSE(isLogOpen());
    EXPECT_EQ(nullptr, engine.recorder());
}

TEST_F(EngineBase, BitRateLadderAndTheLeastVideoRate)
{
    struct Case {
        float total;
        int quality;
        float fps;
        float video;
    } cases[] = {
        {1000, 10, 30, 930},
        {321, 10, 30, 251},
        {320, 9, 15, 257.6f},
        {257, 9, 15, 194.6f},
        {256, 8, 15, 200},
        {197, 8, 15, 141},
        {196, 7, 15, 144},
        {161, 7, 15, 109},
        {160, 6, 10, 111.2f},
        {129, 6, 10, 80.2f},
        {128, 5, 10, 83.2f},
        {97, 5, 10, 52.2f},
        {96, 4, 10, 55.2f},
        {81, 4, 10, 40.2f},
        {80, 3, 5, 42},
        {65, 3, 5, 27},
        {64, 2, 5, 27},
        {49, 2, 5, 12},
        {48, 1, 5, 12},
        {40, 1, 5, 4},
        {37.5f, 1, 5, 1.5f},
        // Too little for video: the encoder still gets 1 kbit/s, never 0 or less.
        {37, 1, 5, 1},
        {36.5f, 1, 5, 1},
        {36, 1, 5, 1},
        {20, 1, 5, 1},
        {0, 1, 5, 1},
        {-50, 1, 5, 1},
    };
    // Not sending: the session only previews, so it takes each message
    // within a camera interval.
    SyntheticCameraScope camera;
    ASSERT_EQ(0, engine.startEncoderSession(320, 240, QString(), 0));
    EncoderSession *s = engine.encoderSession(0);
    ASSERT_NE(nullptr, s);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.total);
        engine.setBitrate(c.total, false);
        EXPECT_EQ(c.quality, Costrel::speexQualityFor(c.total));
        EXPECT_EQ(c.quality, engine.audioIO()->quality());
        EXPECT_FLOAT_EQ(c.fps, engine.frameRate());
        EXPECT_FLOAT_EQ(c.video, engine.videoRate());
        // Each step reaches the encoder as a whole rate of at least 1 kbit/s.
        EXPECT_TRUE(eventually([s, &c] { return s->videoKbps() == float(int(c.video)); }));
        EXPECT_GE(s->videoKbps(), 1.0f);
    }
    // A limit imposed by a peer keeps the stored rates but reaches the encoder floored too.
    engine.setBitrate(320, false);
    enterConference("anna");
    EXPECT_TRUE(eventually([s] { return s->videoKbps() == 257.0f && s->pendingMessages() == 0; }));
    engine.setMaxBandwidth(20, 0, nameHash("anna"));
    EXPECT_FLOAT_EQ(257.6f, engine.videoRate());
    EXPECT_TRUE(eventually([s] { return s->videoKbps() == 1.0f && s->pendingMessages() == 0; }));
    engine.stopEncoderSession(0);
}

// The relay host comes from the directory's reply or a call link's lookup:
// a longer text is cut to what the buffer holds, never beyond it.
TEST(RelayHost, LongNamesAreCutToTheBuffer)
{
    const struct {
        size_t length;
        size_t kept;
    } rows[] = {{0, 0}, {1, 1}, {2549, 2549}, {2550, 2549}, {3000, 2549}};
    for (const auto &row : rows) {
        const std::string host(row.length, 'h');
        setRelayHost(host);
        EXPECT_EQ(relayHost(), host.substr(0, row.kept)) << row.length;
        EXPECT_EQ(std::strlen(uslHost), row.kept) << row.length;
    }
    setRelayHost("127.0.0.1");
}
