// The dispatcher against a recording engine: which message reaches which
// callback, from which link, and what a malformed message does.
#include "AppShareReceiver.h"
#include "AudioDec.h"
#include "BaseTCP.h"
#include "CallState.h"
#include "DecoderSession.h"
#include "EncoderSession.h"
#include "ListenTCP.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "PayloadCipher.h"
#include "globals.h"
#include "recording_engine.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstring>
#include <functional>

namespace {

// A link that records hole-punch requests instead of sending them. The number of entries shows
// whether the dispatcher accepted a target, and the entry itself shows which port it picked.
class ProbeCatchingLink : public BaseTCP {
public:
    using BaseTCP::BaseTCP;
    struct Probe {
        uint32_t address;
        uint16_t port;
    };
    // Grows for as long as the fixture lives, so a test that checks several messages has to clear
    // it before each one.
    std::vector<Probe> probes;

protected:
    void requestHolePunch(uint32_t address, uint16_t port) override { probes.push_back({address, port}); }
};

// Joins texts in the order given. The order matters because a handler reads them one after
// another: a chat message carries the sender's name and then the line, a peer address the public
// and then the LAN address.
std::vector<uint8_t> textPayload(std::initializer_list<std::string> texts)
{
    std::vector<uint8_t> p;
    for (const std::string &t : texts)
        appendText(p, t);
    return p;
}

// Runs the real dispatcher with bob as the one member besides us. SetUp only enters him in the
// participant table; a test that looks at his audio or video receivers must first pass him to
// onParticipantJoined, which creates them.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No ENet host allocated this peer, so it has to be given a defined state by hand before
        // the dispatcher sees it.
        std::memset(&fakePeer, 0, sizeof fakePeer);
        fakePeer.state = ENET_PEER_STATE_CONNECTED;
        // With no server link registered, fakePeer counts as an ordinary link until a test stores
        // it as serverPeer.
        networkState.serverPeer.store(nullptr);
        networkState.callPeer.store(nullptr);
        resetParticipants("me");
        bob = addParticipant("bob");
        bobId = nameHash("bob");
        engine.useLinks(&link);
        // Comes last, so that a test's event list holds only what its own messages caused.
        engine.clear();
    }
    void TearDown() override
    {
        // networkState is global while fakePeer is part of the fixture. A pointer left in a slot
        // would dangle once this test's object is gone.
        for (auto &l : networkState.peerLinks)
            l.store(nullptr);
        // Tests point this at a MySettings on their own stack, which has already gone out of scope
        // here, while link and engine are still to be destroyed.
        settings = nullptr;
    }
    // Through the relay (peer null: the byte stream) the relay stamps the
    // sender: by default the id a message names in word1, or the relay
    // itself for the types that name none.
    static constexpr uint32_t kDefault = 0xFFFFFFFFu;
    void deliver(const std::vector<uint8_t> &m, ENetPeer *peer = nullptr, uint32_t from = kDefault)
    {
        // The marker is not 0 because 0 is a real stamp, that of the relay itself. Reading the
        // type and word1 means that m must hold at least a whole header.
        if (from == kDefault)
            from = senderInWord1(MessageHeader::read(m.data())) ? readLe32(m.data() + 4) : 0;
        link.dispatchMessage(peer, from, m.data(), m.size());
    }
    // Shorthand for messages that are a bare header. The marker for the default sender is passed
    // on unchanged and resolved in the other overload.
    void deliver(uint8_t type, uint32_t w1, uint32_t w2, ENetPeer *peer = nullptr, uint32_t from = kDefault)
    {
        deliver(buildMessage(type, w1, w2), peer, from);
    }

    // The links outlive the engine: its decoder threads send through them
    // (a key-frame request) until the engine has ended them.
    ProbeCatchingLink link{&engine, "me", 5700};
    RecordingEngine engine;
    // Plays whichever link a test needs: nobody's, bob's direct one or the server's. Its user
    // value and networkState.serverPeer decide which.
    ENetPeer fakePeer;
    int bob = -1;
    uint32_t bobId = 0;
};

} // namespace

// Sends lock and quality first from ids outside the table and then from bob. His two events prove
// that the earlier silence was a refusal and not a message without effect. Bob sends no hang-up.
TEST_F(Dispatcher, MemberOnlyMessagesIgnoreStrangers)
{
    deliver(MsgLock, nameHash("mallory"), 1);
    deliver(MsgConnQuality, 12345, 3);
    deliver(MsgHangup, nameHash("mallory"), 0);
    EXPECT_TRUE(engine.events().isEmpty()) << engine.events().join(";").toStdString();
    deliver(MsgLock, bobId, 1);
    deliver(MsgConnQuality, bobId, 3);
    EXPECT_EQ(QStringList({"lock 1", "quality " + QString::number(bob) + " 3"}), engine.events());
}

