// A headless client: the engine without a user interface, steered by lines
// on standard input and reporting every engine event on standard output, so
// that tests can run several real clients in separate processes.
//
// Options: --name N --base-port P --key K32 [--relay-host H] [--p2p V]
//          [--register-ms MS] [--proxy HOST:PORT] [--proxy-user U]
//          [--proxy-pass P] [--bitrate KBPS] [--camera synthetic|file:PATH]
//          [--record-dir DIR] [--record-every N] [--record-counters]
//          [--fake-mic WAV] [--fake-played PATH] [--flash PERIOD:LENGTH]
// Commands: lookup NAME | add NAME | leave NAME | hangup | chat TEXT |
//           chatrelay TEXT | chatto NAME TEXT | audio COUNT | register |
//           droplink NAME | dropserver | status | quit
//           call NAME | accept | reject REASON | cancel | kick NAME |
//           say TEXT | sayto NAME TEXT | saygen BYTES [CHAR] | sendfile PATH |
//           cancelfile BYTES | sipcall TARGET NAME | members |
//           sendfilenamed NAME BYTES | rawto NAME CHANNEL HEX |
//           directconnect PORT | directstate | rawdirect CHANNEL HEX | memory |
//           video W H | videostop | pictures | videorate | cpu |
//           audiostart IN OUT | audiostop | stall
// The raw commands send a clear message of the caller's choice (the payload
// is encrypted as usual) through the relay or over a direct link that this
// client opens to 127.0.0.1:PORT: the hostile user of the security tests.
//
// audiostart selects the capture and playback devices by description
// ("-" for the first), starts both and sends the own audio; it answers with
// the media clock at the start. Voice activity is reported with the media
// clock. On the fake sound server (KORVALIN_AUDIO=fake) --fake-mic plays a
// 16 kHz mono WAV into the microphone from the start, and --fake-played
// writes what the loudspeaker played (raw s16le, from the output's start)
// at the end. "aec 0" and "aec 1" switch the sound engine's echo canceller
// off and on.
//
// With --record-dir every picture pushed into a tile is recorded: its MD5,
// size, media-clock time and synthetic counter (-1 when it carries none) as
// a line of DIR/pictures-T.txt (T the tile), and every Nth picture of the
// tiles other than the own camera's as raw I420 in DIR/tile-T.yuv.
// --record-counters leaves out the MD5 (the line has "-") and the raw
// pictures: the benchmarks' recorder, which costs next to nothing.
// "cpu" prints the process's CPU time so far in ms (user and system).
// "stall" prints the longest the main thread was held up since the last
// "stall" (the first one starts counting): a 10 ms timer's largest lateness
// less the time the thread waited for a processor meanwhile, in ms.
//
// --flash PERIOD:LENGTH makes a flash and a beep at one instant, for the
// tests of lip sync: the camera (the synthetic one underneath) shows dark
// pictures that turn white for LENGTH ms, and the fake microphone plays a
// 1 kHz beep of LENGTH ms, both every PERIOD ms counted from audiostart
// (when the microphone opens and starts its sound); before that the camera
// stays dark.
#include "AudioDec.h"
#include "BaseTCP.h"
#include "CallState.h"
#include "CallTCP.h"
#include "Costrel.h"
#include "EncoderSession.h"
#include "ListenTCP.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "ParticipantTable.h"
#include "SoundEngine.h"
#include "VideoSink.h"
#include "CAudioIO.h"
#include "audiobackend_fake.h"
#include "mediaclock.h"
#include "PayloadCipher.h"
#include "camera.h"
#include "globals.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCryptographicHash>
#include <QFile>
#include <QMutex>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <string>

