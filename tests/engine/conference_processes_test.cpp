// Whole conferences of real clients in separate processes against the test
// relay: calls placed, accepted, refused and cancelled, members joining,
// leaving and being removed, chat texts, files and SIP calls.
#include "process_harness.h"
#include "test_client_calls.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <memory>

namespace {

const QString kKey = "k3y-for-engine-process-tests-32c";

struct Relay {
    std::unique_ptr<ChildProcess> proc;
    int udpPort = 0;
    int tcpPort = 0;
};

// With tcpOnly the relay serves only its TCP link, and the clients are sent
// to a UDP port where nothing answers, so they all take the byte stream.
Relay startRelay(bool tcpOnly = false)
{
    Relay r;
    QStringList args{"--key", kKey, "--udp-port", "0", "--tcp-port", "0"};
    if (tcpOnly)
        args << "--no-udp";
    r.proc = std::make_unique<ChildProcess>("relay", binaryPath("tests/relay/korvalin_test_relay"), args);
    auto m = QRegularExpression("udp=(\\d+) tcp=(\\d+)").match(r.proc->expect("^READY ", 5000));
    if (m.hasMatch()) {
        r.udpPort = tcpOnly ? freePort() : m.captured(1).toInt();
        r.tcpPort = m.captured(2).toInt();
    }
    return r;
}

std::unique_ptr<ChildProcess> startClient(const QString &name, const Relay &relay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORVALIN_RELAY_PORT", QString::number(relay.udpPort));
    env.insert("KORVALIN_RELAY_TCP_PORT", QString::number(relay.tcpPort));
    QStringList args{"--name", name, "--base-port",  QString::number(freeClientBasePort()),
                     "--key",  kKey, "--relay-host", "127.0.0.1",
                     "--p2p",  "0"};
    return std::make_unique<ChildProcess>(name, binaryPath("tests/engine/korvalin_test_client"), args, env);
}

QString lastLine(ChildProcess &c, const QString &pattern)
{
    QString found;
    QRegularExpression re(pattern);
    for (const QString &l : c.log().split('\n'))
        if (re.match(l).hasMatch())
            found = l;
    return found;
}

// The texts of the chat pieces from one sender, in the order they arrived.
QStringList chatPieces(ChildProcess &c, const QString &from)
{
    QStringList pieces;
    QRegularExpression re("^EVENT chat " + from + " - (.*)$");
    for (const QString &l : c.log().split('\n')) {
        auto m = re.match(l);
        if (m.hasMatch())
            pieces << m.captured(1);
    }
    return pieces;
}


struct Conference : ::testing::Test {
    void SetUp() override
    {
        relay = startRelay(tcpOnly);
        ASSERT_GT(relay.udpPort, 0);
        a = startClient("alice", relay);
        b = startClient("bob", relay);
        c = startClient("carol", relay);
        for (ChildProcess *p : {a.get(), b.get(), c.get()})
            ASSERT_TRUE(p->waitCount("^EVENT server_connection [1-9]", 1, tcpOnly ? 60000 : 10000))
                << DUMP(*p) << DUMP(*relay.proc);
    }
    void TearDown() override
    {
        for (auto *p : {&a, &b, &c})
            if (*p)
                (*p)->finish();
        relay.proc->send("quit");
        relay.proc->finish(false);
    }
    // alice calls bob, then carol calls alice: a conference of the three.
    void meetAsThree();
    void sendFileToTwo(int bytes);
    bool tcpOnly = false;
    Relay relay;
    std::unique_ptr<ChildProcess> a, b, c;
};

} // namespace