// Every row about the conference, from someone who is no member: stamped by
// the relay as mallory, over a link that belongs to nobody, and over bob's
// link claiming to be erin. Nothing may happen; from bob it takes effect.
TEST_F(Dispatcher, MemberScopedRowsFromANonMemberChangeNothing)
{
    // Bob is already in the table from SetUp. This second join keeps his slot and adds the
    // receivers that snapshot() dereferences.
    engine.onParticipantJoined("bob", 2); // with his receivers
    engine.onParticipantJoined("erin", 2);
    ASSERT_GE(findParticipant("erin"), 1);
    const uint32_t mallory = nameHash("mallory"), erinId = nameHash("erin"), me = nameHash("me");
    // A file start carries the length as a 32-bit number followed by the name.
    std::vector<uint8_t> fileStart;
    appendU32(fileStart, 10);
    appendText(fileStart, "f.bin");
    std::vector<uint8_t> limit;
    appendU32(limit, me);
    appendU32(limit, 100);
    appendU32(limit, 0);
    // Each row: the message as its sender builds it, with sender id S
    // standing for whoever claims to send it, and what bob's copy reports.
    struct Row {
        const char *what;
        // Takes the id of the claimed sender. Some rows ignore it because their word1 holds
        // something else: our own id, erin's id or zero.
        std::function<std::vector<uint8_t>(uint32_t)> build;
        // Compared as a prefix, so "quality" matches without spelling out bob's slot number and
        // the value after it.
        const char *fromBob; // the event bob's message gives; null: none but a state change
    };
    const Row rows[] = {
        {"lock", [](uint32_t s) { return buildMessage(MsgLock, s, 1); }, "lock 1"},
        {"quality", [](uint32_t s) { return buildMessage(MsgConnQuality, s, 2); }, "quality"},
        {"record", [](uint32_t s) { return buildMessage(MsgRecordState, s, 1); }, "record bob"},
        {"moderator", [](uint32_t s) { return buildMessage(MsgModerator, s, 1); }, "moderator bob"},
        {"hand", [](uint32_t s) { return buildMessage(MsgHandRaise, s, 0); }, "handraise bob 2"},
        {"own av", [me](uint32_t) { return buildMessage(MsgAvState, me, 3); }, "av 2"},
        {"erin's av", [erinId](uint32_t) { return buildMessage(MsgAvState, erinId, 1); }, "handraise erin 0"},
        {"video stopped", [](uint32_t s) { return buildMessage(MsgVideoStopped, s, 0); }, "close_video bob 0"},
        {"datagram",
         [](uint32_t) {
             return buildMessage(MsgDatagram, 0, 0, {'d', 0});
         },
         "datagram d"},
        {"chat",
         [](uint32_t s) {
             return buildMessage(MsgChatText, s, 0, textPayload({"bob", "x"}));
         },
         "chat bob|(none)|x 0"},
        {"file start", [&](uint32_t s) { return buildMessage(MsgFileStart, s, 0, fileStart); }, "file_start f.bin"},
        {"file data",
         [](uint32_t s) {
             return buildMessage(MsgFileData, s, 0, {1, 2, 3});
         },
         "file"},
        {"file stop", [](uint32_t s) { return buildMessage(MsgFileStop, s, 0); }, "file_stop"},
        {"share grant", [me](uint32_t) { return buildMessage(MsgAppShareState, me, 0); }, "ctrlAppShare 1"},
        {"share start", [](uint32_t s) { return buildMessage(MsgAppShareState, s, 2); }, "recvAppShare 1"},
        {"bandwidth", [&](uint32_t s) { return buildMessage(MsgBandwidthLimit, s, 1, limit); }, nullptr},
        {"audio", [](uint32_t s) { return buildMessage(MsgAudioSpeex, s, 0, std::vector<uint8_t>(20, 1)); }, nullptr},
        {"video", [](uint32_t s) { return buildMessage(MsgVideoData, s, 0, std::vector<uint8_t>(20, 1)); }, nullptr},
        {"share data", [](uint32_t) { return buildMessage(MsgAppShareData, 0, 0, std::vector<uint8_t>(20, 1)); },
         nullptr},
        {"remote control", [](uint32_t) { return buildMessage(MsgRemoteControl, 1, 2); }, nullptr},
        {"hang-up", [](uint32_t s) { return buildMessage(MsgHangup, s, 0); }, nullptr},
        {"leave", [](uint32_t s) { return buildMessage(MsgParticipantLeft, s, 0, textPayload({"bob"})); }, nullptr},
        {"announce", [](uint32_t) { return buildMessage(MsgParticipantAnnounce, 0, 0, textPayload({"zed"})); },
         nullptr},
    };
    // Collects effects that give no event: queued audio and video packets, the bandwidth limit,
    // and who is in the table. An accepted announcement, for example, would turn zed's -1 into a
    // slot number.
    auto snapshot = [&] {
        return std::vector<int>{engine.audioDec(bob)->speexPackets(),
                                engine.decoderSession(0, bob)->packets(),
                                engine.currentLimit(),
                                findParticipant("zed"),
                                findParticipant("bob"),
                                findParticipant("erin")};
    };
    ENetPeer bobLink;
    std::memset(&bobLink, 0, sizeof bobLink);
    bobLink.state = ENET_PEER_STATE_CONNECTED;
    // The user value ties a link to a member, so whatever arrives over this peer is vouched for as
    // bob's, whatever id the message itself claims.
    setPeerUserValue(&bobLink, bobId);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        engine.clear();
        const std::vector<int> before = snapshot();
        // The share rows reach the sharing receiver only from a member: the
        // dispatcher's refusal is what shows they stopped there.
        const std::vector<uint8_t> probe = r.build(mallory);
        // The first byte of a message is its type.
        const int probeType = probe[0];
        // These two kinds change neither the event list nor the snapshot, so only the dispatcher's
        // log line can show that they were refused.
        const bool shareRow = probeType == MsgAppShareData || probeType == MsgRemoteControl;
        if (shareRow)
            testing::internal::CaptureStdout();
        deliver(r.build(mallory), nullptr, mallory); // relayed from a stranger
        // A user value of 0 marks a link that belongs to no member.
        setPeerUserValue(&fakePeer, 0);
        deliver(r.build(mallory), &fakePeer); // a link of nobody's
        if (shareRow) {
            // Ends the capture. It has to happen before the next row starts one, since googletest
            // allows only one stdout capture at a time.
            const std::string log = testing::internal::GetCapturedStdout();
            const std::string refusal = "(type " + std::to_string(probeType) + ") dropped";
            size_t count = 0;
            // Counts the refusals by searching on from one character past each hit. Two are
            // expected, one for the relayed copy and one for the copy over the link.
            for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1))
                ++count;
            EXPECT_EQ(2u, count) << log;
        }
        const std::vector<uint8_t> claim = r.build(erinId);
        // Only a message that names its sender in word1 can make a false claim. The others would
        // be bob's own valid messages here and would rightly take effect, as "own av" does.
        if (senderInWord1(MessageHeader::read(claim.data()))) {
            deliver(claim, &bobLink); // bob's link, claiming erin
            deliver(claim, nullptr, bobId); // relayed from bob, claiming erin
        }
        EXPECT_TRUE(engine.events().isEmpty()) << engine.events().join(";").toStdString();
        EXPECT_EQ(before, snapshot());
        // Rows without an event are not repeated as bob. His hang-up and his leave are among them,
        // and the following snapshots need him and his receivers in place.
        if (!r.fromBob)
            continue;
        deliver(r.build(bobId), nullptr, bobId);
        // Exactly one event: a second one would mean that the message also reached another
        // callback.
        EXPECT_EQ(1, engine.events().size()) << engine.events().join(";").toStdString();
        EXPECT_TRUE(engine.events().value(0).startsWith(r.fromBob)) << engine.events().join(";").toStdString();
    }
    EXPECT_EQ(CALL_IDLE, CallState.load());
}

