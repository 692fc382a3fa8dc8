// Real clients in separate processes against the test relay: registration,
// lookup, relayed and direct traffic, link drops, relay restarts and the TCP
// fallback through a real HTTP proxy (tinyproxy).
#include "process_harness.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

#include <memory>

namespace {

const QString kKey = "k3y-for-engine-process-tests-32c";

struct Relay {
    std::unique_ptr<ChildProcess> proc;
    int udpPort = 0;
    int tcpPort = 0;
};

Relay startRelay(int udpPort = 0, int tcpPort = 0, bool udp = true, const QStringList &extra = {})
{
    Relay r;
    QStringList args{"--key", kKey, "--udp-port", QString::number(udpPort), "--tcp-port", QString::number(tcpPort)};
    if (!udp)
        args << "--no-udp";
    args << extra;
    r.proc = std::make_unique<ChildProcess>("relay", binaryPath("tests/relay/korvalin_test_relay"), args);
    QString ready = r.proc->expect("^READY ", 5000);
    QRegularExpression re("udp=(\\d+) tcp=(\\d+)");
    auto m = re.match(ready);
    if (m.hasMatch()) {
        r.udpPort = m.captured(1).toInt();
        r.tcpPort = m.captured(2).toInt();
    }
    return r;
}

std::unique_ptr<ChildProcess> startClient(const QString &name, int relayUdp, int relayTcp,
                                          const QStringList &extra = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORVALIN_RELAY_PORT", QString::number(relayUdp));
    env.insert("KORVALIN_RELAY_TCP_PORT", QString::number(relayTcp));
    QStringList args{"--name", name, "--base-port",  QString::number(freeClientBasePort()),
                     "--key",  kKey, "--relay-host", "127.0.0.1"};
    args << extra;
    return std::make_unique<ChildProcess>(name, binaryPath("tests/engine/korvalin_test_client"), args, env);
}


} // namespace

TEST(EngineProcesses, RelayedThenDirectAfterAddressExchange)
{
    Relay relay = startRelay();
    ASSERT_GT(relay.udpPort, 0);
    auto alice = startClient("alice", relay.udpPort, relay.tcpPort, {"--p2p", "3"});
    auto bob = startClient("bob", relay.udpPort, relay.tcpPort, {"--p2p", "3"});
    ASSERT_FALSE(alice->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*alice);
    ASSERT_FALSE(bob->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*bob);

    // Lookup answers with both address texts and ports.
    alice->send("lookup bob");
    QString found = alice->expect("^LOOKUP ", 6000);
    EXPECT_TRUE(found.startsWith("LOOKUP found bob 127.0.0.1:")) << found.toStdString();
    alice->send("lookup nobody");
    EXPECT_TRUE(alice->expect("^LOOKUP ", 6000).startsWith("LOOKUP missing nobody"));

    // Relayed while nobody has a direct link.
    alice->send("chatto bob via-the-relay");
    EXPECT_FALSE(bob->expect("^EVENT chat alice bob via-the-relay$", 5000).isEmpty()) << DUMP(*bob);
    EXPECT_FALSE(relay.proc->expect("^RELAYED alice bob 128 4$", 5000).isEmpty()) << DUMP(*relay.proc);

    // Address exchange opens direct links both ways. Each side may open a
    // link of its own; one still being set up would come up after the drop
    // below and rightly be used, so both wait until none is.
    alice->send("add bob");
    bob->send("add alice");
    const QRegularExpression direct("direct=1 connecting=0"), relayed("direct=0");
    ASSERT_TRUE(direct.match(alice->askUntil("status", "^STATUS ", direct)).hasMatch()) << DUMP(*alice);
    ASSERT_TRUE(direct.match(bob->askUntil("status", "^STATUS ", direct)).hasMatch()) << DUMP(*bob);
    ASSERT_TRUE(direct.match(alice->askUntil("status", "^STATUS ", direct)).hasMatch()) << DUMP(*alice);
    const int chatsBefore = relay.proc->count("^RELAYED .* 128 ");
    const int audioBefore = relay.proc->count("^RELAYED .* 18 ");
    alice->send("chat direct-a");
    bob->send("chat direct-b");
    alice->send("audio 25");
    EXPECT_FALSE(bob->expect("^EVENT chat alice - direct-a$", 5000).isEmpty()) << DUMP(*bob);
    EXPECT_FALSE(alice->expect("^EVENT chat bob - direct-b$", 5000).isEmpty()) << DUMP(*alice);
    // Audio is sent unreliably once a link's round trip passes 300 ms, so on
    // a lossy network some of it may be lost for good; none goes through the
    // relay.
    const int lossPercent = qEnvironmentVariableIntValue("LOSSY_PERCENT");
    const int least = lossPercent ? 25 * (100 - 3 * lossPercent) / 100 : 25;
    int audio = -1;
    QString counted;
    for (int i = 0; i < 25 && audio != 25; ++i) {
        bob->send("audiocount alice");
        counted = bob->expect("^AUDIOCOUNT ", 2000);
        audio = counted.startsWith("AUDIOCOUNT alice ") ? counted.section(' ', 2).toInt() : -1;
        if (audio != 25)
            QThread::msleep(100);
    }
    EXPECT_GE(audio, least) << counted.toStdString() << "\n" << DUMP(*bob);
    EXPECT_LE(audio, 25);
    QThread::msleep(300);
    EXPECT_EQ(chatsBefore, relay.proc->count("^RELAYED .* 128 ")) << DUMP(*relay.proc);
    EXPECT_EQ(audioBefore, relay.proc->count("^RELAYED .* 18 ")) << DUMP(*relay.proc);

    // A dropped link falls back to the relay.
    alice->send("droplink bob");
    EXPECT_FALSE(alice->expect("^DROPPED bob 1$", 3000).isEmpty());
    ASSERT_TRUE(relayed.match(alice->askUntil("status", "^STATUS ", relayed)).hasMatch()) << DUMP(*alice);
    alice->send("chat after-drop");
    EXPECT_FALSE(bob->expect("^EVENT chat alice - after-drop$", 5000).isEmpty()) << DUMP(*bob);
    EXPECT_FALSE(relay.proc->expect("^RELAYED alice bob 128 4$", 5000).isEmpty()) << DUMP(*relay.proc);

    alice->finish();
    bob->finish();
    relay.proc->finish();
}

