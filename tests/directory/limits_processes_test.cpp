// Real clients against a hostile directory of ours and hostile call links
// and peers: a reply without end, a 50 MB reply and a reply nested 100,000
// deep leave the client small and alive, at the login and at a presence
// update; a call link calls nobody before the user said Call, a link to a
// foreign host reaches that host only then and never chooses the relay; a
// peer whose name carries markup makes the client fetch nothing and is
// shown as the text it is.
#include "signin_harness.h"

#include "BoundedReply.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

qint64 pidOf(const Child &client) { return const_cast<Child &>(client).process().processId(); }

// The test is built as the client is.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#if !defined(KORVALIN_HEAP_COUNT_LIB)
#error "a sanitizer build measures the client with tests/support/heap_count.c"
#endif
#else
constexpr bool kSanitized = false;
#endif

#if !defined(KORVALIN_HEAP_COUNT_LIB)
// A line of the client's /proc status in MB (VmHWM: the most its resident
// memory was; VmRSS: what it is); -1 when unknown.
long statusMb(const Child &client, const char *key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pidOf(client)));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLong() / 1024;
    return -1;
}
#endif

// A sanitized client's resident memory holds what the sanitizer keeps
// around the client's blocks: freed ones in quarantine, the shadow of every
// page once used, red zones, allocator caches. It grows with every large
// buffer that comes and goes, whether the client keeps it or not. There the
// measure is what the client itself holds from the allocator, counted by a
// preloaded library (tests/support/heap_count.c) in a file per process.
#if defined(KORVALIN_HEAP_COUNT_LIB)
class HeapCounting : public testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QByteArray preload = qgetenv("LD_PRELOAD");
        qputenv("LD_PRELOAD", (preload.isEmpty() ? QByteArray() : preload + ':') + KORVALIN_HEAP_COUNT_LIB);
        qputenv("KORVALIN_HEAP_COUNT_DIR", QFile::encodeName(dir.path()));
    }
    static QString path(const Child &client) { return dir.filePath(QString::number(pidOf(client))); }

private:
    static QTemporaryDir dir;
};
QTemporaryDir HeapCounting::dir;
const testing::Environment *const heapCounting = testing::AddGlobalTestEnvironment(new HeapCounting);

// The client's counts in bytes: [0] held now, [1] the most held; null when
// the client keeps none.
class HeapCounts {
public:
    explicit HeapCounts(const Child &client)
    {
        const int fd = ::open(QFile::encodeName(HeapCounting::path(client)).constData(), O_RDWR);
        if (fd < 0)
            return;
        void *m = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m != MAP_FAILED)
            counts = static_cast<int64_t *>(m);
    }
    ~HeapCounts()
    {
        if (counts)
            ::munmap(counts, kSize);
    }
    long mb(int which) const { return counts ? long(__atomic_load_n(&counts[which], __ATOMIC_RELAXED) >> 20) : -1; }
    void restartPeak()
    {
        if (counts)
            __atomic_store_n(&counts[1], __atomic_load_n(&counts[0], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    }

private:
    static constexpr size_t kSize = 2 * sizeof(int64_t);
    int64_t *counts = nullptr;
};
#endif

// The most the client held (sanitized) or had resident (otherwise), MB.
long peakMb(const Child &client)
{
#if defined(KORVALIN_HEAP_COUNT_LIB)
    return HeapCounts(client).mb(1);
#else
    return statusMb(client, "VmHWM:");
#endif
}

// From now on the peak counts anew; returns what the client holds (or has
// resident) now, MB.
long restartPeak(const Child &client)
{
#if defined(KORVALIN_HEAP_COUNT_LIB)
    HeapCounts counts(client);
    counts.restartPeak();
    return counts.mb(0);
#else
    // The kernel's reset of VmHWM.
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pidOf(client)));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
    return statusMb(client, "VmRSS:");
#endif
}

// What a hostile reply may cost: the release client stays under 300 MB
// resident in all. A sanitizer build is larger from the start, so there what
// counts is the growth of what the client holds over a client that met an
// ordinary failed login: the one buffer of a body at the size limit and the
// working buffers of the transfer, within four times the limit. (A copy of
// the body more, or the XML reader's copy of a long text as UTF-16, is over.)
constexpr long kResidentLimitMb = 300;
constexpr long kHeldGrowthLimitMb = 4 * kReplyBodyLimit / (1024 * 1024);

