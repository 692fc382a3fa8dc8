// A hostile third user against a real conference of two clients and the test
// relay: every attack, through the relay and straight to a member's UDP port,
// is refused and logged, and the conference carries on. Also: nobody else
// binds the client's UDP port, oversized packets do not grow the client, and
// file names are cut where the sender cuts them.
#include "process_harness.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

const QString kKey = "k3y-for-engine-process-tests-32c";

// The participant id of a name: reflected CRC-32, without the final inversion.
uint32_t idOf(const QString &name)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : name.toStdString()) {
        crc ^= uint8_t(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// A clear engine message in hex: the header (payload length in word2's low
// bits) and the payload, for the intruder's raw commands.
QString hexMessage(uint8_t type, uint32_t word1, uint32_t word2, const QByteArray &payload = {})
{
    QByteArray m(12, 0);
    m[0] = char(type);
    word2 = (word2 & ~0xFFFu) | uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) {
        m[4 + i] = char(word1 >> (8 * i));
        m[8 + i] = char(word2 >> (8 * i));
    }
    return (m + payload).toHex();
}

QByteArray texts(std::initializer_list<const char *> list)
{
    QByteArray p;
    for (const char *t : list) {
        p += t;
        p += '\0';
    }
    return p;
}


struct Relay {
    std::unique_ptr<ChildProcess> proc;
    int udpPort = 0;
    int tcpPort = 0;
};

Relay startRelay()
{
    Relay r;
    r.proc = std::make_unique<ChildProcess>("relay", binaryPath("tests/relay/korvalin_test_relay"),
                                            QStringList{"--key", kKey, "--udp-port", "0", "--tcp-port", "0"});
    auto m = QRegularExpression("udp=(\\d+) tcp=(\\d+)").match(r.proc->expect("^READY ", 5000));
    if (m.hasMatch()) {
        r.udpPort = m.captured(1).toInt();
        r.tcpPort = m.captured(2).toInt();
    }
    return r;
}

struct Client {
    std::unique_ptr<ChildProcess> proc;
    int udpPort = 0;
    ChildProcess *operator->() { return proc.get(); }
    ChildProcess &operator*() { return *proc; }
};

Client startClient(const QString &name, const Relay &relay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORVALIN_RELAY_PORT", QString::number(relay.udpPort));
    env.insert("KORVALIN_RELAY_TCP_PORT", QString::number(relay.tcpPort));
    QStringList args{"--name", name, "--base-port",  QString::number(freeClientBasePort()),
                     "--key",  kKey, "--relay-host", "127.0.0.1",
                     "--p2p",  "0"};
    Client c;
    c.proc = std::make_unique<ChildProcess>(name, binaryPath("tests/engine/korvalin_test_client"), args, env);
    auto m = QRegularExpression("udp=(\\d+)").match(c.proc->expect("^STARTED ", 10000));
    if (m.hasMatch())
        c.udpPort = m.captured(1).toInt();
    return c;
}

struct HostileUser : ::testing::Test {
    void SetUp() override
    {
        relay = startRelay();
        ASSERT_GT(relay.udpPort, 0);
        a = startClient("alice", relay);
        b = startClient("bob", relay);
        x = startClient("intruder", relay);
        for (Client *c : {&a, &b, &x}) {
            ASSERT_GT(c->udpPort, 0) << DUMP(**c);
            ASSERT_TRUE((*c)->waitCount("^EVENT server_connection [1-9]")) << DUMP(**c);
        }
    }
    void TearDown() override
    {
        for (Client *c : {&a, &b, &x})
            if (c->proc)
                (*c)->finish();
        if (relay.proc) {
            relay.proc->send("quit");
            relay.proc->finish(false);
        }
    }
    // Two members, each with the other in its table.
    void conference()
    {
        a->send("add bob");
        b->send("add alice");
        ASSERT_TRUE(a->waitCount("^EVENT new_participant bob ")) << DUMP(*a);
        ASSERT_TRUE(b->waitCount("^EVENT new_participant alice ")) << DUMP(*b);
    }
    Relay relay;
    Client a, b, x;
};

// One attack: what the intruder sends, and the line that shows its refusal
// at the relay (a forged sender field) or at the member.
struct Attack {
    const char *what;
    QString hex;
    bool relayRefuses;
    QString refusal;
};

std::vector<Attack> conferenceAttacks()
{
    const uint32_t alice = idOf("alice"), bob = idOf("bob"), me = idOf("intruder");
    QByteArray file(4, 0);
    file[0] = 10;
    file += texts({"evil.bin"});
    return {
        {"uninvited join", hexMessage(3, 0, 0, texts({"intruder"})), false,
         "announcement from a non-member \\(type 3\\)"},
        {"hang-up as alice", hexMessage(17, alice, 0), true, ""},
        {"hang-up", hexMessage(17, me, 0), false, "non-member \\(type 17\\)"},
        {"leave as alice", hexMessage(15, alice, 0, texts({"alice"})), true, ""},
        {"leave", hexMessage(15, me, 0, texts({"alice"})), false, "non-member \\(type 15\\)"},
        {"chat as alice", hexMessage(128, alice, 0, texts({"alice", "forged"})), true, ""},
        {"chat under alice's name", hexMessage(128, me, 0, texts({"alice", "forged"})), false,
         "conference chat from a non-member"},
        {"own video off", hexMessage(25, bob, 1), false, "non-member \\(type 25\\)"},
        {"own audio off", hexMessage(25, bob, 3), false, "non-member \\(type 25\\)"},
        {"alice's video off", hexMessage(25, alice, 1), false, "non-member \\(type 25\\)"},
        {"file start as alice", hexMessage(32, alice, 0, file), true, ""},
        {"file start", hexMessage(32, me, 0, file), false, "non-member \\(type 32\\)"},
        {"file data", hexMessage(33, me, 0, QByteArray(10, 'z')), false, "non-member \\(type 33\\)"},
        {"datagram", hexMessage(22, 0, 0, "data"), false, "non-member \\(type 22\\)"},
        {"remote control", hexMessage(11, 1, 2), false, "non-member \\(type 11\\)"},
        {"moderator", hexMessage(8, me, 1), false, "non-member \\(type 8\\)"},
        {"call accepted", hexMessage(13, bob, 0, texts({"intruder"})), false, "call answer not from the pending"},
        {"call refused", hexMessage(14, 0, 0), false, "call answer not from the pending"},
    };
}

} // namespace

