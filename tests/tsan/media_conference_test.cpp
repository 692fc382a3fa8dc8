// A conference with everything running at once, in real client processes
// against the test relay: alice and bob call, both send their camera and
// their microphone (the fake sound server's looped beeps and the flashing
// synthetic camera), alice sends a file while carol joins as the third
// member with her own camera and microphone, and alice sends another file to
// both others; then carol leaves and everybody quits. Every program must
// end on its own with exit code 0 and without a sanitizer's report: under
// ThreadSanitizer (make tsan) this is the run that shows the threads of a
// whole call to it, the network, audio, encoder, decoder and file threads.
#include "test_client_calls.h"
#include "video_call_support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <memory>

namespace {

using namespace videocall;

// Instrumented clients run several times slower than plain ones: every wait
// is for a state, with a bound that leaves them room.
constexpr int kWaitMs = 60000;

// A client of the call tests with the fake sound server (set for the whole
// test), a beep every second into its microphone and a camera that flashes
// with it, recording the pictures its tiles get (counters only).
std::unique_ptr<ChildProcess> startClient(const QString &name, const RelayPorts &ports, const QString &recordDir)
{
    return client(name, ports,
                  {"--flash", "1000:300", "--record-dir", recordDir, "--record-counters", "--bitrate", "200"});
}

QString lastLine(ChildProcess &c, const QString &pattern)
{
    const QStringList found = c.lines(pattern);
    return found.isEmpty() ? QString() : found.last();
}

// Writes the file; its SHA-256 in hex (empty when it could not be written).
QString writeFile(const QString &path, int bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    QByteArray block(bytes, 0);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 2654435761u) >> 11);
    f.write(block);
    return QString::fromLatin1(QCryptographicHash::hash(block, QCryptographicHash::Sha256).toHex());
}

// Both media started: the microphone and the loudspeaker, then the camera.
void startMedia(ChildProcess &p)
{
    p.send("audiostart - -");
    ASSERT_TRUE(p.expect("^AUDIOSTARTED ", kWaitMs).startsWith("AUDIOSTARTED 1 ")) << DUMP(p);
    p.send("video 320 240");
    ASSERT_EQ("VIDEO 0", p.expect("^VIDEO ", kWaitMs)) << DUMP(p);
}

// The receiver has the sender's camera in a tile and has heard its voice.
void expectMediaFrom(ChildProcess &receiver, const QString &sender, int senderSlot)
{
    EXPECT_TRUE(receiver.waitFor("^EVENT video_window " + sender + " 320x240 ", kWaitMs)) << DUMP(receiver);
    EXPECT_TRUE(receiver.waitFor("^EVENT voice " + QString::number(senderSlot) + " 1 ", kWaitMs)) << DUMP(receiver);
}

int slotOf(ChildProcess &p, const QString &name)
{
    const auto m = QRegularExpression("^EVENT new_participant " + name + " \\d+ (\\d+) ")
                       .match(lastLine(p, "^EVENT new_participant " + name + " "));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The whole file arrived, byte-identical.
void expectFile(ChildProcess &receiver, int bytes, const QString &sha)
{
    EXPECT_TRUE(receiver.waitFor("^EVENT file_stop \\d+ " + QString::number(bytes) + " " + sha + "$", 3 * kWaitMs))
        << DUMP(receiver);
}

// Quits and waits for the end: exit code 0, the engine's last line, no
// sanitizer report.
void expectCleanEnd(ChildProcess &p)
{
    p.finish(true, kWaitMs);
    const QString log = p.log();
    const bool clean = p.process().exitStatus() == QProcess::NormalExit && p.process().exitCode() == 0 &&
                       log.contains(QRegularExpression("^BYE$", QRegularExpression::MultilineOption)) &&
                       !log.contains("Sanitizer");
    EXPECT_TRUE(clean) << "exit code " << p.process().exitCode() << "\n" << DUMP(p);
}

} // namespace

TEST(MediaConference, AudioVideoAndFilesWhileAThirdMemberJoins)
{
    const QString dir = testTempDir();
    qputenv("KORVALIN_AUDIO", "fake");
    RelayPorts ports;
    auto relay = videocall::startRelay(ports);
    ASSERT_GT(ports.udp, 0) << DUMP(*relay);
    auto a = startClient("alice", ports, dir);
    auto b = startClient("bob", ports, dir);
    auto c = startClient("carol", ports, dir);
    for (ChildProcess *p : {a.get(), b.get(), c.get()})
        ASSERT_TRUE(p->waitFor("^EVENT server_connection [1-9]", kWaitMs)) << DUMP(*p);

    // alice and bob in a call, both sending their camera and microphone.
    ASSERT_TRUE(callUntilInvited(*a, "alice", *b, "bob", kWaitMs)) << DUMP(*a) << DUMP(*b);
    b->send("accept");
    ASSERT_TRUE(a->waitFor("^EVENT new_participant bob 1 ", kWaitMs)) << DUMP(*a);
    ASSERT_TRUE(b->waitFor("^EVENT new_participant alice ", kWaitMs)) << DUMP(*b);
    startMedia(*a);
    startMedia(*b);
    expectMediaFrom(*b, "alice", slotOf(*b, "alice"));
    expectMediaFrom(*a, "bob", slotOf(*a, "bob"));

    // A file to bob while carol calls in and joins with her own media.
    const int first = 256 * 1024, second = 128 * 1024;
    const QString firstSha = writeFile(dir + "/first.bin", first);
    const QString secondSha = writeFile(dir + "/second.bin", second);
    ASSERT_FALSE(firstSha.isEmpty());
    ASSERT_FALSE(secondSha.isEmpty());
    a->send("sendfile " + dir + "/first.bin");
    ASSERT_TRUE(callUntilInvited(*c, "carol", *a, "alice", kWaitMs)) << DUMP(*c) << DUMP(*a);
    a->send("accept");
    ASSERT_TRUE(c->waitFor("^EVENT new_participant alice ", kWaitMs)) << DUMP(*c);
    ASSERT_TRUE(c->waitFor("^EVENT new_participant bob ", kWaitMs)) << DUMP(*c);
    ASSERT_TRUE(b->waitFor("^EVENT new_participant carol ", kWaitMs)) << DUMP(*b);
    startMedia(*c);
    expectFile(*b, first, firstSha);
    for (ChildProcess *p : {a.get(), b.get()})
        expectMediaFrom(*p, "carol", slotOf(*p, "carol"));
    expectMediaFrom(*c, "alice", slotOf(*c, "alice"));
    expectMediaFrom(*c, "bob", slotOf(*c, "bob"));

    // The second file reaches both others, media still running.
    a->send("sendfile " + dir + "/second.bin");
    expectFile(*b, second, secondSha);
    expectFile(*c, second, secondSha);

    // carol leaves; the others see her go and stay in their call.
    c->send("hangup");
    ASSERT_TRUE(c->waitFor("^EVENT hangup$", kWaitMs)) << DUMP(*c);
    ASSERT_TRUE(a->waitFor("^EVENT leave carol ", kWaitMs)) << DUMP(*a);
    ASSERT_TRUE(b->waitFor("^EVENT leave carol ", kWaitMs)) << DUMP(*b);

    for (ChildProcess *p : {c.get(), b.get(), a.get()})
        expectCleanEnd(*p);
    relay->send("quit");
    relay->finish(false, kWaitMs);
    EXPECT_FALSE(relay->log().contains("Sanitizer")) << DUMP(*relay);
}