TEST_F(Dispatcher, TypesOutsideTheTableReachNobody)
{
    // The list includes 0 and 255, the ends of what the type byte can hold. The cast loses
    // nothing, as every value fits in eight bits.
    for (int type : {0, 1, 9, 12, 20, 26, 30, 53, 55, 127, 129, 200, 255})
        deliver(uint8_t(type), bobId, 0);
    EXPECT_TRUE(engine.events().isEmpty()) << engine.events().join(";").toStdString();
}

TEST_F(Dispatcher, HandRaiseAndAvStateMapping)
{
    // A w1 of 0 stands for bob's id in word1, and 1 for ours. The same value then means different
    // things: AvState 2 gives "handraise bob 4" when it is about bob, but "av 3" when it is
    // addressed to us.
    const struct {
        uint8_t type;
        uint32_t w1;
        uint32_t w2;
        const char *event;
    } rows[] = {
        {MsgHandRaise, 0, 0, "handraise bob 2"},
        {MsgHandRaise, 0, 1, "handraise bob 0"},
        {MsgHandRaise, 0, 2, "handraise bob 5"},
        {MsgHandRaise, 0, 3, "handraise bob 3"},
        {MsgHandRaise, 0, 4, nullptr},
        {MsgAvState, 0, 0, "handraise bob 1"},
        {MsgAvState, 0, 1, "handraise bob 0"},
        {MsgAvState, 0, 2, "handraise bob 4"},
        {MsgAvState, 0, 3, "handraise bob 3"},
        {MsgAvState, 1, 0, "av 1"},
        {MsgAvState, 1, 1, "av 0"},
        {MsgAvState, 1, 2, "av 3"},
        {MsgAvState, 1, 3, "av 2"},
        {MsgAvState, 1, 9, nullptr},
    };
    for (auto r : rows) {
        engine.clear();
        // The sender is passed explicitly because a message with our id in word1 still comes from
        // bob.
        deliver(r.type, r.w1 ? nameHash("me") : bobId, r.w2, nullptr, bobId);
        QStringList expected;
        // A null event leaves the expected list empty, so such a row demands silence and is not
        // skipped.
        if (r.event)
            expected << r.event;
        EXPECT_EQ(expected, engine.events()) << int(r.type) << "/" << r.w2;
    }
}