long ordinaryPeakMb()
{
    static long peak = [] {
        Directory d = startDirectory(testCertificates());
        Relay relay = startRelay();
        d.proc->send(QStringLiteral("for data_login.php error 5"));
        d.proc->expect(QStringLiteral("^OK error"));
        ClientHome home;
        home.writeSettings(clientSettings(d, QStringLiteral("ann@example.org"), opensslMd5("a")));
        trustTestCa(home, false);
        auto ann = startClient(home, relay, {});
        ann->waitFor(QStringLiteral("QMLManager::showView: PopUp.qml Login failed"), 120000);
        const long mb = peakMb(*ann);
        ann->terminate();
        return mb;
    }();
    return peak;
}

// The client's memory stays within the bound; in a sanitizer build its
// growth over before (what it held when the peak was restarted; by default
// a client that met an ordinary failed login).
void expectSmall(const Child &client, long before = -1)
{
    const long peak = peakMb(client);
    ASSERT_GT(peak, 0);
    if (kSanitized) {
        const long base = before >= 0 ? before : ordinaryPeakMb();
        EXPECT_LT(peak - base, kHeldGrowthLimitMb) << "peak " << peak << " MB held, over " << base << " MB";
    } else {
        EXPECT_LT(peak, kResidentLimitMb);
    }
}

TEST(HostileDirectory, RepliesOverTheLimitsAtTheLoginEndInTheFailurePopUpWithTheClientSmall)
{
    for (const char *mode : {"endless", "huge", "deep 100000"}) {
        SCOPED_TRACE(mode);
        Directory d = startDirectory(testCertificates());
        Relay relay = startRelay();
        ASSERT_GT(d.port, 0);
        const QString digest = opensslMd5("a");
        d.proc->send(QStringLiteral("account ann@example.org %1 Ann").arg(digest));
        d.proc->send(QStringLiteral("for data_login.php ") + QLatin1String(mode));
        ASSERT_FALSE(d.proc->expect(QStringLiteral("^OK (endless|huge|deep) data_login.php")).isEmpty());
        ClientHome home;
        home.writeSettings(clientSettings(d, QStringLiteral("ann@example.org"), digest));
        ASSERT_TRUE(trustTestCa(home, false));
        auto ann = startClient(home, relay, {});
        EXPECT_TRUE(ann->waitFor(QStringLiteral("QMLManager::showView: PopUp.qml Login failed"), 120000))
            << ann->log().right(4000).toStdString() << d.proc->log().toStdString();
        EXPECT_EQ(ann->count(QStringLiteral("QMLManager::showView: main.qml")), 0);
        expectSmall(*ann);
        expectCleanQuit(*ann);
    }
}

TEST(HostileDirectory, APresenceReplyNested100000DeepLeavesAConnectedClientRunning)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ClientHome home;
    auto ann =
        signedInClient(d, relay, home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"), opensslMd5("a"), true);
    TestSocket hooks;
    ASSERT_TRUE(hooks.connect(home.testSocketPath(), *ann)) << ann->log().toStdString();
    ASSERT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE ann@example.org "), 60000));
    const long before = restartPeak(*ann);
    d.proc->send(QStringLiteral("for data_update.php deep 100000"));
    ASSERT_FALSE(d.proc->expect(QStringLiteral("^OK deep data_update.php")).isEmpty());
    // The client reports at once, as it does when its user comes back,
    // instead of at the end of its period; the report after the deep reply
    // comes from its own timer.
    const QString sent = hooks.ask(QStringLiteral("call MyOstrel slot_sendUpdateNow"));
    ASSERT_TRUE(sent.startsWith(QLatin1String("ok "))) << sent.toStdString();
    ASSERT_TRUE(d.proc->waitFor(QStringLiteral("^DEEP 100000 data_update.php"), 120000)) << d.proc->log().toStdString();
    // The next report comes from a client that is still there.
    const int reports = d.proc->count(QStringLiteral("^PRESENCE ann@example.org "));
    EXPECT_TRUE(pollUntil([&] { return d.proc->count(QStringLiteral("^PRESENCE ann@example.org ")) > reports; }, 120000,
                          [&] { ann->log(); }))
        << ann->log().right(4000).toStdString();
    EXPECT_EQ(ann->count(QStringLiteral("PopUp.qml")), 0) << ann->log().toStdString();
    expectSmall(*ann, before);
    expectCleanQuit(*ann);
}