TEST(EngineProcesses, ClientReachesTheRelayOverUdpThoughItsFirstConnectsAreLostOrItsFirstLinkEnds)
{
    if (qEnvironmentVariableIntValue("LOSSY_PERCENT") > 0)
        GTEST_SKIP() << "the relay loses the connects and ends the links itself here";
    struct Case {
        const char *what;
        QStringList relayArgs;
        const char *relayLine; // what the relay did, once per time
        int times;
    };
    const Case cases[] = {
        // As many as the four connection attempts would send if each were
        // sent once per attempt: the client must send them again within an
        // attempt and still reach the relay over UDP, not fall back to TCP.
        {"ten connects lost", {"--ignore-connects", "10"}, "^IGNORED connect$", 10},
        // The link goes down before the registration is answered: nothing
        // has been registered that would start the link again later, so the
        // client must do it itself.
        {"the first link ended at once", {"--drop-links", "1"}, "^DROPPED 1$", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Relay relay = startRelay(0, 0, true, c.relayArgs);
        ASSERT_GT(relay.udpPort, 0);
        auto alice = startClient("alice", relay.udpPort, relay.tcpPort);
        ASSERT_FALSE(alice->expect("^EVENT server_connection [1-9]", 30000).isEmpty())
            << DUMP(*alice) << DUMP(*relay.proc);
        EXPECT_FALSE(relay.proc->expect("^REGISTERED alice ", 5000).isEmpty()) << DUMP(*relay.proc);
        EXPECT_EQ(c.times, relay.proc->count(c.relayLine)) << DUMP(*relay.proc);
        EXPECT_EQ(0, relay.proc->count("^TCPCONNECT")) << DUMP(*relay.proc);
        alice->send("status");
        EXPECT_TRUE(alice->expect("^STATUS ", 3000).contains("tcp=0"));
        alice->finish();
        relay.proc->finish();
    }
}

TEST(EngineProcesses, SecondRegistrationOfANameIsRefused)
{
    Relay relay = startRelay();
    ASSERT_GT(relay.udpPort, 0);
    auto first = startClient("carol", relay.udpPort, relay.tcpPort);
    ASSERT_FALSE(first->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*first);
    auto second = startClient("carol", relay.udpPort, relay.tcpPort);
    EXPECT_FALSE(second->expect("^EVENT server_connection -2$", 10000).isEmpty()) << DUMP(*second);
    // The first keeps its stable connection id on re-registration.
    QString id = first->log().section("EVENT server_connection ", 1, 1).section('\n', 0, 0);
    first->send("register");
    EXPECT_FALSE(first->expect("^EVENT server_connection " + id + "$", 5000).isEmpty()) << DUMP(*first);
    first->finish();
    second->finish();
    relay.proc->finish();
}

// A client whose relay link broke comes back on a new link before the relay
// has noticed the old one gone: it names its last connection id, so it is
// the same login and takes its name back instead of being thrown out.
TEST(EngineProcesses, AClientWhoseRelayLinkBrokeRegistersAgainAsItself)
{
    Relay relay = startRelay();
    ASSERT_GT(relay.udpPort, 0);
    auto alice = startClient("alice", relay.udpPort, relay.tcpPort);
    ASSERT_FALSE(alice->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*alice);
    alice->send("dropserver");
    ASSERT_FALSE(alice->expect("^DROPPEDSERVER 1$", 3000).isEmpty()) << DUMP(*alice);
    alice->send("register");
    EXPECT_FALSE(relay.proc->expect("^RECONNECTED alice ", 20000).isEmpty()) << DUMP(*relay.proc) << DUMP(*alice);
    EXPECT_FALSE(alice->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*alice);
    EXPECT_EQ(0, relay.proc->count("^REFUSED alice$")) << DUMP(*relay.proc);
    EXPECT_EQ(0, alice->count("^EVENT server_connection -2$")) << DUMP(*alice);
    // Still reachable under its name through the new link.
    auto bob = startClient("bob", relay.udpPort, relay.tcpPort);
    ASSERT_FALSE(bob->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*bob);
    bob->send("lookup alice");
    EXPECT_FALSE(relay.proc->expect("^LOOKUP bob alice found$", 5000).isEmpty()) << DUMP(*relay.proc);
    alice->finish();
    bob->finish();
    relay.proc->finish();
}

TEST(EngineProcesses, ClientRegistersAgainAfterARelayRestart)
{
    Relay relay = startRelay();
    ASSERT_GT(relay.udpPort, 0);
    const int udp = relay.udpPort, tcp = relay.tcpPort;
    auto alice = startClient("alice", udp, tcp, {"--register-ms", "1000"});
    ASSERT_FALSE(alice->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*alice);
    relay.proc->finish();
    // The link goes down and the periodic registration restarts it.
    EXPECT_FALSE(alice->expect("^EVENT server_connection 0$", 15000).isEmpty()) << DUMP(*alice);
    Relay again = startRelay(udp, tcp);
    ASSERT_EQ(udp, again.udpPort) << DUMP(*again.proc);
    EXPECT_FALSE(again.proc->expect("^REGISTERED alice ", 20000).isEmpty()) << DUMP(*again.proc) << DUMP(*alice);
    EXPECT_FALSE(alice->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*alice);
    alice->send("status");
    const QString status = alice->expect("^STATUS ", 3000);
    EXPECT_TRUE(status.contains("tcp=0")) << status.toStdString() << DUMP(*alice);
    alice->finish();
    again.proc->finish();
}

namespace {

std::unique_ptr<ChildProcess> startTinyproxy(const QString &dir, int port, int connectPort, bool auth)
{
    QString conf = dir + "/tinyproxy.conf";
    QFile f(conf);
    if (!f.open(QIODevice::WriteOnly))
        return nullptr;
    QTextStream out(&f);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\n"
        << "ConnectPort " << connectPort << "\nLogLevel Info\n";
    if (auth)
        out << "BasicAuth proxyuser s3cret\n";
    f.close();
    auto p = std::make_unique<ChildProcess>("tinyproxy", "tinyproxy", QStringList{"-d", "-c", conf});
    if (p->expect("Accepting connections|Starting main loop", 5000).isEmpty())
        return nullptr;
    return p;
}

void tcpFallbackThroughProxy(bool auth)
{
    // The relay's UDP port answers nothing: the client must take TCP.
    const int silentUdp = freePort();
    Relay relay = startRelay(silentUdp, 0, false);
    ASSERT_GT(relay.tcpPort, 0);
    const QString dir = testTempDir();
    const int proxyPort = freePort(true);
    auto proxy = startTinyproxy(dir, proxyPort, relay.tcpPort, auth);
    ASSERT_TRUE(proxy) << "tinyproxy did not start";
    QStringList extra{"--proxy", "127.0.0.1:" + QString::number(proxyPort)};
    if (auth)
        extra << "--proxy-user"
              << "proxyuser"
              << "--proxy-pass"
              << "s3cret";
    auto alice = startClient("alice", silentUdp, relay.tcpPort, extra);
    auto bob = startClient("bob", silentUdp, relay.tcpPort, extra);
    EXPECT_FALSE(relay.proc->expect("^REGISTERED (alice|bob) ", 30000).isEmpty()) << DUMP(*alice) << DUMP(*proxy);
    EXPECT_FALSE(relay.proc->expect("^REGISTERED (alice|bob) ", 10000).isEmpty()) << DUMP(*bob) << DUMP(*proxy);
    ASSERT_FALSE(alice->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*alice);
    ASSERT_FALSE(bob->expect("^EVENT server_connection [1-9]", 10000).isEmpty()) << DUMP(*bob);
    alice->send("status");
    EXPECT_TRUE(alice->expect("^STATUS ", 3000).contains("tcp=1"));

    alice->send("lookup bob");
    EXPECT_TRUE(alice->expect("^LOOKUP ", 6000).startsWith("LOOKUP found bob"));
    alice->send("chatto bob over-the-stream");
    EXPECT_FALSE(bob->expect("^EVENT chat alice bob over-the-stream$", 5000).isEmpty()) << DUMP(*bob);
    // Conference chat counts only between members: each adds the other.
    alice->send("add bob");
    bob->send("add alice");
    ASSERT_FALSE(alice->expect("^EVENT new_participant bob ", 5000).isEmpty()) << DUMP(*alice);
    ASSERT_FALSE(bob->expect("^EVENT new_participant alice ", 5000).isEmpty()) << DUMP(*bob);
    bob->send("chat back-to-alice");
    EXPECT_FALSE(alice->expect("^EVENT chat bob - back-to-alice$", 5000).isEmpty()) << DUMP(*alice);
    EXPECT_FALSE(relay.proc->expect("^RELAYED bob alice 128 0$", 5000).isEmpty()) << DUMP(*relay.proc);
    alice->finish();
    bob->finish();
    relay.proc->finish();
    proxy->finish(false, 2000);
}

} // namespace

TEST(EngineProcesses, TcpFallbackThroughHttpProxy) { tcpFallbackThroughProxy(false); }

TEST(EngineProcesses, TcpFallbackThroughAuthenticatingProxy) { tcpFallbackThroughProxy(true); }

// A client that can only take TCP keeps trying until it gets there: when
// its first connect finds nobody (before any registration went through, no
// periodic one would restart it), and when its link ends later while
// registrations come more often than UDP's 12 s of waits last (each finds
// the thread still trying and leaves it to it: a restart would begin the
// waits again, every time).
TEST(EngineProcesses, TcpOnlyClientKeepsTryingUntilItReachesTheRelay)
{
    const int silentUdp = freePort();
    const int tcp = freePort(true);
    auto alice = startClient("alice", silentUdp, tcp, {"--register-ms", "4000"});
    ASSERT_FALSE(alice->expect("TCP link to 127.0.0.1:" + QString::number(tcp) + " failed", 30000).isEmpty())
        << DUMP(*alice);
    Relay relay = startRelay(silentUdp, tcp, false);
    ASSERT_EQ(tcp, relay.tcpPort) << DUMP(*relay.proc);
    EXPECT_FALSE(relay.proc->expect("^REGISTERED alice ", 30000).isEmpty()) << DUMP(*relay.proc) << DUMP(*alice);
    ASSERT_FALSE(alice->expect("^EVENT server_connection [1-9]", 5000).isEmpty()) << DUMP(*alice);

    relay.proc->finish();
    EXPECT_FALSE(alice->expect("^EVENT server_connection 0$", 15000).isEmpty()) << DUMP(*alice);
    Relay again = startRelay(silentUdp, tcp, false);
    ASSERT_EQ(tcp, again.tcpPort) << DUMP(*again.proc);
    EXPECT_FALSE(again.proc->expect("^REGISTERED alice ", 30000).isEmpty()) << DUMP(*again.proc) << DUMP(*alice);
    EXPECT_FALSE(alice->expect("^EVENT server_connection [1-9]", 5000).isEmpty()) << DUMP(*alice);
    alice->send("status");
    EXPECT_TRUE(alice->expect("^STATUS ", 3000).contains("tcp=1"));
    alice->finish();
    again.proc->finish();
}