TEST_F(HostileUser, CallAnswersCountOnlyFromTheCallee)
{
    const uint32_t alice = idOf("alice");
    a->send("call bob");
    ASSERT_TRUE(b->waitCount("^EVENT invitation alice$")) << DUMP(*b);
    // While alice's call rings at bob, the intruder answers for bob, refuses
    // for bob and cancels for alice.
    x->send("rawto alice 4 " + hexMessage(13, alice, 0, texts({"bob"})));
    ASSERT_TRUE(relay.proc->waitCount("^SPOOFED intruder 13$")) << DUMP(*relay.proc);
    x->send("rawto alice 4 " + hexMessage(13, alice, 0, texts({"intruder"})));
    x->send("rawto alice 4 " + hexMessage(14, 0, 0));
    x->send("rawto bob 4 " + hexMessage(14, 4, 0));
    x->send("rawto bob 4 " + hexMessage(2, 0, 0, texts({"alice"})));
    ASSERT_TRUE(a->waitCount("call answer not from the pending call's user \\(type 13\\)")) << DUMP(*a);
    ASSERT_TRUE(a->waitCount("call answer not from the pending call's user \\(type 14\\)")) << DUMP(*a);
    ASSERT_TRUE(b->waitCount("call answer not from the pending call's user \\(type 14\\)")) << DUMP(*b);
    ASSERT_TRUE(relay.proc->waitCount("^SPOOFED intruder 2$")) << DUMP(*relay.proc);
    // The real answer still counts.
    b->send("accept");
    ASSERT_TRUE(a->waitCount("^EVENT new_participant bob 1 ")) << DUMP(*a);
    ASSERT_TRUE(b->waitCount("^EVENT new_participant alice 2 ")) << DUMP(*b);
    EXPECT_EQ(0, a->count("^EVENT (call_failed|leave|new_participant intruder)")) << DUMP(*a);
    EXPECT_EQ(0, b->count("^EVENT leave")) << DUMP(*b);
    EXPECT_EQ(1, b->count("^EVENT invitation ")) << DUMP(*b);
}