// A link from a second start: a callto link and a web link of the
// configured directory ask before they call; a web link naming another
// host reaches that host only after Call, and its relay is never taken; a
// lookup reply without end fails within the memory bound.
TEST(HostileLinks, ALinkCallsOnlyAfterCallAndAForeignHostIsAskedOnlyThenAndNeverChoosesTheRelay)
{
    Directory d = startDirectory(testCertificates());
    Directory elsewhere = startDirectory(testCertificates(), {}, QStringLiteral("127.0.0.2"));
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ASSERT_GT(elsewhere.port, 0) << elsewhere.proc->log().toStdString();
    elsewhere.proc->send(QStringLiteral("session tokbob00001 bob@example.org Bob 0 relay.elsewhere.example"));
    ASSERT_FALSE(elsewhere.proc->expect(QStringLiteral("^OK session")).isEmpty());
    d.proc->send(QStringLiteral("session tokbob00002 bob@example.org Bob 0 127.0.0.1"));
    ASSERT_FALSE(d.proc->expect(QStringLiteral("^OK session")).isEmpty());

    ClientHome home;
    auto ann =
        signedInClient(d, relay, home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"), opensslMd5("a"), true);
    TestSocket hooks;
    ASSERT_TRUE(hooks.connect(home.testSocketPath(), *ann)) << ann->log().toStdString();
    auto bob = startHeadless(relay, QStringLiteral("Bob/bob@example.org"));
    auto secondStart = [&](const QString &link) {
        auto second = startClient(home, relay, {"-c", link});
        EXPECT_TRUE(second->process().waitForFinished(60000)) << second->log().toStdString();
        EXPECT_EQ(second->process().exitCode(), 0) << second->log().toStdString();
    };
    auto hangUp = [&] {
        bob->send(QStringLiteral("hangup"));
        bob->send(QStringLiteral("members"));
        EXPECT_EQ(bob->expect(QStringLiteral("^MEMBERS ")), QStringLiteral("MEMBERS 0 state=0"));
    };

    // The foreign host: nothing reaches it before Call.
    const QString foreign = QStringLiteral("https://127.0.0.2:%1/call.php?p=tokbob00001").arg(elsewhere.port);
    secondStart(foreign);
    ASSERT_TRUE(ann->waitFor(QStringLiteral("QMLManager::showView: PopUp.qml Call link"), 60000))
        << ann->log().toStdString();
    EXPECT_TRUE(hooks.waitFor(QStringLiteral("callLinkConfirmation"), QStringLiteral("body"),
                              QJsonValue(QStringLiteral("Link from 127.0.0.2: call tokbob00001?"))))
        << hooks.lastError.toStdString();
    EXPECT_TRUE(elsewhere.proc->lines(QStringLiteral("^(REQUEST|TLS)")).isEmpty())
        << elsewhere.proc->log().toStdString();
    ASSERT_TRUE(acceptCallLink(*ann, hooks));
    EXPECT_FALSE(elsewhere.proc
                     ->expect(QStringLiteral("^REQUEST path=/korvalin/users/api/getusersessioninfo\\.php "
                                             "query=email=tokbob00001 "),
                              60000)
                     .isEmpty())
        << elsewhere.proc->log().toStdString();
    // Agreed once: the call starts, on the relay the client is on.
    EXPECT_FALSE(bob->expect(QStringLiteral("^EVENT invitation Ann/ann@example.org$"), 60000).isEmpty())
        << bob->log().toStdString() << ann->log().toStdString();
    EXPECT_TRUE(hooks.get(QStringLiteral("MyOstrel"), QStringLiteral("info"))
                    .toString()
                    .startsWith(QStringLiteral("My USL: 127.0.0.1\n")))
        << hooks.lastError.toStdString();
    EXPECT_FALSE(ann->lines(QStringLiteral("the relay server named by 127.0.0.2 is not taken")).isEmpty());
    hangUp();

    // The configured directory's link is looked up at once; the call waits
    // for Call.
    const int invitationsBefore = bob->count(QStringLiteral("^EVENT invitation "));
    secondStart(QStringLiteral("https://127.0.0.1:%1/call.php?p=tokbob00002").arg(d.port));
    EXPECT_FALSE(d.proc
                     ->expect(QStringLiteral("^REQUEST path=/korvalin/users/api/getusersessioninfo\\.php "
                                             "query=email=tokbob00002 "),
                              60000)
                     .isEmpty());
    ASSERT_TRUE(pollUntil([&] { return ann->count(QStringLiteral("PopUp.qml Call link")) == 2; }, 60000))
        << ann->log().toStdString();
    EXPECT_TRUE(hooks.waitFor(QStringLiteral("callLinkConfirmation"), QStringLiteral("body"),
                              QJsonValue(QStringLiteral("Link from 127.0.0.1: call Bob/bob@example.org?"))))
        << hooks.lastError.toStdString();
    EXPECT_EQ(bob->count(QStringLiteral("^EVENT invitation ")), invitationsBefore);
    ASSERT_TRUE(
        hooks.ask(QStringLiteral("call callLinkConfirmation clickButton [1]")).startsWith(QLatin1String("ok ")));
    EXPECT_FALSE(bob->expect(QStringLiteral("^EVENT invitation Ann/ann@example.org$"), 60000).isEmpty())
        << bob->log().toStdString() << ann->log().toStdString();
    hangUp();

    // A lookup reply without end.
    const long before = restartPeak(*ann);
    d.proc->send(QStringLiteral("for getusersessioninfo.php endless"));
    ASSERT_FALSE(d.proc->expect(QStringLiteral("^OK endless")).isEmpty());
    secondStart(QStringLiteral("https://127.0.0.1:%1/call.php?p=tokbob00002").arg(d.port));
    EXPECT_TRUE(
        ann->waitFor(QStringLiteral("QMLManager::showView: PopUp.qml ERROR: Database communication failed"), 120000))
        << ann->log().right(4000).toStdString();
    expectSmall(*ann, before);
    expectCleanQuit(*ann);
}

// A plain HTTP server that counts the connections made to it.
class CountingServer : public QTcpServer {
public:
    int connections = 0;

protected:
    void incomingConnection(qintptr fd) override
    {
        ++connections;
        auto *s = new QTcpSocket(this);
        s->setSocketDescriptor(fd);
        s->close();
    }
};

TEST(HostilePeers, APeerNamedWithMarkupJoinsSendsAFileAndChatsAndNothingIsFetched)
{
    CountingServer images;
    ASSERT_TRUE(images.listen(QHostAddress::LocalHost));
    const QString eve = QStringLiteral("<img src=\"http://127.0.0.1:%1/x.png\">Eve").arg(images.serverPort());
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ClientHome home;
    auto ann = signedInClient(d, relay, home, QStringLiteral("ann@example.org"), QStringLiteral("Ann"), opensslMd5("a"),
                              true, {{"Auto Accept Calls", 1}});
    TestSocket hooks;
    ASSERT_TRUE(hooks.connect(home.testSocketPath(), *ann)) << ann->log().toStdString();

    auto peer = startHeadless(relay, eve + QStringLiteral("/eve@example.org"));
    peer->send(QStringLiteral("call Ann/ann@example.org"));
    ASSERT_FALSE(peer->expect(QStringLiteral("^EVENT new_participant "), 90000).isEmpty())
        << peer->log().toStdString() << ann->log().right(4000).toStdString();
    QTemporaryDir files;
    const QString file = files.filePath(QStringLiteral("payload.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("hello\n");
    }
    peer->send(QStringLiteral("say <b>hi</b> from ") + eve);
    peer->send(QStringLiteral("sendfile ") + file);
    ASSERT_FALSE(peer->expect(QStringLiteral("^FILESENT "), 60000).isEmpty()) << peer->log().toStdString();

    // The chat line reaches the log model and its view, the name the
    // participant list: each shows the tags as text.
    auto chatShown = [&] {
        const QJsonArray rows = hooks.rows(QStringLiteral("MessageLogModel"));
        for (const QJsonValue &row : rows)
            for (const QJsonValue &v : row.toObject())
                if (v.toString().contains(QStringLiteral("hi")))
                    return true;
        return false;
    };
    EXPECT_TRUE(pollUntil(chatShown, 60000, [&] { ann->log(); })) << hooks.lastError.toStdString();
    const QJsonArray members = hooks.rows(QStringLiteral("ParticipantListModel"));
    EXPECT_TRUE(QJsonDocument(members).toJson().contains("<img src=")) << QJsonDocument(members).toJson().toStdString();
    // A round trip through the client's event loop after the views took
    // the name: a fetch they would start has been started by now.
    hooks.get(QStringLiteral("MyOstrel"), QStringLiteral("info"));
    QCoreApplication::processEvents();
    EXPECT_EQ(images.connections, 0);
    expectCleanQuit(*ann);
    QCoreApplication::processEvents();
    EXPECT_EQ(images.connections, 0);
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