TEST_F(Conference, CallsRefusalsJoinsChatFilesLeaveAndKick)
{
    // alice calls bob; carol's call while bob rings is refused as busy.
    a->send("call bob");
    ASSERT_TRUE(b->waitCount("^EVENT invitation alice$")) << DUMP(*b);
    c->send("call bob");
    ASSERT_TRUE(c->waitCount("^EVENT call_failed bob 2 Remote party transacts a call.")) << DUMP(*c);
    b->send("accept");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob 1 \\d+ 1$")) << DUMP(*a);
    ASSERT_TRUE(b->waitCount("^EVENT new_participant alice 2 \\d+ 1$")) << DUMP(*b);

    // carol calls alice: rejected, then refused as locked, then cancelled.
    c->send("call alice");
    ASSERT_TRUE(a->waitCount("^EVENT invitation carol$", 1)) << DUMP(*a);
    a->send("reject 0");
    ASSERT_TRUE(c->waitCount("^EVENT call_failed alice 0 The call was rejected")) << DUMP(*c);
    c->send("call alice");
    ASSERT_TRUE(a->waitCount("^EVENT invitation carol$", 2)) << DUMP(*a);
    a->send("reject 3");
    ASSERT_TRUE(c->waitCount("^EVENT call_failed alice 3 Remote party locked the conference.")) << DUMP(*c);
    c->send("call alice");
    ASSERT_TRUE(a->waitCount("^EVENT invitation carol$", 3)) << DUMP(*a);
    c->send("cancel");
    // A cancelled call shows at alice as the missed call of a non-member.
    ASSERT_TRUE(a->waitCount("^EVENT leave carol -1$")) << DUMP(*a);

    // The fourth call is accepted: everybody ends with the two others.
    c->send("call alice");
    ASSERT_TRUE(a->waitCount("^EVENT invitation carol$", 4)) << DUMP(*a);
    a->send("accept");
    ASSERT_TRUE(c->waitCount("^EVENT new_participant alice 1 ")) << DUMP(*c);
    ASSERT_TRUE(c->waitCount("^EVENT new_participant bob 3 ")) << DUMP(*c);
    ASSERT_TRUE(b->waitCount("^EVENT new_participant carol 0 ")) << DUMP(*b);
    for (ChildProcess *p : {a.get(), b.get(), c.get()}) {
        bool two = false;
        for (int i = 0; i < 50 && !two; ++i) {
            p->send("members");
            two = p->expect("^MEMBERS ", 2000).startsWith("MEMBERS 2 state=0");
            if (!two)
                QThread::msleep(100);
        }
        EXPECT_TRUE(two) << DUMP(*p);
    }

    // Chat texts of several lengths, each arriving whole and in order.
    const int sizes[] = {0, 1, 960, 961, 5000};
    int expectedPieces = 0;
    for (int bytes : sizes) {
        a->send("saygen " + QString::number(bytes));
        expectedPieces += bytes == 0 ? 0 : (bytes + 959) / 960;
    }
    a->send("saygen 961 é");
    expectedPieces += 2;
    for (ChildProcess *p : {b.get(), c.get()}) {
        ASSERT_TRUE(p->waitCount("^EVENT chat alice - ", expectedPieces)) << DUMP(*p);
        QStringList pieces = chatPieces(*p, "alice");
        QString all = pieces.join("");
        QString expected;
        for (int bytes : sizes)
            for (int i = 0; i < bytes; ++i)
                expected += QChar('0' + i % 10);
        EXPECT_EQ(expected + QString(959, 'a') + QString::fromUtf8("é"), all);
        // The multi-byte character is never split across two pieces.
        EXPECT_EQ(QString(959, 'a'), pieces[pieces.size() - 2]);
        EXPECT_EQ(QString::fromUtf8("é"), pieces.last());
    }
    // The sender sees each text once, whole.
    EXPECT_TRUE(a->waitCount("^EVENT chat alice - 0123456789.{4990}$")) << DUMP(*a);
    // A private text reaches only its addressee.
    a->send("sayto bob just for you");
    ASSERT_TRUE(b->waitCount("^EVENT chat alice bob just for you$")) << DUMP(*b);
    QThread::msleep(300);
    EXPECT_EQ(0, c->count("just for you")) << DUMP(*c);

    // bob leaves; alice removes carol; everybody ends idle and alone.
    b->send("hangup");
    ASSERT_TRUE(b->waitCount("^EVENT hangup$")) << DUMP(*b);
    ASSERT_TRUE(a->waitCount("^EVENT leave bob \\d+$")) << DUMP(*a);
    ASSERT_TRUE(c->waitCount("^EVENT leave bob \\d+$")) << DUMP(*c);
    a->send("kick carol");
    ASSERT_TRUE(a->waitCount("^KICK carol 0$")) << DUMP(*a);
    ASSERT_TRUE(a->waitCount("^EVENT close_video carol 0$")) << DUMP(*a);
    ASSERT_TRUE(c->waitCount("^EVENT hangup$")) << DUMP(*c);
    ASSERT_TRUE(a->waitCount("^EVENT leave carol \\d+$")) << DUMP(*a);
    if (!a->waitCount("^EVENT hangup$")) {
        // Whom alice still counts as a member is what a failure must show.
        a->send("members");
        a->expect("^MEMBERS ", 3000);
        FAIL() << "alice, alone, did not end the call\n" << DUMP(*a) << "\n" << DUMP(*b) << "\n" << DUMP(*c);
    }
    for (ChildProcess *p : {a.get(), b.get(), c.get()}) {
        p->send("members");
        EXPECT_EQ("MEMBERS 0 state=0", p->expect("^MEMBERS ", 3000)) << DUMP(*p);
    }
    a->send("kick nobody");
    EXPECT_TRUE(a->waitCount("^KICK nobody 4$"));
}