namespace {

void out(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Peer texts (names, chat, file names, failure texts) go out escaped, so no
// peer can write a line of its own into what the tests read: a backslash
// becomes two, a newline \n and every other control byte \xHH.
std::string s(const char *t)
{
    std::string out;
    for (const char *p = t ? t : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

// Stands in for the tiles: records what arrives. With counters only (the
// benchmarks) a line carries "-" for the MD5 and no raw pictures are kept,
// so what the recorder costs does not count as the call's.
class PictureRecorder : public VideoSink {
public:
    PictureRecorder(const QString &dir, int tile, int rawEvery, bool countersOnly)
        : m_tile(tile), m_rawEvery(rawEvery), m_countersOnly(countersOnly)
    {
        m_digests.setFileName(QString("%1/pictures-%2.txt").arg(dir).arg(tile));
        m_digests.open(QIODevice::WriteOnly | QIODevice::Truncate);
        m_raw.setFileName(QString("%1/tile-%2.yuv").arg(dir).arg(tile));
        if (tile != 0 && !countersOnly)
            m_raw.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    void pushYuvData(const uint8_t *picture, int w, int h, bool) override
    {
        QMutexLocker lock(&m_mutex);
        // The picture stays the producer's: hashed and written in place.
        const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(picture), w * h * 3 / 2);
        const QByteArray digest =
            m_countersOnly ? QByteArray("-") : QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
        m_digests.write(digest + " " + QByteArray::number(w) + "x" + QByteArray::number(h) + " " +
                        QByteArray::number(timeGetTime()) + " " +
                        QByteArray::number(syntheticCounterOf(picture, w, h)) + "\n");
        m_digests.flush();
        if (m_raw.isOpen() && m_count % m_rawEvery == 0) {
            m_raw.write(bytes);
            m_raw.flush();
        }
        ++m_count;
    }
    int count()
    {
        QMutexLocker lock(&m_mutex);
        return m_count;
    }
    int tile() const { return m_tile; }

private:
    QMutex m_mutex;
    QFile m_digests;
    QFile m_raw;
    int m_tile;
    int m_rawEvery;
    bool m_countersOnly;
    int m_count = 0;
};

// The camera of --flash: the synthetic camera's pacing and sizes, its
// pictures replaced by a dark or a white one.
class FlashCamera : public CameraDevice {
public:
    FlashCamera(std::unique_ptr<CameraDevice> inner, uint32_t periodMs, uint32_t lengthMs,
                const std::atomic<int64_t> &epoch)
        : m_inner(std::move(inner)), m_periodMs(periodMs), m_lengthMs(lengthMs), m_epoch(epoch)
    { }
    bool tryMode(const CameraMode &wanted, CameraMode &delivered) override
    {
        if (wanted.pixel != CameraPixel::I420 || !m_inner->tryMode(wanted, delivered))
            return false;
        m_mode = delivered;
        return true;
    }
    void setFrameRate(float fps) override { m_inner->setFrameRate(fps); }
    float frameRate() const override { return m_inner->frameRate(); }
    bool start() override { return m_inner->start(); }
    long wait(uint8_t *dst, size_t capacity, int timeoutMs) override
    {
        const long n = m_inner->wait(dst, capacity, timeoutMs);
        const size_t luma = size_t(m_mode.width) * size_t(m_mode.height);
        if (n < long(luma * 3 / 2))
            return n;
        const int64_t epoch = m_epoch.load();
        const bool lit = epoch >= 0 && uint32_t(timeGetTime() - uint32_t(epoch)) % m_periodMs < m_lengthMs;
        std::memset(dst, lit ? 235 : 40, luma);
        std::memset(dst + luma, 128, luma / 2);
        return n;
    }
    void wake() override { m_inner->wake(); }
    void stop() override { m_inner->stop(); }
    std::string name() const override { return "Flash Camera"; }

private:
    std::unique_ptr<CameraDevice> m_inner;
    CameraMode m_mode;
    uint32_t m_periodMs, m_lengthMs;
    const std::atomic<int64_t> &m_epoch;
};

class FlashCameraSystem : public CameraSystem {
public:
    FlashCameraSystem(uint32_t periodMs, uint32_t lengthMs) : m_periodMs(periodMs), m_lengthMs(lengthMs) { }
    std::vector<std::string> list() override { return {"Flash Camera"}; }
    std::unique_ptr<CameraDevice> open(const std::string &name) override
    {
        std::unique_ptr<CameraDevice> inner = m_synthetic->open(name);
        return inner ? std::make_unique<FlashCamera>(std::move(inner), m_periodMs, m_lengthMs, epoch) : nullptr;
    }
    // The media clock at audiostart; -1 before.
    std::atomic<int64_t> epoch{-1};

private:
    std::unique_ptr<CameraSystem> m_synthetic = makeSyntheticCameraSystem();
    uint32_t m_periodMs, m_lengthMs;
};

// The microphone's side of --flash: one period, looped, beginning with the beep.
std::vector<int16_t> beepPeriod(uint32_t periodMs, uint32_t lengthMs)
{
    std::vector<int16_t> samples(size_t(periodMs) * 16, 0);
    for (size_t i = 0; i < size_t(lengthMs) * 16 && i < samples.size(); ++i)
        samples[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 16000.0)));
    return samples;
}

class HeadlessEngine : public Costrel {
public:
    using Costrel::Costrel;

    void get_invitation_acception(const char *caller) override { out("EVENT invitation " + s(caller)); }
    void get_sip_invitation_acception(const char *caller) override { out("EVENT sip_invitation " + s(caller)); }
    void event_new_participant(const char *name, int mode, int slot, bool isNew) override
    {
        out("EVENT new_participant " + s(name) + " " + std::to_string(mode) + " " + std::to_string(slot) + " " +
            (isNew ? "1" : "0"));
    }
    void event_new_sip_participant(const char *name, int slot) override
    {
        out("EVENT new_sip_participant " + s(name) + " " + std::to_string(slot));
    }
    void event_call_failed(const char *name, int code, const char *text) override
    {
        out("EVENT call_failed " + s(name) + " " + std::to_string(code) + " " + s(text));
    }
    void event_leave_conference(const char *name, int slot) override
    {
        out("EVENT leave " + s(name) + " " + std::to_string(slot));
    }
    void event_hangup() override { out("EVENT hangup"); }
    // The tile of a member's stream: the window the table assigns, plus one.
    int get_video_window(const char *name, int width, int height, int stream) override
    {
        const int slot = findParticipant(name);
        int w = findVideoWindow(slot, stream);
        if (w < 0)
            w = assignVideoWindow(slot, stream);
        out("EVENT video_window " + s(name) + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
            std::to_string(w + 1));
        return w < 0 ? 0 : w + 1;
    }
    void event_close_video_window(const char *name, int stream) override
    {
        out("EVENT close_video " + s(name) + " " + std::to_string(stream));
    }
    void event_file_start(int slot, const char *fileName, int length) override
    {
        received.clear();
        out("EVENT file_start " + std::to_string(slot) + " " + s(fileName) + " " + std::to_string(length));
    }
    void event_file(int slot, const char *data, int length) override
    {
        received.append(data, length);
        // One line per chunk would fill the pipe of a test that reads another
        // client meanwhile; the first chunk and the totals at the stop suffice.
        if (received.size() == length)
            out("EVENT file " + std::to_string(slot) + " " + std::to_string(length));
    }
    void event_file_stop(int slot) override
    {
        out("EVENT file_stop " + std::to_string(slot) + " " + std::to_string(received.size()) + " " +
            QCryptographicHash::hash(received, QCryptographicHash::Sha256).toHex().toStdString());
    }
    QByteArray received;
    void event_new_datagram(int slot, const char *data, int all) override
    {
        out("EVENT datagram " + std::to_string(slot) + " " + s(data));
    }
    void event_new_chat_message(const char *from, const char *to, const char *text, bool direct) override
    {
        out("EVENT chat " + s(from) + " " + (to ? s(to) : "-") + " " + s(text));
    }
    void event_server_connection(int id) override
    {
        out("EVENT server_connection " + std::to_string(id));
        if (id > 0 && onRegistered)
            onRegistered();
    }
    // Called on the reporting thread after the relay accepted a registration.
    std::function<void()> onRegistered;
    void event_handraise(const char *name, int status) override
    {
        out("EVENT handraise " + s(name) + " " + std::to_string(status));
    }
    void event_AV(int status) override { out("EVENT av " + std::to_string(status)); }
    void event_moderator(const char *name, int status) override { out("EVENT moderator " + s(name)); }
    void event_record(const char *name, int status) override { out("EVENT record " + s(name)); }
    void event_voice_activity(int slot, bool active) override
    {
        out("EVENT voice " + std::to_string(slot) + " " + (active ? "1" : "0") + " t=" + std::to_string(timeGetTime()));
    }
    void event_videofile_ended() override { }
    void event_conn_quality(int slot, int q) override
    {
        out("EVENT quality " + std::to_string(slot) + " " + std::to_string(q));
    }
    void event_notification(const char *text, const char *) override { out("EVENT notification " + s(text)); }
    void event_lock(bool locked) override { out(std::string("EVENT lock ") + (locked ? "1" : "0")); }
    void event_contact_list_update() override { out("EVENT contact_list_update"); }
    void event_database_update() override { out("EVENT database_update"); }
    void event_callto(const char *name) override { out("EVENT callto " + s(name)); }
};

std::vector<uint8_t> chatMessage(const std::string &from, const std::string &text, bool direct)
{
    std::vector<uint8_t> payload;
    appendText(payload, from);
    appendText(payload, text);
    return buildMessage(MsgChatText, nameHash(from), direct ? 1u << 24 : 0, payload);
}

int directLinks()
{
    int n = 0;
    for (int slot = 1; slot < kParticipantSlots; ++slot) {
        uint32_t id = participantId(slot);
        ENetPeer *link = networkState.peerLinks[slot].load();
        if (id && peerConnected(link) && peerUserValue(link) == id)
            ++n;
    }
    return n;
}

// Links to anyone but the relay that are still being set up: once there
// are none, no link can come up that was not asked for again.
int connectingLinks()
{
    int n = 0;
    lockNetwork();
    if (ENetHost *host = networkState.host.load()) {
        for (size_t i = 0; i < host->peerCount; ++i) {
            const ENetPeer &p = host->peers[i];
            if (&p == networkState.serverPeer.load() || &p == networkState.callPeer.load())
                continue;
            if (p.state == ENET_PEER_STATE_CONNECTING || p.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT ||
                p.state == ENET_PEER_STATE_CONNECTION_PENDING || p.state == ENET_PEER_STATE_CONNECTION_SUCCEEDED)
                ++n;
        }
    }
    unlockNetwork();
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    // Engine diagnostics go to standard output; tests read them line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    auto option = [&](const QString &name, const QString &fallback = QString()) {
        int i = args.indexOf(name);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const std::string name = option("--name", "client").toStdString();
    const int basePort = option("--base-port", "5700").toInt();
    const int registerMs = option("--register-ms", "12000").toInt();

    const QString camera = option("--camera");
    if (!camera.isEmpty())
        qputenv("KORVALIN_CAMERA", camera.toUtf8());

    settings = new MySettings(&app);
    settings->setPayloadKey(option("--key").toLatin1());
    settings->bitRate = option("--bitrate", "320").toInt();
    settings->useP2P = option("--p2p", "1").toInt();
    settings->ipPort = basePort;
    QString proxy = option("--proxy");
    settings->setUseIEProxy(false);
    if (!proxy.isEmpty()) {
        settings->setProxyAddr(proxy.section(':', 0, 0));
        settings->setProxyPort(proxy.section(':', 1, 1).toInt());
    } else {
        settings->setProxyAddr(QString());
    }
    settings->setProxyUser(option("--proxy-user"));
    settings->setProxyPasswd(option("--proxy-pass"));
    setRelayHost(option("--relay-host", "127.0.0.1").toStdString());

    const bool fakeAudio = qgetenv("KORVALIN_AUDIO") == "fake";
    if (fakeAudio && !option("--fake-mic").isEmpty() &&
        !static_cast<FakeBackend &>(audioBackend()).loadCaptureWav(option("--fake-mic").toStdString()))
        return 2;
    std::unique_ptr<FlashCameraSystem> flashCamera;
    const QString flash = option("--flash");
    if (!flash.isEmpty()) {
        const uint32_t period = flash.section(':', 0, 0).toUInt(), length = flash.section(':', 1, 1).toUInt();
        if (!fakeAudio || period == 0 || length == 0 || length >= period)
            return 2;
        flashCamera = std::make_unique<FlashCameraSystem>(period, length);
        setCameraSystem(flashCamera.get());
        static_cast<FakeBackend &>(audioBackend()).setCaptureSource(beepPeriod(period, length), true);
    }
    HeadlessEngine engine(name.c_str(), nullptr);

    std::vector<std::unique_ptr<PictureRecorder>> recorders;
    const QString recordDir = option("--record-dir");
    if (!recordDir.isEmpty()) {
        const int every = std::max(1, option("--record-every", "1").toInt());
        const bool countersOnly = args.contains("--record-counters");
        for (int tile = 0; tile < kVideoItemCount; ++tile) {
            recorders.push_back(std::make_unique<PictureRecorder>(recordDir, tile, every, countersOnly));
            registerVideoItem(tile, recorders.back().get());
        }
    }

    // Like the controller, re-register periodically only once the relay has
    // accepted the first registration.
    QTimer registration;
    registration.setInterval(registerMs);
    QObject::connect(&registration, &QTimer::timeout, [&] { engine.network()->registerAtServer(); });
    engine.onRegistered = [&] {
        QMetaObject::invokeMethod(
            &registration,
            [&] {
                if (!registration.isActive())
                    registration.start();
            },
            Qt::QueuedConnection);
    };

    // The main thread's responsiveness, as the user interface's thread
    // would feel it: the largest lateness of a 10 ms tick, less the time the
    // thread waited for a processor meanwhile (the kernel's count in
    // /proc/thread-self/schedstat), which is the machine's load and not
    // something that held the thread.
    QFile schedstat("/proc/thread-self/schedstat");
    schedstat.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    auto runQueueWaitMs = [&schedstat]() -> double {
        if (!schedstat.isOpen() || !schedstat.seek(0))
            return 0;
        return schedstat.readAll().split(' ').value(1).toDouble() / 1e6;
    };
    QElapsedTimer sinceTick;
    double waitedBefore = runQueueWaitMs();
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double waited = runQueueWaitMs();
        const qint64 late = sinceTick.restart() - 10 - qint64(waited - waitedBefore);
        waitedBefore = waited;
        longestStall = std::max(longestStall, late);
    });