TEST_F(Dispatcher, BandwidthLimitFromPeerAndFromRelay)
{
    MySettings s;
    s.bitRate = 320;
    // The global points to a local object. TearDown clears it before the engine is destroyed.
    settings = &s;
    auto limitMsg = [&](uint32_t kbps) {
        std::vector<uint8_t> p;
        // The first field names the member the limit is meant for; with any id but ours the
        // message would be dropped.
        appendU32(p, nameHash("me"));
        appendU32(p, kbps);
        appendU32(p, 0);
        return buildMessage(MsgBandwidthLimit, bobId, 0, p);
    };
    // Without bob's id on the link the limit would count as a stranger's and be ignored.
    setPeerUserValue(&fakePeer, bobId);
    deliver(limitMsg(40), &fakePeer); // bob's direct link
    // 40 is raised to 64 on a direct link.
    EXPECT_EQ(64, engine.currentLimit());
    deliver(limitMsg(40), nullptr); // through the relay: three times as much
    // The raise comes before the tripling: 40 becomes 64 and then 3 * 64 = 192. Tripling first
    // would have given 120.
    EXPECT_EQ(192, engine.currentLimit());
    // A short payload is dropped, not read past its end.
    std::vector<uint8_t> shortMsg = buildMessage(MsgBandwidthLimit, bobId, 0, {1, 2, 3, 4, 5});
    deliver(shortMsg);
    EXPECT_EQ(192, engine.currentLimit());
}

// A member's message shorter than the fields its row reads is dropped with
// its reason before any handler looks at it; a limit meant for another
// member is dropped too.
TEST_F(Dispatcher, MessagesShorterThanTheirFieldsReachNoHandler)
{
    engine.onParticipantJoined("bob", 2); // with his receivers
    std::vector<uint8_t> noValue, otherTarget;
    // Eight bytes, so the last of the three 32-bit fields is absent. The message for erin has all
    // twelve and fails only on its target.
    appendU32(noValue, nameHash("me"));
    appendU32(noValue, 100);
    appendU32(otherTarget, nameHash("erin"));
    appendU32(otherTarget, 100);
    appendU32(otherTarget, 0);
    const struct {
        const char *what;
        std::vector<uint8_t> message;
        const char *reason;
    } rows[] = {
        {"file start without its length", buildMessage(MsgFileStart, bobId, 0, {10, 0, 0}), "shorter than its fields"},
        {"limit without its value", buildMessage(MsgBandwidthLimit, bobId, 1, noValue), "shorter than its fields"},
        {"limit for erin", buildMessage(MsgBandwidthLimit, bobId, 1, otherTarget), "not for us"},
        {"speex without a packet", buildMessage(MsgAudioSpeex, bobId, 0), "shorter than its fields"},
        {"G.722 without a packet", buildMessage(MsgAudioG722, bobId, 0), "shorter than its fields"},
    };
    // Fetched once for all rows, since none of them removes bob. The packet counters add up over
    // the whole loop and must still be 0 after the last row.
    AudioDec *dec = engine.audioDec(findParticipant("bob"));
    ASSERT_NE(nullptr, dec);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        engine.clear();
        const int limit = engine.currentLimit();
        testing::internal::CaptureStdout();
        deliver(r.message, nullptr, bobId);
        const std::string log = testing::internal::GetCapturedStdout();
        // The reason is checked along with the type, so a row that is dropped for some other cause
        // fails.
        const std::string refusal = std::string(r.reason) + " (type " + std::to_string(r.message[0]) + ") dropped";
        EXPECT_NE(std::string::npos, log.find(refusal)) << log;
        EXPECT_TRUE(engine.events().isEmpty()) << engine.events().join(";").toStdString();
        EXPECT_EQ(limit, engine.currentLimit());
        EXPECT_EQ(0, dec->speexPackets() + dec->g722Packets());
    }
}

TEST_F(Dispatcher, ChatAddresseeFollowsThePrivateBit)
{
    deliver(buildMessage(MsgChatText, bobId, 0, textPayload({"bob", "hi all"})));
    // Bit 24 of word2 marks a private line. It changes the reported addressee from "(none)" to our
    // own name and the closing number from 0 to 1.
    deliver(buildMessage(MsgChatText, bobId, 1u << 24, textPayload({"bob", "just you"})));
    EXPECT_EQ(QStringList({"chat bob|(none)|hi all 0", "chat bob|me|just you 1"}), engine.events());
    // A sender text without its zero inside the payload is dropped.
    std::vector<uint8_t> bad = buildMessage(MsgChatText, bobId, 0, {'b', 'o', 'b'});
    deliver(bad);
    // The list has not been cleared since the two good lines, so it stays at 2.
    EXPECT_EQ(2, engine.events().size());
}