namespace { } // namespace

void Conference::meetAsThree()
{
    ASSERT_TRUE(callUntilInvited(*a, "alice", *b, "bob")) << DUMP(*a) << DUMP(*b);
    b->send("accept");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob 1 ")) << DUMP(*a);
    ASSERT_TRUE(callUntilInvited(*c, "carol", *a, "alice")) << DUMP(*c) << DUMP(*a);
    a->send("accept");
    ASSERT_TRUE(b->waitCount("^EVENT new_participant carol 0 ")) << DUMP(*b);
    ASSERT_TRUE(c->waitCount("^EVENT new_participant bob 3 ")) << DUMP(*c);
}

void Conference::sendFileToTwo(int bytes)
{
    meetAsThree();
    if (HasFatalFailure())
        return;

    // The file arrives byte-identical at both others.
    const QString path = testTempDir() + "/file-" + QString::number(bytes) + ".bin";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray block(bytes, 0);
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 2654435761u) >> 13);
        f.write(block);
    }
    QProcess sum;
    sum.start("sha256sum", {path});
    ASSERT_TRUE(sum.waitForFinished(10000));
    const QString expectedSha = QString::fromLatin1(sum.readAllStandardOutput()).section(' ', 0, 0);
    ASSERT_EQ(64, expectedSha.size());
    a->send("sendfile " + path);
    for (ChildProcess *p : {b.get(), c.get()}) {
        ASSERT_TRUE(p->waitCount("^EVENT file_stop \\d+ ", 1, 150000))
            << DUMP(*p) << DUMP(*a) << "---- relay, without RELAYED ----\n"
            << relay.proc->lines("^(?!RELAYED )").join("\n").toStdString();
        EXPECT_TRUE(p->count("^EVENT file_start \\d+ payload.bin " + QString::number(bytes) + "$") == 1) << DUMP(*p);
        EXPECT_EQ(QString::number(bytes) + " " + expectedSha, lastLine(*p, "^EVENT file_stop ").section(' ', 3));
    }
    // A transfer given up part way still ends with the stop message.
    a->send("cancelfile 4000");
    for (ChildProcess *p : {b.get(), c.get()})
        ASSERT_TRUE(p->waitCount("^EVENT file_stop \\d+ 4000 ", 1, 10000)) << DUMP(*p);
}