    engine.start(uint16_t(basePort));
    out("STARTED " + name + " udp=" + std::to_string(engine.network()->udpPort()) +
        " lan=" + engine.network()->lanAddress());

    CallTCP *call = nullptr;
    ENetPeer *directPeer = nullptr;
    QSocketNotifier input(0, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            QString line = QString::fromStdString(pending.substr(0, nl)).trimmed();
            pending.erase(0, nl + 1);
            QString verb = line.section(' ', 0, 0);
            QString rest = line.section(' ', 1);
            std::string arg = rest.toStdString();
            if (verb == "quit") {
                app.quit();
            } else if (verb == "lookup") {
                UserLookupResult r;
                bool answered = engine.network()->lookupUser(arg, 5000, r);
                if (!answered)
                    out("LOOKUP timeout " + arg);
                else if (!r.found)
                    out("LOOKUP missing " + arg + " " + std::to_string(r.reason));
                else
                    out("LOOKUP found " + arg + " " + r.addressA + ":" + std::to_string(r.portA) + " " + r.addressB +
                        ":" + std::to_string(r.portB));
            } else if (verb == "add") {
                engine.onParticipantJoined(arg.c_str(), 2);
            } else if (verb == "leave") {
                engine.removeParticipantSlot(arg.c_str());
            } else if (verb == "hangup") {
                engine.hangup();
            } else if (verb == "chat" || verb == "chatrelay") {
                std::vector<uint8_t> m = chatMessage(name, arg, false);
                engine.sendToAll(m.data(), m.size(), CHANNEL_CONTROL, false, verb == "chatrelay");
                out("SENT " + arg);
            } else if (verb == "chatto") {
                std::string to = rest.section(' ', 0, 0).toStdString();
                std::vector<uint8_t> m = chatMessage(name, rest.section(' ', 1).toStdString(), true);
                engine.sendToName(m.data(), m.size(), to.c_str(), CHANNEL_CONTROL, false);
                out("SENT " + arg);
            } else if (verb == "audio") {
                // Speex-sized packets to all members on the audio channel.
                int count = rest.toInt();
                for (int i = 0; i < count; ++i) {
                    std::vector<uint8_t> payload(70, uint8_t(i));
                    std::vector<uint8_t> m =
                        buildMessage(MsgAudioSpeex, engine.ownId(), uint32_t(uint16_t(40 * i)) << 16, payload);
                    engine.sendToAll(m.data(), m.size(), CHANNEL_AUDIO, false, false);
                }
                out("SENT audio " + std::to_string(count));
            } else if (verb == "audiocount") {
                int slot = findParticipant(arg);
                AudioDec *d = engine.audioDec(slot);
                out("AUDIOCOUNT " + arg + " " + std::to_string(d ? d->speexPackets() : -1));
            } else if (verb == "register") {
                out("REGISTER " + std::to_string(engine.network()->registerAtServer()));
            } else if (verb == "dropserver") {
                // The relay link forgotten here without a word to the relay,
                // as a link the network broke: the relay still holds it.
                lockNetwork();
                ENetPeer *server = networkState.serverPeer.exchange(nullptr);
                if (server)
                    enet_peer_reset(server);
                unlockNetwork();
                out(std::string("DROPPEDSERVER ") + (server ? "1" : "0"));
            } else if (verb == "droplink") {
                int slot = findParticipant(arg);
                ENetPeer *link = slot >= 1 ? networkState.peerLinks[slot].load() : nullptr;
                if (link)
                    engine.network()->disconnectPeer(link, 2);
                out("DROPPED " + arg + (link ? " 1" : " 0"));
            } else if (verb == "call") {
                std::string addrA, addrB;
                uint16_t portA = 0, portB = 0;
                if (engine.network()->lookupUser(arg.c_str(), addrA, portA, addrB, portB)) {
                    bool same = addrA == engine.network()->publicAddress();
                    std::string addr = same ? addrB : addrA;
                    uint16_t port = same ? portA : (portB ? portB : portA);
                    delete call;
                    call = engine.startCall(addr.c_str(), port, arg.c_str());
                    out("CALLING " + arg);
                }
            } else if (verb == "accept") {
                engine.network()->acceptCall();
            } else if (verb == "reject") {
                engine.network()->rejectCall(rest.toInt());
                out("REJECTED " + arg);
            } else if (verb == "cancel") {
                // The controller's cancel: the callee hears reason 4.
                std::string callee = pendingCallNameText();
                uint8_t msg[kHeaderSize];
                MessageHeader(MsgCallRefused, Costrel::REJECT_CANCELLED, 0).write(msg);
                engine.network()->sendToServer(nameHash(callee), CHANNEL_CONTROL, msg, sizeof msg);
                CallState.store(CALL_IDLE);
                delete call;
                call = nullptr;
                out("CANCELLED " + callee);
            } else if (verb == "kick") {
                out("KICK " + arg + " " + std::to_string(engine.kickParticipant(arg.c_str())));
            } else if (verb == "say") {
                engine.sendChatText(nullptr, arg.c_str());
            } else if (verb == "sayto") {
                std::string to = rest.section(' ', 0, 0).toStdString();
                engine.sendChatText(to.c_str(), rest.section(' ', 1).toStdString().c_str());
            } else if (verb == "saygen") {
                // BYTES of text: ASCII digits, or the given character repeated
                // after an ASCII lead-in so that it straddles the piece cut.
                int bytes = rest.section(' ', 0, 0).toInt();
                std::string ch = rest.section(' ', 1, 1).toStdString();
                std::string text;
                if (ch.empty()) {
                    for (int i = 0; i < bytes; ++i)
                        text.push_back(char('0' + i % 10));
                } else {
                    text.assign(959, 'a');
                    while (int(text.size() + ch.size()) <= bytes)
                        text += ch;
                }
                engine.sendChatText(nullptr, text.c_str());
                out("SAID " + std::to_string(text.size()));
            } else if (verb == "sendfile" || verb == "cancelfile") {
                QByteArray data;
                if (verb == "sendfile") {
                    QFile f(rest);
                    if (f.open(QIODevice::ReadOnly))
                        data = f.readAll();
                } else {
                    data = QByteArray(rest.toInt(), 'x');
                }
                engine.sendFileStart(nullptr, "payload.bin", uint32_t(verb == "sendfile" ? data.size() : 1 << 20));
                for (int off = 0; off < data.size(); off += 1200)
                    engine.sendFileData(nullptr, data.constData() + off, std::min(1200, data.size() - off));
                engine.sendFileStop(nullptr);
                out("FILESENT " + std::to_string(data.size()));
            } else if (verb == "sendfilenamed") {
                // A small file under a name of the given length, to see where the sender cuts it.
                std::string fileName(size_t(rest.section(' ', 0, 0).toInt()), 'n');
                QByteArray data(rest.section(' ', 1, 1).toInt(), 'y');
                engine.sendFileStart(nullptr, fileName.c_str(), uint32_t(data.size()));
                for (int off = 0; off < data.size(); off += 1200)
                    engine.sendFileData(nullptr, data.constData() + off, std::min(1200, data.size() - off));
                engine.sendFileStop(nullptr);
                out("FILESENT " + std::to_string(data.size()));
            } else if (verb == "rawto") {
                std::string to = rest.section(' ', 0, 0).toStdString();
                int channel = rest.section(' ', 1, 1).toInt();
                std::vector<uint8_t> m = fromHex(rest.section(' ', 2, 2).toStdString());
                int r = m.size() >= kHeaderSize
                            ? engine.network()->sendToServer(nameHash(to), channel, m.data(), m.size())
                            : -1;
                out("RAWSENT " + std::to_string(r));
            } else if (verb == "directconnect") {
                ENetHost *host = networkState.host.load();
                ENetAddress address;
                enet_address_set_host_ip(&address, "127.0.0.1");
                address.port = uint16_t(rest.toInt());
                lockNetwork();
                directPeer = host ? enet_host_connect(host, &address, CHANNEL_COUNT, 0) : nullptr;
                unlockNetwork();
                out(std::string("DIRECTCONNECT ") + (directPeer ? "1" : "0"));
            } else if (verb == "directstate") {
                out(std::string("DIRECTSTATE ") + (peerConnected(directPeer) ? "connected" : "down"));
            } else if (verb == "rawdirect") {
                int channel = rest.section(' ', 0, 0).toInt();
                std::vector<uint8_t> m = fromHex(rest.section(' ', 1, 1).toStdString());
                int r = m.size() >= kHeaderSize ? engine.network()->sendDirect(directPeer, channel, m.data(), m.size())
                                                : -1;
                out("RAWDIRECT " + std::to_string(r));
            } else if (verb == "sipcall") {
                delete call;
                call = engine.startSipCall(rest.section(' ', 0, 0).toStdString().c_str(),
                                           rest.section(' ', 1, 1).toStdString().c_str());
                out("SIPCALLING");
            } else if (verb == "memory") {
                // Resident memory in kB, as the kernel counts it.
                QFile f("/proc/self/status");
                long rss = -1;
                if (f.open(QIODevice::ReadOnly))
                    for (const QByteArray &l : f.readAll().split('\n'))
                        if (l.startsWith("VmRSS:"))
                            rss = l.mid(6).trimmed().split(' ').value(0).toLong();
                out("MEMORY " + std::to_string(rss));
            } else if (verb == "members") {
                std::string names;
                int n = 0;
                for (int slot = 1; slot < kParticipantSlots; ++slot)
                    if (participantId(slot)) {
                        ++n;
                        names += " " + participantName(slot);
                    }
                out("MEMBERS " + std::to_string(n) + " state=" + std::to_string(CallState.load()) + names);
            } else if (verb == "status") {
                out("STATUS direct=" + std::to_string(directLinks()) + " connecting=" +
                    std::to_string(connectingLinks()) + " server=" + (engine.network()->serverLinkUp() ? "1" : "0") +
                    " tcp=" + (networkState.tcpFd.load() >= 0 ? "1" : "0") +
                    " public=" + engine.network()->publicAddress() + " lan=" + engine.network()->lanAddress() +
                    " port=" + std::to_string(engine.network()->udpPort()) +
                    " conn=" + std::to_string(engine.network()->connectionId()));
            } else if (verb == "video") {
                engine.enableEncoder(0);
                const int rc = engine.startEncoderSession(rest.section(' ', 0, 0).toInt(),
                                                          rest.section(' ', 1, 1).toInt(), QString(), 0);
                out("VIDEO " + std::to_string(rc));
            } else if (verb == "videostop") {
                engine.disableEncoder(0);
                engine.stopEncoderSession(0);
                out("VIDEOSTOPPED");
            } else if (verb == "videorate") {
                // The camera encoder's target in kbit/s and its pictures a
                // second (-1 -1 without one).
                EncoderSession *e = engine.encoderSession(0);
                out("VIDEORATE " + std::to_string(e ? int(e->videoKbps()) : -1) + " " +
                    std::to_string(e ? int(e->fps()) : -1));
            } else if (verb == "cpu") {
                rusage usage{};
                getrusage(RUSAGE_SELF, &usage);
                const long ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
                out("CPU " + std::to_string(ms));
            } else if (verb == "stall") {
                // The first question starts the ticks: they would count
                // against the process's wake-ups in the benchmarks.
                if (!ticker.isActive()) {
                    waitedBefore = runQueueWaitMs();
                    sinceTick.start();
                    ticker.start();
                }
                out("STALL " + std::to_string(std::max<qint64>(0, longestStall)));
                longestStall = 0;
            } else if (verb == "pictures") {
                std::string line = "PICTURES";
                for (auto &r : recorders)
                    line += " " + std::to_string(r->count());
                out(line);
            } else if (verb == "audiostart") {
                CAudioIO *io = engine.audioIO();
                const QString in = rest.section(' ', 0, 0), outName = rest.section(' ', 1, 1);
                const bool devices = io->setCurrentInDevice(in == "-" ? QString() : in) &&
                                     io->setCurrentOutDevice(outName == "-" ? QString() : outName);
                const uint32_t t = timeGetTime();
                if (flashCamera)
                    flashCamera->epoch.store(t);
                const bool running = devices && io->startAudioIn() && io->startAudioOut();
                engine.enableAudioSend();
                out("AUDIOSTARTED " + std::string(running ? "1" : "0") + " t=" + std::to_string(t));
            } else if (verb == "aec") {
                // The sound engine's echo canceller on (1) or off (0).
                int rc = -1;
                {
                    std::lock_guard<PriorityInheritingMutex> lock(soundEngineMutex);
                    if (soundEngine)
                        rc = soundEngine->setAec(rest.toInt() != 0);
                }
                out("AEC " + std::to_string(rc));
            } else if (verb == "audiostop") {
                engine.disableAudioSend();
                engine.stopAudio();
                out("AUDIOSTOPPED");
            } else if (!verb.isEmpty()) {
                out("UNKNOWN " + verb.toStdString());
            }
        }
    });

    int rc = app.exec();
    registration.stop();
    engine.stopAudio();
    if (fakeAudio && !option("--fake-played").isEmpty()) {
        const std::vector<int16_t> played = static_cast<FakeBackend &>(audioBackend()).played();
        QFile f(option("--fake-played"));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(reinterpret_cast<const char *>(played.data()), qint64(played.size() * 2));
    }
    delete call;
    engine.shutdown();
    for (auto &r : recorders)
        unregisterVideoSink(r.get());
    engine.network()->stop(5000);
    setCameraSystem(nullptr);
    out("BYE");
    return rc;
}
