// Two real clients in a call through the test directory service and the
// test relay on loopback, read and driven through their test sockets: the
// participant rows on join and leave, chat text that arrives escaped, the
// moderator's mute seen on the other side, and files: one arrives whole
// (sha256sum) while chat still gets through, a cancelled one and one that
// meets a symbolic link leave nothing behind.
#include "signin_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>

#include <cstdio>
#include <functional>

namespace {

const QString ann = QStringLiteral("Ann/ann@example.org");
const QString bob = QStringLiteral("Bob/bob@example.org");

struct Client {
    ClientHome home;
    std::unique_ptr<Child> proc;
    // The side socket waits for slots that return late (a file sent).
    TestSocket main, side;

    QString received(const QString &name) const
    {
        return home.root.filePath(QStringLiteral("home/Documents/My Korvalin Received Files/") + name);
    }
    void start(const Relay &relay)
    {
        ClientOptions options;
        options.testSocket = true;
        proc = startClientWith(home, relay, options);
    }
    QJsonArray rows(const QString &model) { return main.rows(model); }
    QJsonObject row(const QString &name)
    {
        for (const QJsonValue &v : rows(QStringLiteral("ParticipantListModel")))
            if (v.toObject().value(QStringLiteral("name")).toString() == name)
                return v.toObject();
        return QJsonObject();
    }
};

// Polls cond, reading both clients' output so that neither blocks on a
// full pipe.
bool waitUntil(Client &a, Client &b, const std::function<bool()> &cond, int ms = 90000)
{
    return pollUntil(cond, ms, [&] {
        a.proc->log();
        b.proc->log();
    });
}

QString sha256(const QString &path)
{
    QByteArray out;
    if (runProgram(QStringLiteral("sha256sum"), {path}, &out) != 0)
        return QStringLiteral("<sha256sum failed>");
    return QString::fromLatin1(out.left(64));
}

QString makeFile(const QString &path, qint64 size)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(64 * 1024, '\0');
    for (qint64 done = 0; done < size; done += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), qMin<qint64>(block.size(), size - done));
    }
    f.close();
    return QUrl::fromLocalFile(path).toString();
}