// About 2600 chunks, each relayed to two members: far more relay log lines
// than a pipe holds while the test reads only the receivers.
TEST_F(Conference, ThreeMegabyteFileToAConferenceOfThree) { sendFileToTwo(3 * 1024 * 1024); }

struct ConferenceOverTcp : Conference {
    ConferenceOverTcp() { tcpOnly = true; }
};

// The byte stream has no flow control of its own: the sender's writes wait
// for the socket instead.
TEST_F(ConferenceOverTcp, ThreeMegabyteFileToAConferenceOfThree)
{
    for (ChildProcess *p : {a.get(), b.get(), c.get()}) {
        p->send("status");
        EXPECT_TRUE(p->expect("^STATUS ", 3000).contains(" tcp=1 ")) << DUMP(*p);
    }
    sendFileToTwo(3 * 1024 * 1024);
}

TEST_F(Conference, FileToAConferenceOfThree) { sendFileToTwo(512 * 1024); }

// Also run on a loopback that loses a quarter of its packets.
TEST_F(Conference, OneMegabyteFileToAConferenceOfThree) { sendFileToTwo(1024 * 1024); }

TEST_F(Conference, TwoConferencesMergeWhenTheirMembersCall)
{
    auto d = startClient("dave", relay);
    ASSERT_TRUE(d->waitCount("^EVENT server_connection [1-9]")) << DUMP(*d);
    // alice+bob and carol+dave.
    a->send("call bob");
    ASSERT_TRUE(b->waitCount("^EVENT invitation alice$")) << DUMP(*b);
    b->send("accept");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob 1 ")) << DUMP(*a);
    c->send("call dave");
    ASSERT_TRUE(d->waitCount("^EVENT invitation carol$")) << DUMP(*d);
    d->send("accept");
    ASSERT_TRUE(c->waitCount("^EVENT new_participant dave 1 ")) << DUMP(*c);
    // alice calls carol: carol's side learns of alice's and the other way round.
    a->send("call carol");
    ASSERT_TRUE(c->waitCount("^EVENT invitation alice$")) << DUMP(*c);
    c->send("accept");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant carol 1 ")) << DUMP(*a);
    ASSERT_TRUE(a->waitCount("^EVENT new_participant dave 3 ")) << DUMP(*a);
    ASSERT_TRUE(c->waitCount("^EVENT new_participant bob 3 ")) << DUMP(*c);
    ASSERT_TRUE(b->waitCount("^EVENT new_participant carol 0 ")) << DUMP(*b);
    ASSERT_TRUE(d->waitCount("^EVENT new_participant alice 0 ")) << DUMP(*d);
    ChildProcess *all[] = {a.get(), b.get(), c.get(), d.get()};
    for (ChildProcess *p : all) {
        bool three = false;
        for (int i = 0; i < 50 && !three; ++i) {
            p->send("members");
            three = p->expect("^MEMBERS ", 2000).startsWith("MEMBERS 3 state=0");
            if (!three)
                QThread::msleep(100);
        }
        EXPECT_TRUE(three) << DUMP(*p);
    }
    d->finish();
}

