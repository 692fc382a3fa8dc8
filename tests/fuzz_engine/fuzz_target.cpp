// Fuzz target for the receive path and the dispatcher: the first byte picks
// how the rest arrives (a stamped clear message from the relay, a clear
// message over a member's direct link, a datagram or a relay packet to
// decrypt, or bytes of the TCP stream).
#include "AppShareReceiver.h"
#include "BaseTCP.h"
#include "CaptureEngine.h"
#include "Costrel.h"
#include "ListenTCP.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "PayloadCipher.h"
#include "RemoteControl.h"
#include "globals.h"
#include "screengrab_fake.h"
#include "windowsystem_fake.h"

#include <cstring>
#include <memory>

namespace {

class QuietEngine : public Costrel {
public:
    QuietEngine() : Costrel("me", nullptr) { }
    void get_invitation_acception(const char *) override { }
    void get_sip_invitation_acception(const char *) override { }
    void event_new_participant(const char *n, int, int, bool) override { touch(n); }
    void event_new_sip_participant(const char *n, int) override { touch(n); }
    void event_call_failed(const char *n, int, const char *t) override { touch(n), touch(t); }
    void event_leave_conference(const char *n, int) override { touch(n); }
    void event_hangup() override { }
    int get_video_window(const char *, int, int, int) override { return 0; }
    void event_close_video_window(const char *n, int) override { touch(n); }
    void event_file_start(int, const char *f, int) override { touch(f); }
    void event_file(int, const char *d, int len) override
    {
        for (int i = 0; i < len; ++i)
            sum += uint8_t(d[i]);
    }
    void event_file_stop(int) override { }
    void event_new_datagram(int, const char *d, int) override { touch(d); }
    void event_new_chat_message(const char *f, const char *to, const char *t, bool) override
    {
        touch(f), touch(to), touch(t);
    }
    void event_handraise(const char *n, int) override { touch(n); }
    void event_AV(int) override { }
    void event_moderator(const char *n, int) override { touch(n); }
    void event_record(const char *n, int) override { touch(n); }
    void event_voice_activity(int, bool) override { }
    void event_videofile_ended() override { }
    void event_conn_quality(int, int) override { }
    void event_notification(const char *t, const char *c) override { touch(t), touch(c); }
    void event_lock(bool) override { }
    void event_contact_list_update() override { }
    void event_database_update() override { }
    void event_callto(const char *n) override { touch(n); }
    // Reads every text to its end, so an unterminated one shows up.
    void touch(const char *t)
    {
        if (t)
            sum += std::strlen(t);
    }
    size_t sum = 0;
};

class FuzzLink : public BaseTCP {
public:
    using BaseTCP::BaseTCP;

protected:
    void requestHolePunch(uint32_t, uint16_t) override { }
};

struct World {
    MySettings config;
    QuietEngine engine;
    FuzzLink link{&engine, "me", 5700};
    ENetPeer peer;
    World()
    {
        // Remote-control events replay into an in-memory desktop.
        setenv("KORVALIN_SCREEN", "fake", 1);
        fakeWsReset();
        fakeScreenReset(1280, 720);
        sharedWindow.xid = fakeWsAddWindow("shared", {100, 100, 740, 580}, 4242);
        initAppShareReceiver();
        config.useP2P = 3;
        config.bitRate = 320;
        settings = &config;
        setPayloadKeyOverride("fuzz-key-0123456789abcdefghijklm");
        std::memset(&peer, 0, sizeof peer);
        peer.state = ENET_PEER_STATE_CONNECTED;
        peer.address.host = 0x0100007F;
        peer.address.port = 7000;
        engine.useLinks(&link);
        resetParticipants("me");
        link.setPublicAddress("127.0.0.1");
        link.setLanAddress("127.0.0.1");
    }
    void ensureMembers()
    {
        for (const char *n : {"bob", "erin"})
            if (findParticipant(n) < 0)
                engine.onParticipantJoined(n, 2);
    }
    // Whether this machine shares a window that bob may steer.
    void setSharing(bool on)
    {
        if (on == sharing)
            return;
        sharing = on;
        if (on) {
            addSharedWindow(sharedWindow);
            setRemoteControlGrant(nameHash("bob"), true);
        } else {
            removeSharedWindow(sharedWindow, false);
            clearRemoteControlGrants();
        }
    }
    WsWindow sharedWindow;
    bool sharing = false;
};

World &world()
{
    static World w;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    World &w = world();
    w.ensureMembers();
    const uint8_t mode = data[0] % 5;
    w.setSharing((data[0] / 5) % 2 == 1);
    const uint8_t *body = data + 1;
    const size_t n = size - 1;
    // The dispatcher only ever sees what fits a datagram.
    if (n > kMaxWireMessage * 4)
        return 0;
    // Copies so that reads past the end hit the sanitizer's red zone.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    if (n)
        std::memcpy(copy.get(), body, n);
    setPeerUserValue(&w.peer, 0);
    switch (mode) {
    case 0: {
        // A clear message from the relay, after the relay's 4-byte stamp.
        if (n < kRelayStampSize)
            break;
        std::unique_ptr<uint8_t[]> msg(new uint8_t[n - kRelayStampSize + 1]);
        std::memcpy(msg.get(), copy.get() + kRelayStampSize, n - kRelayStampSize);
        w.link.dispatchMessage(nullptr, readLe32(copy.get()), msg.get(), n - kRelayStampSize);
        break;
    }
    case 1:
        // A clear message over a direct link matched to a member.
        setPeerUserValue(&w.peer, nameHash("bob"));
        w.link.dispatchMessage(&w.peer, 0, copy.get(), n);
        break;
    case 2: {
        std::vector<uint8_t> clear;
        if (decodeReceivedPacket(copy.get(), n, clear))
            w.link.dispatchMessage(&w.peer, 0, clear.data(), clear.size());
        break;
    }
    case 3: {
        uint32_t stamp = 0;
        std::vector<uint8_t> clear;
        if (decodeRelayedPacket(copy.get(), n, stamp, clear))
            w.link.dispatchMessage(nullptr, stamp, clear.data(), clear.size());
        break;
    }
    default:
        consumeStreamFrames(copy.get(), n, [&](uint32_t stamp, const uint8_t *m, size_t len) {
            std::unique_ptr<uint8_t[]> msg(new uint8_t[len]);
            std::memcpy(msg.get(), m, len);
            w.link.dispatchMessage(nullptr, stamp, msg.get(), len);
        });
        break;
    }
    // Links the dispatcher matched point at the fake peer; forget them.
    for (auto &l : networkState.peerLinks)
        l.store(nullptr);
    networkState.callPeer.store(nullptr);
    return 0;
}