// Sends the relay's own messages over an ordinary link first, where they must do nothing, and then
// over the same peer once it is registered as the server link.
TEST_F(Dispatcher, ServerMessagesOnlyFromTheServerLink)
{
    std::vector<uint8_t> callto = buildMessage(MsgCallTo, 0, 0, textPayload({"dave"}));
    deliver(callto, &fakePeer);
    deliver(MsgParticipantRemoved, bobId, 0, &fakePeer);
    // The address lies with its first octet in the lowest byte: 0x7F, 0x00, 0x00, 0x01 reads as
    // 127.0.0.1.
    deliver(MsgServerConnection, 0x0100007F, 77, &fakePeer);
    EXPECT_TRUE(engine.events().isEmpty()) << engine.events().join(";").toStdString();
    networkState.serverPeer.store(&fakePeer);
    deliver(callto, &fakePeer);
    deliver(MsgServerConnection, 0x0100007F, 77, &fakePeer);
    networkState.serverPeer.store(nullptr);
    // With no server link registered, the byte stream still counts as the relay. This message has
    // to be the last, because it ends the conference.
    deliver(MsgParticipantRemoved, bobId, 0, nullptr); // the TCP stream
    // bob was the last member: his removal ends the conference.
    EXPECT_EQ(QStringList({"callto dave", "server_connection 77", "leave bob " + QString::number(bob),
                           "videofile_ended", "hangup"}),
              engine.events());
    EXPECT_EQ("127.0.0.1", link.publicAddress());
    EXPECT_EQ(77u, link.connectionId());
}

TEST_F(Dispatcher, VideoStoppedResetsOnlyThatStream)
{
    engine.onParticipantJoined("erin", 2);
    int erin = findParticipant("erin");
    ASSERT_GE(erin, 1);
    engine.clear();
    // Word2 selects the stream. Only session 1 may be reset; session 0 of the same member must
    // keep its state.
    deliver(MsgVideoStopped, nameHash("erin"), 1);
    EXPECT_EQ(0, engine.decoderSession(0, erin)->resets());
    EXPECT_EQ(1, engine.decoderSession(1, erin)->resets());
    EXPECT_EQ(QStringList({"close_video erin 1"}), engine.events());
}

TEST_F(Dispatcher, MediaReachesTheMembersReceivers)
{
    engine.onParticipantJoined("erin", 2);
    int erin = findParticipant("erin");
    uint32_t id = nameHash("erin");
    // The upper half of word2 carries the sequence number, here 120, which lastSequence() must
    // return.
    deliver(buildMessage(MsgAudioSpeex, id, 120u << 16, std::vector<uint8_t>(38, 1)));
    deliver(buildMessage(MsgAudioSpeex, id, 0, {})); // no payload: nothing to queue
    deliver(buildMessage(MsgVideoData, id, 1u << 16, std::vector<uint8_t>(100, 2)));
    // File video goes to the member's second decoder session, while the camera picture above goes
    // to the first. Each of them therefore counts one packet.
    deliver(buildMessage(MsgFileVideoData, id, 0, std::vector<uint8_t>(10, 3)));
    // Otherwise a valid packet. If it were attributed to anyone in the table by mistake, it could
    // raise erin's count above 1.
    deliver(buildMessage(MsgAudioSpeex, nameHash("mallory"), 0, std::vector<uint8_t>(38, 1)));
    EXPECT_EQ(1, engine.audioDec(erin)->speexPackets());
    EXPECT_EQ(120, engine.audioDec(erin)->lastSequence());
    EXPECT_EQ(1, engine.decoderSession(0, erin)->packets());
    EXPECT_EQ(1, engine.decoderSession(1, erin)->packets());
}