// A member's announcement of someone who has left can arrive after the leave
// (nothing orders what different members send): carol announced bob when she
// joined, and that came to alice only after bob had hung up. bob, in no call,
// tells alice that he left, and alice stays in the call with carol alone.
TEST_F(Conference, AnAnnouncementOfSomeoneWhoLeftDoesNotKeepHimAsAMember)
{
    meetAsThree();
    if (HasFatalFailure())
        return;
    // carol's own announcement of bob has come to alice: bob known already.
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob 0 \\d+ 0$")) << DUMP(*a);
    b->send("hangup");
    ASSERT_TRUE(b->waitCount("^EVENT hangup$")) << DUMP(*b);
    ASSERT_TRUE(a->waitCount("^EVENT leave bob \\d+$")) << DUMP(*a);
    ASSERT_TRUE(c->waitCount("^EVENT leave bob \\d+$")) << DUMP(*c);

    // MsgParticipantAnnounce, mode 0 (a newcomer), "bob", as relayed from carol.
    relay.proc->send("inject alice 4 030000000000000004000000626f6200 from carol");
    ASSERT_FALSE(relay.proc->expect("^INJECTED alice", 3000).isEmpty()) << DUMP(*relay.proc);
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob 0 \\d+ 1$")) << DUMP(*a);
    EXPECT_TRUE(a->waitCount("^EVENT leave bob \\d+$", 2)) << DUMP(*a) << DUMP(*b);
    EXPECT_EQ("MEMBERS 1 state=0 carol",
              a->askUntil("members", "^MEMBERS ", QRegularExpression("^MEMBERS 1 state=0 carol$")))
        << DUMP(*a) << DUMP(*b);
    EXPECT_EQ(0, a->count("^EVENT hangup$")) << DUMP(*a);
    EXPECT_EQ("MEMBERS 0 state=0", b->askUntil("members", "^MEMBERS ", QRegularExpression("^MEMBERS 0 state=0$")))
        << DUMP(*b);
}

// Members added one side after the other (as a join confirmed at one end
// first): the first one's address reaches the other while it is still
// alone, and must not make it tell the first that it left.
TEST_F(Conference, TwoWhoAddEachOtherInTurnStayMembers)
{
    a->send("add bob");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob ")) << DUMP(*a);
    ASSERT_TRUE(b->waitCount("message from a non-member \\(type 35\\) dropped")) << DUMP(*b);
    b->send("add alice");
    ASSERT_TRUE(b->waitCount("^EVENT new_participant alice ")) << DUMP(*b);
    // Through the relay bob's messages come in order: had he answered
    // alice's address with his leave, she would have dropped this chat.
    b->send("chat after-both-added");
    ASSERT_TRUE(a->waitCount("^EVENT chat bob - after-both-added$")) << DUMP(*a) << DUMP(*b);
    EXPECT_EQ(0, a->count("^EVENT leave bob ")) << DUMP(*a);
    EXPECT_TRUE(a->askUntil("members", "^MEMBERS ", QRegularExpression("^MEMBERS 1 .*bob$")).endsWith("bob"))
        << DUMP(*a);
}

TEST_F(Conference, SipCallConnectsOrFailsWithItsStatus)
{
    relay.proc->send("sip connect");
    ASSERT_FALSE(relay.proc->expect("^SIPSCRIPT", 3000).isEmpty());
    a->send("sipcall sip:desk@example.invalid desk");
    ASSERT_TRUE(a->waitCount("^EVENT new_sip_participant desk 1$")) << DUMP(*a);
    // Removing a SIP member asks the gateway to hang up.
    a->send("kick sip:desk@example.invalid");
    ASSERT_TRUE(a->waitCount("^KICK sip:desk@example.invalid 0$")) << DUMP(*a);
    ASSERT_FALSE(relay.proc->expect("^COMMAND alice 52 ", 3000).isEmpty()) << DUMP(*relay.proc);

    relay.proc->send("sip fail 486");
    ASSERT_FALSE(relay.proc->expect("^SIPSCRIPT", 3000).isEmpty());
    b->send("sipcall sip:busy@example.invalid busyline");
    ASSERT_TRUE(b->waitCount("^EVENT call_failed busyline 3 This SIP call failed.\\\\nParticipant is busy.$"))
        << DUMP(*b);
    relay.proc->send("sip fail 480");
    ASSERT_FALSE(relay.proc->expect("^SIPSCRIPT", 3000).isEmpty());
    c->send("sipcall sip:away@example.invalid away");
    ASSERT_TRUE(c->waitCount("^EVENT call_failed away 5 This SIP call failed.$")) << DUMP(*c);
}