TEST_F(HostileUser, AttacksThroughTheRelayAndStraightToAMemberAreRefused)
{
    conference();
    const std::vector<Attack> attacks = conferenceAttacks();

    // Through the relay, to bob: a forged sender field stops at the relay,
    // everything else at bob's member check.
    int spoofed = 0;
    for (const Attack &t : attacks) {
        SCOPED_TRACE(t.what);
        x->send("rawto bob 4 " + t.hex);
        if (t.relayRefuses)
            EXPECT_TRUE(relay.proc->waitCount("^SPOOFED intruder ", ++spoofed)) << DUMP(*relay.proc);
        else
            EXPECT_TRUE(b->waitCount(t.refusal)) << DUMP(*b);
    }
    // A flood of made-up members.
    for (int i = 0; i < 150; ++i)
        x->send("rawto alice 4 " + hexMessage(3, 0, 0, texts({qPrintable(QString("fake%1").arg(i))})));
    EXPECT_TRUE(a->waitCount("announcement from a non-member \\(type 3\\)", 150, 30000)) << DUMP(*a);

    // Straight to bob's UDP port over a link of the intruder's own: the link
    // belongs to nobody, so every claim of a sender fails, and a hello in
    // alice's name does not make it hers.
    x->send("directconnect " + QString::number(b.udpPort));
    ASSERT_FALSE(x->expect("^DIRECTCONNECT 1$", 5000).isEmpty()) << DUMP(*x);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        x->send("directstate");
        up = x->expect("^DIRECTSTATE ", 5000) == "DIRECTSTATE connected";
        if (!up)
            QThread::msleep(100);
    }
    ASSERT_TRUE(up) << DUMP(*x);
    x->send("rawdirect 4 " + hexMessage(36, idOf("alice"), 0));
    ASSERT_TRUE(b->waitCount("hello for slot [0-9]+ from an address it did not announce")) << DUMP(*b);
    for (const Attack &t : attacks) {
        SCOPED_TRACE(t.what);
        x->send("rawdirect 4 " + t.hex);
        ASSERT_FALSE(x->expect("^RAWDIRECT 0$", 5000).isEmpty()) << DUMP(*x);
    }
    // Each attack is refused at bob: a named sender because the link is
    // nobody's, the others by the member check.
    int named = 0, unnamed = 0, relayPassed = 0;
    for (const Attack &t : attacks) {
        if (QStringList{"11", "0f", "80", "20", "21", "08"}.contains(t.hex.left(2)))
            ++named;
        else
            ++unnamed;
        if (!t.relayRefuses)
            ++relayPassed;
    }
    EXPECT_TRUE(b->waitCount("sender field differs from the link's member", named)) << DUMP(*b);
    EXPECT_TRUE(b->waitCount("(message from a non-member|announcement from a non-member|conference chat from a "
                             "non-member|call answer not from the pending)",
                             relayPassed + unnamed))
        << DUMP(*b);

    // The conference goes on: chat and a file between the real members.
    const QString path = testTempDir() + "/security-file.bin";
    QByteArray data(200000, 0);
    for (char &ch : data)
        ch = char(QRandomGenerator::global()->bounded(256));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    a->send("chat still-here");
    ASSERT_TRUE(b->waitCount("^EVENT chat alice - still-here$")) << DUMP(*b);
    a->send("sendfile " + path);
    const QString sha = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    ASSERT_TRUE(b->waitCount("^EVENT file_stop [0-9]+ 200000 " + sha + "$", 1, 60000)) << DUMP(*b);
    for (Client *c : {&a, &b}) {
        (*c)->send("members");
        QString members = (*c)->expect("^MEMBERS ", 5000);
        EXPECT_TRUE(members.startsWith("MEMBERS 1 ")) << members.toStdString();
        EXPECT_FALSE(members.contains("intruder") || members.contains("fake")) << members.toStdString();
        EXPECT_EQ(0, (*c)->count("^EVENT (hangup|leave|av |chat .*forged|file_start .*evil|datagram|moderator)"))
            << DUMP(**c);
    }
    EXPECT_EQ(1, b->count("^EVENT file_start ")) << DUMP(*b);
}