// A key picture costs every encoder a burst of bandwidth: a member (a SIP
// caller is one once the gateway connected it) or the relay itself may ask
// for one, nobody else.
TEST_F(Dispatcher, KeyFrameRequestPostsToBothEncodersOnlyForAMemberOrTheRelay)
{
    const std::string sipCaller = "+4930123456@sip.example";
    // A SIP caller joins through a callback of its own but ends up in the same participant table,
    // which is what makes the request acceptable.
    engine.onSipParticipantJoined(sipCaller.c_str());
    ASSERT_GE(findParticipant(sipCaller.c_str()), 1);
    ENetPeer bobLink;
    std::memset(&bobLink, 0, sizeof bobLink);
    bobLink.state = ENET_PEER_STATE_CONNECTED;
    setPeerUserValue(&bobLink, bobId);
    // Turns fakePeer into a link of nobody's, so naming bob in word1 over it must not help.
    setPeerUserValue(&fakePeer, 0);
    const uint32_t me = nameHash("me"), mallory = nameHash("mallory");
    const struct {
        const char *what;
        uint32_t word1;
        ENetPeer *peer; // null: through the relay
        uint32_t stamp; // the relay's stamp (a link vouches for its own member)
        bool honoured;
    } rows[] = {
        {"bob through the relay", bobId, nullptr, bobId, true},
        {"bob over his link", bobId, &bobLink, bobId, true},
        {"the SIP caller through the relay", nameHash(sipCaller), nullptr, nameHash(sipCaller), true},
        {"the relay itself", 0, nullptr, 0, true},
        {"a stranger through the relay", mallory, nullptr, mallory, false},
        {"a stranger's link", mallory, &fakePeer, 0, false},
        {"a link of nobody's naming bob", bobId, &fakePeer, 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Sessions whose threads are not started keep what is posted to them.
        engine.setEncoderSession(0, new EncoderSession(&engine, 0, 640, 480, 300, 30, QString(), nullptr));
        // Both sessions are new for each row, so a message left in a queue by one row cannot be
        // taken for the result of the next.
        engine.setEncoderSession(1,
                                 new EncoderSession(&engine, 1, 640, 480, 300, 30, QStringLiteral("a.mp4"), nullptr));
        testing::internal::CaptureStdout();
        deliver(MsgKeyFrameRequest, r.word1, me, r.peer, r.stamp);
        const std::string log = testing::internal::GetCapturedStdout();
        for (int stream = 0; stream < 2; ++stream) {
            ThreadMessage m;
            // Returns false when nothing is queued, which is the expected outcome for a refused
            // request.
            const bool posted = engine.encoderSession(stream)->getMessage(m);
            EXPECT_EQ(r.honoured, posted) << stream;
            if (posted)
                EXPECT_EQ(THREAD_MSG_KEY_FRAME, m.code);
        }
        // The log line and the refusal must go together: a dropped request is logged and an
        // honoured one is not. 42 is the number of this type in the log.
        EXPECT_EQ(!r.honoured, log.find("(type 42) dropped") != std::string::npos) << log;
        engine.setEncoderSession(0, nullptr);
        engine.setEncoderSession(1, nullptr);
    }
}

TEST_F(Dispatcher, HolePunchTargets)
{
    networkState.serverPeer.store(nullptr);
    // The low half of word1 is a port and the high half, if not zero, replaces it: 5000 with 6000
    // above it gives 6000. Unspecified, multicast and broadcast addresses and host names are no
    // targets.
    const struct {
        uint32_t word1;
        const char *address;
        bool sent;
        uint16_t port;
    } rows[] = {
        {5000, "198.51.100.7", true, 5000}, {5000 | 6000u << 16, "198.51.100.7", true, 6000},
        {0, "198.51.100.7", false, 0},      {5000, "0.0.0.0", false, 0},
        {5000, "224.0.0.1", false, 0},      {5000, "255.255.255.255", false, 0},
        {5000, "example.org", false, 0},
    };
    for (auto r : rows) {
        link.probes.clear();
        // The second text is a usable address in every row, yet it is not tried when the first one
        // is refused: such rows expect no probe at all.
        deliver(buildMessage(MsgHolePunch, r.word1, 0, textPayload({r.address, "10.0.0.1"})));
        // Has to stop the test on a mismatch, since the next check reads probes[0].
        ASSERT_EQ(r.sent ? 1u : 0u, link.probes.size()) << r.address;
        if (r.sent)
            EXPECT_EQ(r.port, link.probes[0].port);
    }
    // From a peer instead of the relay: refused.
    link.probes.clear();
    deliver(buildMessage(MsgHolePunch, 5000, 0, textPayload({"198.51.100.7", ""})), &fakePeer);
    EXPECT_TRUE(link.probes.empty());
}

TEST_F(Dispatcher, HellosNeedAMemberAndAnAnnouncedAddress)
{
    // ENet keeps the host in network byte order, so on a little-endian machine the first octet is
    // the lowest byte. The port is in host order.
    fakePeer.address.host = 0x0100007F; // 127.0.0.1
    fakePeer.address.port = 6004;
    deliver(MsgPeerHello, nameHash("mallory"), 0, &fakePeer);
    for (int s = 1; s < kParticipantSlots; ++s)
        EXPECT_EQ(nullptr, networkState.peerLinks[s].load());
    // A member, but from an address it never announced.
    deliver(MsgPeerHello, bobId, 0, &fakePeer);
    EXPECT_EQ(nullptr, networkState.peerLinks[bob].load());
    // Its announcement names the address: the early hello is matched now.
    std::vector<uint8_t> addr =
        buildMessage(MsgPeerAddress, bobId, 6004u << 16, textPayload({"127.0.0.1", "127.0.0.1"}));
    // No second hello is sent. The one that came too early is remembered and its link is taken as
    // soon as the announced address and port match.
    deliver(addr);
    EXPECT_EQ(&fakePeer, networkState.peerLinks[bob].load());
    // From here on, messages over this link count as bob's.
    EXPECT_EQ(bobId, peerUserValue(&fakePeer));
    // A call hello with no call pending is not taken.
    deliver(MsgCallPeerHello, bobId, 0, &fakePeer);
    EXPECT_EQ(nullptr, networkState.callPeer.load());
    // The engine now reports a pending call with bob's id, so the same hello that was ignored a
    // moment ago is taken.
    engine.pending = true;
    engine.callId = bobId;
    deliver(MsgCallPeerHello, bobId, 0, &fakePeer);
    EXPECT_EQ(&fakePeer, networkState.callPeer.load());
    // TearDown clears only peerLinks, and this global pointer would otherwise outlive fakePeer.
    networkState.callPeer.store(nullptr);
}

// Checks for each policy whether a peer's announced address leads to a connection. 0 never
// connects, 1 needs equal public addresses, 2 needs our public and LAN address to be the same and
// the peer in the same network, and 3 connects across networks if the addresses are usable.
TEST_F(Dispatcher, DirectLinkPolicy)
{
    MySettings s;
    settings = &s;
    // A real ENet host is needed here because the peers of outgoing connections are allocated from
    // it.
    ENetHost *host = createClientHost(0);
    ASSERT_NE(nullptr, host);
    networkState.host.store(host);
    const struct {
        int policy;
        const char *ownPub, *ownLan, *theirPub, *theirLan;
        bool connect;
    } rows[] = {
        {0, "203.0.113.9", "192.168.1.2", "203.0.113.9", "192.168.1.3", false},
        {1, "203.0.113.9", "192.168.1.2", "203.0.113.9", "192.168.1.3", true},
        {1, "203.0.113.9", "192.168.1.2", "198.51.100.1", "192.168.1.3", false},
        {2, "192.0.2.5", "192.0.2.5", "192.0.2.7", "192.0.2.7", true},
        {2, "192.0.2.5", "192.0.2.5", "192.0.3.5", "192.0.3.5", false},
        {2, "192.0.2.5", "10.0.0.1", "192.0.2.7", "192.0.2.7", false},
        {3, "203.0.113.9", "192.168.1.2", "198.51.100.1", "192.168.1.3", true},
        {3, "203.0.113.9", "192.168.1.2", "198.51.100.1", "lan.example", false},
        {3, "<unknown>", "192.168.1.2", "198.51.100.1", "192.168.1.3", false},
    };
    for (auto r : rows) {
        s.useP2P = r.policy;
        link.setPublicAddress(r.ownPub);
        link.setLanAddress(r.ownLan);
        // Removes the link of the previous row, whose peer has been reset. Otherwise a row that
        // expects no connection would find it.
        networkState.peerLinks[bob].store(nullptr);
        deliver(buildMessage(MsgPeerAddress, bobId, 7000u << 16, textPayload({r.theirPub, r.theirLan})));
        ENetPeer *p = networkState.peerLinks[bob].load();
        EXPECT_EQ(r.connect, p != nullptr) << r.policy << " " << r.ownPub << " " << r.theirPub;
        if (p) {
            EXPECT_EQ(7000, p->address.port);
            // The outgoing link carries bob's id from the start, before any hello has passed over
            // it.
            EXPECT_EQ(bobId, peerUserValue(p));
            // Drops the connection attempt without notifying the other side and gives the peer
            // back to the host for the next row.
            enet_peer_reset(p);
        }
    }
    // A stranger's announcement changes nothing.
    s.useP2P = 3;
    networkState.peerLinks[bob].store(nullptr);
    // Policy 3 is the most permissive, so a refusal here can only be due to the sender not being a
    // member.
    deliver(buildMessage(MsgPeerAddress, nameHash("mallory"), 7000u << 16, textPayload({"1.2.3.4", "1.2.3.4"})));
    for (int slot = 1; slot < kParticipantSlots; ++slot)
        EXPECT_EQ(nullptr, networkState.peerLinks[slot].load());
    // The host is withdrawn from the global state before it is destroyed, so nothing can pick up a
    // freed pointer.
    networkState.host.store(nullptr);
    enet_host_destroy(host);
}

TEST(StreamFrames, LengthsFollowTheTypeTable)
{
    setPayloadKeyOverride("0123456789abcdefghijklmnopqrstuv");
    std::vector<uint8_t> stream;
    // The relay's stamp comes before the header as a little-endian id, here 1.
    const uint8_t stamp[4] = {1, 0, 0, 0};
    // Type 18 with 30 payload bytes: 33 wire bytes follow.
    std::vector<uint8_t> clear(30, 7), wire(33);
    size_t w = 0;
    ASSERT_TRUE(encryptPayload(clear.data(), clear.size(), wire.data(), &w));
    ASSERT_EQ(33u, w);
    uint8_t h[12];
    // The header states the clear length of 30 although 33 bytes follow. The reader has to work
    // out the wire length itself.
    MessageHeader(MsgAudioSpeex, 1, 30).write(h);
    stream.insert(stream.end(), stamp, stamp + 4);
    stream.insert(stream.end(), h, h + 12);
    stream.insert(stream.end(), wire.begin(), wire.end());
    // Type 24 never has bytes after its header, whatever word2 holds.
    MessageHeader(MsgHandRaise, 1, 2).write(h);
    stream.insert(stream.end(), stamp, stamp + 4);
    stream.insert(stream.end(), h, h + 12);
    // An unfinished frame stays for later.
    MessageHeader(MsgChatText, 1, 40).write(h);
    stream.insert(stream.end(), stamp, stamp + 4);
    stream.insert(stream.end(), h, h + 12);
    // A payload of 40 bytes needs at least 40 on the wire, so with 20 the frame is incomplete.
    stream.insert(stream.end(), 20, 0);
    std::vector<std::pair<int, size_t>> seen;
    size_t used = consumeStreamFrames(stream.data(), stream.size(), [&](uint32_t from, const uint8_t *m, size_t n) {
        EXPECT_EQ(1u, from);
        seen.push_back({m[0], n});
    });
    // Adds up to 65 bytes. Nothing of the unfinished frame is counted, not even its stamp and
    // header, so the caller can offer it again once more has arrived.
    EXPECT_EQ(4u + 12u + 33u + 4u + 12u, used);
    ASSERT_EQ(2u, seen.size());
    // The callback gets the message decrypted and without its stamp: 12 header bytes and 30 clear
    // bytes make 42.
    EXPECT_EQ(std::make_pair(18, size_t(42)), seen[0]);
    EXPECT_EQ(std::make_pair(24, size_t(12)), seen[1]);
    setPayloadKeyOverride(nullptr);
}

TEST(UdpPort, FromBasePortAndLanAddress)
{
    uint32_t a = 0;
    ASSERT_TRUE(parseDottedIPv4("192.168.1.23", a));
    // The port is the base plus four times the last octet of the LAN address: 5700 + 4 * 23 =
    // 5792.
    EXPECT_EQ(5792, ListenTCP::udpPortFor(5700, a));
    ASSERT_TRUE(parseDottedIPv4("10.0.0.7", a));
    EXPECT_EQ(5728, ListenTCP::udpPortFor(5700, a));
    ASSERT_TRUE(parseDottedIPv4("10.0.0.255", a));
    // The sum wraps at 16 bits: 65535 + 1020 = 66555, which leaves 1019.
    EXPECT_EQ(uint16_t(65535 + 4 * 255), ListenTCP::udpPortFor(65535, a));
}

TEST(Checksum, MsbFirstCrcOverTheDatagram)
{
    // CRC-32/MPEG-2 of "123456789" is 0x0376E6E7; inverted it is the
    // BZIP2 check value 0xFC891918, sent big-endian.
    const char *text = "123456789";
    uint32_t c = wireChecksum(text, 9);
    // Looks at the bytes as they lie in memory, because that is the order in which they are sent.
    // Comparing the number would depend on the machine's byte order.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&c);
    EXPECT_EQ(0xFC, b[0]);
    EXPECT_EQ(0x89, b[1]);
    EXPECT_EQ(0x19, b[2]);
    EXPECT_EQ(0x18, b[3]);
    // The same text split after four bytes must give the same checksum, so the calculation has to
    // carry on from one buffer to the next and not start afresh.
    ENetBuffer parts[2] = {{const_cast<char *>(text), 4}, {const_cast<char *>(text + 4), 5}};
    EXPECT_EQ(c, enetChecksum(parts, 2));
}

// One limit for names wherever a peer's message carries one: 255 bytes are
// taken, 256 refused with a logged line, in a chat line, an invitation, an
// announcement and a call-to alike.
TEST_F(Dispatcher, NamesOfMoreThan255BytesAreRefusedWhereverTheyArrive)
{
    for (size_t length : {size_t(255), size_t(256)}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        const uint32_t id = nameHash(name);
        engine.clear();
        CallState.store(CALL_IDLE);
        deliver(buildMessage(MsgChatText, bobId, 0, textPayload({name, "x"})));
        // Stamped with the id of the very name it carries, since an invitation under another
        // user's name is ignored whatever its length.
        deliver(buildMessage(MsgCallInvitation, id, 0, textPayload({name})), nullptr, id);
        // An accepted invitation leaves the state at ringing, which must not influence the
        // messages that follow.
        CallState.store(CALL_IDLE);
        deliver(buildMessage(MsgParticipantAnnounce, 0, 0, textPayload({name})), nullptr, bobId);
        // A call-to counts only from the server link, so fakePeer takes that role for this one
        // message.
        networkState.serverPeer.store(&fakePeer);
        deliver(buildMessage(MsgCallTo, 0, 0, textPayload({name})), &fakePeer);
        networkState.serverPeer.store(nullptr);
        const QStringList events = engine.events();
        // Each of the four messages gives one event of its own kind when the name is taken, so 255
        // bytes must yield 4 and 256 bytes none.
        EXPECT_EQ(events.filter(QRegularExpression("^(chat|invitation|new_participant|callto) ")).size(),
                  length <= 255 ? 4 : 0)
            << events.join(";").left(400).toStdString();
        // Undoes the accepted announcement, so the second round starts with the same participant
        // table.
        removeParticipant(name);
    }
    // The call state is global and would carry over into later tests.
    CallState.store(CALL_IDLE);
}