TEST(Call, RowsChatMuteAndFilesBetweenTwoRealClients)
{
    Directory d = startDirectory(testCertificates());
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ASSERT_GT(relay.udpPort, 0);
    const QString digestA = md5Hex("pw-a"), digestB = md5Hex("pw-b");
    d.proc->send(QStringLiteral("account ann@example.org %1 Ann 10").arg(digestA));
    d.proc->send(QStringLiteral("account bob@example.org %1 Bob 3").arg(digestB));
    ASSERT_FALSE(d.proc->expect("^OK account bob").isEmpty());

    Client a, b;
    for (Client *c : {&a, &b}) {
        auto settings =
            clientSettings(d, c == &a ? QStringLiteral("ann@example.org") : QStringLiteral("bob@example.org"),
                           c == &a ? digestA : digestB);
        settings << qMakePair(QStringLiteral("Bit Rate"), QVariant(2000))
                 << qMakePair(QStringLiteral("Auto Accept Calls"), QVariant(1));
        c->home.writeSettings(settings);
        ASSERT_TRUE(trustTestCa(c->home));
    }
    a.start(relay);
    b.start(relay);
    for (Client *c : {&a, &b}) {
        ASSERT_TRUE(c->main.connect(c->home.testSocketPath(), *c->proc)) << c->proc->log().toStdString();
        ASSERT_TRUE(c->side.connect(c->home.testSocketPath(), *c->proc));
    }
    ASSERT_TRUE(waitUntil(a, b,
                          [&] {
                              return a.main.ask("get MyOstrel isConnected") == "ok true" &&
                                     b.main.ask("get MyOstrel isConnected") == "ok true" &&
                                     a.rows("ParticipantListModel").size() == 1 &&
                                     b.rows("ParticipantListModel").size() == 1;
                          }))
        << a.proc->log().toStdString() << b.proc->log().toStdString();

    // Join: each side gets a row for the other; Bob's raised hand is granted
    // in a call of two, so both show him sending.
    ASSERT_EQ(a.main.ask(QStringLiteral("call MyOstrel slot_start_call [\"%1\"]").arg(bob)), "ok null");
    ASSERT_TRUE(waitUntil(a, b, [&] { return !a.row(bob).isEmpty() && !b.row(ann).isEmpty(); }))
        << a.proc->log().toStdString() << b.proc->log().toStdString();
    EXPECT_EQ(a.main.ask("get MyOstrel inCall"), "ok true");
    EXPECT_EQ(b.main.ask("get MyOstrel inCall"), "ok true");
    const int bobNum = a.row(bob).value("num").toInt();
    EXPECT_GT(bobNum, 0);
    EXPECT_TRUE(waitUntil(a, b, [&] {
        return b.main.ask("get MyOstrel ownAudioState") == "ok \"AV_STATE_SEND\"" &&
               a.row(bob).value("audioState").toInt() == 2 && b.row(ann).value("audioState").toInt() == 2;
    })) << b.main.ask("get MyOstrel ownAudioState").toStdString();

    // Chat reaches the other's log escaped.
    ASSERT_EQ(a.main.ask("call MyOstrel send_chat_message [\"\", \"<b>hi</b> & 'you'\"]"), "ok null");
    auto chatOf = [](Client &c, const QString &from) {
        QStringList texts;
        for (const QJsonValue &v : c.rows(QStringLiteral("MessageLogModel")))
            if (v.toObject().value("from").toString() == from)
                texts << v.toObject().value("text").toString();
        return texts;
    };
    ASSERT_TRUE(waitUntil(a, b, [&] { return !chatOf(b, ann).isEmpty(); })) << b.proc->log().toStdString();
    EXPECT_EQ(chatOf(b, ann).first(),
              QStringLiteral("<span style='white-space:pre-wrap'>&lt;b&gt;hi&lt;/b&gt; &amp; &#39;you&#39;</span>"));
    EXPECT_EQ(chatOf(a, ann).size(), 1) << "the own text is logged once, through the engine's echo";

    // The moderator mutes Bob: Bob is muted and both show it. Bob asks again
    // with his hand, which is granted at once in a call of two.
    ASSERT_EQ(a.main.ask(QStringLiteral("call MyOstrel slot_remoteAudio [%1, false]").arg(bobNum)), "ok null");
    EXPECT_TRUE(waitUntil(a, b, [&] {
        return b.main.ask("get MyOstrel ownAudioState") == "ok \"AV_STATE_MUTE\"" &&
               b.row(bob).value("audioState").toInt() == 0 && a.row(bob).value("audioState").toInt() == 0;
    })) << b.proc->log().toStdString();
    ASSERT_EQ(b.main.ask("call MyOstrel slot_sendAudio [true]"), "ok null");
    EXPECT_TRUE(waitUntil(a, b, [&] {
        return b.main.ask("get MyOstrel ownAudioState") == "ok \"AV_STATE_SEND\"" &&
               a.row(bob).value("audioState").toInt() == 2;
    })) << b.proc->log().toStdString();

    // A file of 3 MB, paced at the call's 2000 kbit/s; a chat text sent
    // meanwhile arrives while the file is still on its way.
    const qint64 size = 3 * 1024 * 1024;
    const QString source = a.home.root.filePath(QStringLiteral("home/big.bin"));
    const QString url = makeFile(source, size);
    QElapsedTimer sending;
    sending.start();
    a.side.post(QStringLiteral("call MyOstrel slot_send_file [\"%1\", \"%2\"]").arg(bob, url));
    ASSERT_TRUE(waitUntil(a, b, [&] { return QFileInfo(b.received("big.bin")).size() > 0; }))
        << a.proc->log().toStdString() << b.proc->log().toStdString();
    ASSERT_EQ(a.main.ask("call MyOstrel send_chat_message [\"\", \"during the transfer\"]"), "ok null");
    ASSERT_TRUE(waitUntil(a, b, [&] { return chatOf(b, ann).size() == 2; }));
    EXPECT_FALSE(a.side.replied(0)) << "the sending slot has not returned yet";
    EXPECT_LT(QFileInfo(b.received("big.bin")).size(), size) << "the chat text arrived after the whole file";
    ASSERT_TRUE(waitUntil(
        a, b, [&] { return a.side.replied(0); }, 240000))
        << a.proc->log().toStdString();
    EXPECT_EQ(a.side.reply(), "ok null");
    // For the record, not checked (the machine may be loaded): the pacing
    // aims at no more than five sixths of the call's rate.
    const double kbps = double(size) * 8.0 / double(qMax<qint64>(1, sending.elapsed()));
    std::printf("file transfer: %.0f kbit/s at a call rate of 2000 kbit/s (%.2f of it)\n", kbps, kbps / 2000.0);
    ASSERT_TRUE(waitUntil(a, b, [&] { return b.main.ask("get fileOpenButton enabled") == "ok true"; }))
        << b.proc->log().toStdString();
    EXPECT_EQ(QFileInfo(b.received("big.bin")).size(), size);
    EXPECT_EQ(sha256(b.received("big.bin")), sha256(source));
    EXPECT_EQ(b.main.ask("get fileReceiveDialog value"), QStringLiteral("ok %1").arg(size));

    // Cancelled by the sender: the receiver removes the part.
    const QString second = makeFile(a.home.root.filePath(QStringLiteral("home/cancel.bin")), size);
    a.side.post(QStringLiteral("call MyOstrel slot_send_file [\"%1\", \"%2\"]").arg(bob, second));
    ASSERT_TRUE(waitUntil(a, b, [&] { return QFileInfo(b.received("cancel.bin")).size() > 0; }));
    EXPECT_EQ(a.main.ask("call fileSendDialog cancel"), "ok null");
    ASSERT_TRUE(waitUntil(a, b, [&] { return a.side.replied(0); }));
    EXPECT_EQ(a.side.reply(), "ok null");
    EXPECT_TRUE(waitUntil(a, b, [&] { return !QFileInfo::exists(b.received("cancel.bin")); }))
        << b.proc->log().toStdString();

    // A symbolic link where the file would go: refused, the link's target
    // is not written.
    const QString keep = b.home.root.filePath(QStringLiteral("home/keep.txt"));
    QFile k(keep);
    ASSERT_TRUE(k.open(QIODevice::WriteOnly));
    k.write("keep");
    k.close();
    ASSERT_TRUE(QFile::link(keep, b.received("linked.bin")));
    const QString third = makeFile(a.home.root.filePath(QStringLiteral("home/linked.bin")), 20000);
    ASSERT_EQ(a.side.ask(QStringLiteral("call MyOstrel slot_send_file [\"%1\", \"%2\"]").arg(bob, third)), "ok null");
    EXPECT_TRUE(waitUntil(a, b, [&] {
        return b.main.ask("get fileReceiveDialog labelText").contains(QStringLiteral("could not write to:"));
    })) << b.proc->log().toStdString();
    QFile check(keep);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo(b.received("linked.bin")).isSymLink());

    // Bob hangs up: both lists are back to the own row.
    ASSERT_EQ(b.main.ask("call MyOstrel slot_hangup"), "ok null");
    EXPECT_TRUE(waitUntil(a, b, [&] {
        return a.rows("ParticipantListModel").size() == 1 && b.rows("ParticipantListModel").size() == 1 &&
               a.main.ask("get MyOstrel inCall") == "ok false";
    })) << a.proc->log().toStdString();

    for (Client *c : {&a, &b}) {
        c->main.socket.abort();
        c->side.socket.abort();
        EXPECT_TRUE(c->proc->terminate()) << c->proc->log().toStdString();
        EXPECT_EQ(c->proc->process().exitCode(), 0) << c->proc->log().toStdString();
    }
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