TEST_F(HostileUser, FileNamesAreCutAt1024BytesBySender)
{
    conference();
    const struct {
        int length;
        int arrives;
    } rows[] = {{1023, 1023}, {1024, 1024}, {1025, 1024}, {3000, 1024}};
    int n = 0;
    for (auto r : rows) {
        SCOPED_TRACE(r.length);
        a->send("sendfilenamed " + QString::number(r.length) + " 10");
        ASSERT_TRUE(b->waitCount("^EVENT file_stop ", ++n)) << DUMP(*b);
        QString last;
        for (const QString &l : b->log().split('\n'))
            if (l.startsWith("EVENT file_start "))
                last = l;
        EXPECT_TRUE(QRegularExpression("^EVENT file_start [0-9]+ n{" + QString::number(r.arrives) + "} 10$")
                        .match(last)
                        .hasMatch())
            << last.size();
    }
    EXPECT_EQ(0, b->count("malformed file start")) << DUMP(*b);
}

TEST_F(HostileUser, NoOtherUserBindsTheClientsPort)
{
    const QString bind = binaryPath("tests/engine/korvalin_test_bind_port");
    auto runAsNobody = [&](int port, QString &output) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", bind, QString::number(port)});
        if (!p.waitForStarted(5000) || !p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(2000);
            return -1;
        }
        output = QString::fromLocal8Bit(p.readAll());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QString output;
    // The stand-in can bind a free port as that user, or the check says nothing.
    const int free = freePort();
    int rc = runAsNobody(free, output);
    if (rc != 1 || !output.contains("BOUND"))
        GTEST_SKIP() << "cannot run a program as another user here (setpriv --reuid=65534): " << output.toStdString();
    for (Client *c : {&a, &b}) {
        rc = runAsNobody(c->udpPort, output);
        EXPECT_EQ(0, rc) << output.toStdString();
        EXPECT_FALSE(output.contains("BOUND")) << output.toStdString();
    }
}

TEST_F(HostileUser, OversizedPacketsFromTwentyLinksLeaveMemoryFlat)
{
    auto rss = [&](Client &c) {
        c->send("memory");
        return c->expect("^MEMORY ", 5000).section(' ', 1, 1).toLong();
    };
    const long before = rss(b);
    ASSERT_GT(before, 0) << DUMP(*b);
    ChildProcess flood("flood", binaryPath("tests/engine/korvalin_test_link_flood"),
                       {QString::number(b.udpPort), "20", QString::number(32 << 20), "4"});
    EXPECT_EQ("CONNECTED 20", flood.expect("^CONNECTED ", 15000)) << flood.log().toStdString();
    const QString flooded = flood.expect("^FLOODED ", 30000);
    ASSERT_FALSE(flooded.isEmpty()) << flood.log().toStdString();
    // The links did send: far more than the few kilobytes the client keeps.
    EXPECT_GT(flooded.section(' ', 1, 1).toLong(), 1L << 20) << flooded.toStdString();
    flood.finish(false);
    const long after = rss(b);
    EXPECT_LT(after - before, 8 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
    // bob still works.
    b->send("status");
    EXPECT_TRUE(b->expect("^STATUS ", 5000).contains("server=1")) << DUMP(*b);
}
