// The senders over real ENet hosts on loopback: size limits at their
// boundaries, the way each member is reached, reliability, flow control and
// the TCP byte stream.
#include "BaseTCP.h"
#include "Costrel.h"
#include "NetworkState.h"
#include "PayloadCipher.h"
#include "HeldLinkMessages.h"
#include "ListenTCP.h"
#include "netlayer.h"
#include "recording_engine.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Sender and receiver run in this one process, so a single override lets openDirect decrypt what
// the senders sealed. SetUp installs it and TearDown takes it away again.
const char kKey[] = "transport-test-key-0123456789abc";

// A host standing in for the relay or for another client.
struct RemoteHost {
    ENetHost *host = nullptr;
    ENetPeer *peer = nullptr; // its side of the link to us
    RemoteHost()
    {
        ENetAddress a;
        enet_address_set_host_ip(&a, "127.0.0.1");
        // Port 0 lets the system pick a free port, so several of these hosts can exist at once.
        // address() reads the chosen port back from the host.
        a.port = 0;
        host = enet_host_create(&a, 4, CHANNEL_COUNT, 0, 0);
        // ENet drops datagrams whose checksum does not match, so this end needs the same checksum
        // function as our client host.
        host->checksum = enetChecksum;
    }
    ~RemoteHost()
    {
        if (host)
            enet_host_destroy(host);
    }
    ENetAddress address() const
    {
        ENetAddress a;
        enet_address_set_host_ip(&a, "127.0.0.1");
        a.port = host->address.port;
        return a;
    }
    // Packets received within the wait: (channel, reliable, bytes).
    struct Got {
        int channel;
        bool reliable;
        std::vector<uint8_t> bytes;
    };
    // Pumps both ends of the link, since no network thread runs in these tests: first this host,
    // then ours. An idle call lasts the full wait, so an empty result means that nothing arrived
    // in that time.
    std::vector<Got> receive(int waitMs)
    {
        std::vector<Got> out;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < waitMs) {
            ENetEvent ev;
            while (enet_host_service(host, &ev, 5) > 0) {
                // A newly completed connection is remembered here, which is what
                // Transport::connect() waits for.
                if (ev.type == ENET_EVENT_TYPE_CONNECT)
                    peer = ev.peer;
                if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    out.push_back({ev.channelID, (ev.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0,
                                   std::vector<uint8_t>(ev.packet->data, ev.packet->data + ev.packet->dataLength)});
                    // After a receive event the packet belongs to the caller. Its bytes were
                    // copied into the result above, so it can be freed here.
                    enet_packet_destroy(ev.packet);
                }
            }
            // Without servicing our own host, its handshake, acknowledgements and resends would
            // stall while the test waits. Messages that reach our side are thrown away.
            ENetHost *ours = networkState.host.load();
            ENetEvent mine;
            if (ours && serviceHost(ours, &mine, 1) > 0 && mine.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(mine.packet);
        }
        return out;
    }
};

class Transport : public ::testing::Test {
protected:
    static void SetUpTestSuite() { enet_initialize(); }
    // The host is published in networkState before the handshake, because receive() finds our side
    // through it. enet_host_connect only starts the connection; connect() then pumps both hosts
    // until it stands.
    void SetUp() override
    {
        setPayloadKeyOverride(kKey);
        resetParticipants("me");
        ours = createClientHost(0);
        ASSERT_NE(nullptr, ours);
        networkState.host.store(ours);
        ENetAddress a = relay.address();
        serverPeer = enet_host_connect(ours, &a, CHANNEL_COUNT, 0);
        networkState.serverPeer.store(serverPeer);
        ASSERT_TRUE(connect(relay, serverPeer));
        engine.useLinks(&link);
    }
    // networkState is shared by all tests in the process. Its pointers are cleared before the host
    // is destroyed, because that frees the peers they point to, and a later test must not find
    // them.
    void TearDown() override
    {
        networkState.serverPeer.store(nullptr);
        networkState.callPeer.store(nullptr);
        for (auto &l : networkState.peerLinks)
            l.store(nullptr);
        networkState.host.store(nullptr);
        networkState.tcpFd.store(-1);
        enet_host_destroy(ours);
        setPayloadKeyOverride(nullptr);
    }
    // Waits up to 200 rounds of about 10 ms, roughly two seconds, until both ends have seen the
    // connection. Messages that arrive meanwhile are discarded, so call it before sending anything
    // that is to be counted.
    bool connect(RemoteHost &remote, ENetPeer *p)
    {
        for (int i = 0; i < 200 && !(peerConnected(p) && remote.peer); ++i)
            remote.receive(10);
        return peerConnected(p);
    }
    // totalLength includes the header, so it must be at least kHeaderSize or the subtraction wraps
    // around. A total of 100 gives a payload of 88 bytes.
    static std::vector<uint8_t> message(uint8_t type, size_t totalLength, uint32_t word1 = 1)
    {
        std::vector<uint8_t> payload(totalLength - kHeaderSize, 0x33);
        return buildMessage(type, word1, 0, payload);
    }
    // Decodes an envelope: the ids and the clear message after them.
    static bool openEnvelope(const std::vector<uint8_t> &b, std::vector<uint32_t> &ids, std::vector<uint8_t> &clear)
    {
        size_t off = 0;
        ids.clear();
        // The ids are little-endian words ended by a zero word, so zero cannot serve as a
        // destination. If the end mark is missing, the loop eats the ids to the end and openDirect
        // fails on the short rest.
        while (off + 4 <= b.size()) {
            uint32_t id = readLe32(&b[off]);
            off += 4;
            if (id == 0)
                break;
            ids.push_back(id);
        }
        return openDirect(std::vector<uint8_t>(b.begin() + long(off), b.end()), clear);
    }
    // The header travels in clear and only the payload is encrypted. The result is the header
    // followed by the decrypted payload, directly comparable with the message that was sent.
    static bool openDirect(const std::vector<uint8_t> &b, std::vector<uint8_t> &clear)
    {
        if (b.size() < kHeaderSize)
            return false;
        clear.assign(b.begin(), b.begin() + kHeaderSize);
        // A message that is a bare header has no payload to decrypt and counts as opened.
        if (b.size() == kHeaderSize)
            return true;
        std::vector<uint8_t> out(b.size());
        size_t n = 0;
        if (!decryptPayload(b.data() + kHeaderSize, b.size() - kHeaderSize, out.data(), &n))
            return false;
        // The decrypted length n can be smaller than the buffer, so only the first n bytes are
        // taken.
        clear.insert(clear.end(), out.begin(), out.begin() + long(n));
        return true;
    }

    RemoteHost relay;
    ENetHost *ours = nullptr;
    ENetPeer *serverPeer = nullptr;
    // The links outlive the engine: its media threads send through them.
    BaseTCP link{&engine, "me", 5700};
    // Declared after link so that it is destroyed first. The link is therefore given the address
    // of an engine that is not yet constructed and must not use it in its constructor.
    RecordingEngine engine;
};

} // namespace

TEST_F(Transport, RelayedSizeLimitsHoldAtTheirBoundary)
{
    // Ids, end mark and clear message may take 2032 bytes together. One destination: 4 + 4 + 2024;
    // three: 12 + 4 + 2016; ten: 40 + 4 + 1988. Each further destination costs four bytes of
    // message.
    const struct {
        int destinations;
        size_t length;
        int result;
    } rows[] = {
        {1, 2024, 0}, {1, 2025, -1}, {3, 2016, 0}, {3, 2017, -1}, {10, 1988, 0}, {10, 1989, -1},
    };
    for (auto r : rows) {
        std::vector<uint32_t> ids;
        for (int i = 0; i < r.destinations; ++i)
            ids.push_back(100 + uint32_t(i));
        std::vector<uint8_t> m = message(MsgFileData, r.length);
        EXPECT_EQ(r.result, link.sendViaServer(ids.data(), int(ids.size()), CHANNEL_BULK, m.data(), m.size(), false))
            << r.destinations << " / " << r.length;
        // A refused row is not received here, but had it been sent after all, the next accepted
        // row would find two packets instead of one.
        if (r.result == 0) {
            auto got = relay.receive(200);
            ASSERT_EQ(1u, got.size());
            std::vector<uint32_t> seen;
            std::vector<uint8_t> clear;
            ASSERT_TRUE(openEnvelope(got[0].bytes, seen, clear));
            EXPECT_EQ(ids, seen);
            EXPECT_EQ(m, clear);
            EXPECT_EQ(CHANNEL_BULK, got[0].channel);
        }
    }
    // A message to the server is bound by the same limit as a relayed one with a single
    // destination.
    std::vector<uint8_t> m = message(MsgFileData, 2024);
    EXPECT_EQ(0, link.sendToServer(link.ownId(), CHANNEL_SERVER, m.data(), m.size()));
    m = message(MsgFileData, 2025);
    EXPECT_EQ(-1, link.sendToServer(link.ownId(), CHANNEL_SERVER, m.data(), m.size()));
}

TEST_F(Transport, EachMemberByItsOwnWay)
{
    RemoteHost direct;
    int alice = addParticipant("alice");
    int bob = addParticipant("bob");
    ENetAddress a = direct.address();
    ENetPeer *toAlice = enet_host_connect(ours, &a, CHANNEL_COUNT, 0);
    ASSERT_TRUE(connect(direct, toAlice));
    // A direct link counts as a member's only while its user value is the hash of that member's
    // name. Storing the peer in peerLinks is not enough, as the end of this test shows.
    setPeerUserValue(toAlice, nameHash("alice"));
    networkState.peerLinks[alice].store(toAlice);
    relay.receive(50);

    std::vector<uint8_t> m = message(MsgChatText, 40);
    engine.sendToAll(m.data(), m.size(), CHANNEL_CONTROL, false, false);
    // This call also services our host, which sends the relay's copy too. That datagram waits in
    // the relay's socket until the next call reads it.
    auto atAlice = direct.receive(200);
    auto atRelay = relay.receive(200);
    ASSERT_EQ(1u, atAlice.size());
    std::vector<uint8_t> clear;
    ASSERT_TRUE(openDirect(atAlice[0].bytes, clear));
    EXPECT_EQ(m, clear);
    ASSERT_EQ(1u, atRelay.size());
    std::vector<uint32_t> ids;
    ASSERT_TRUE(openEnvelope(atRelay[0].bytes, ids, clear));
    // Alice was reached directly, so the envelope must name bob alone; otherwise she would get the
    // message twice.
    EXPECT_EQ(std::vector<uint32_t>{nameHash("bob")}, ids);

    // Forced through the relay: one copy for both.
    engine.sendToAll(m.data(), m.size(), CHANNEL_CONTROL, false, true);
    EXPECT_TRUE(direct.receive(150).empty());
    atRelay = relay.receive(150);
    ASSERT_EQ(1u, atRelay.size());
    ASSERT_TRUE(openEnvelope(atRelay[0].bytes, ids, clear));
    EXPECT_EQ((std::vector<uint32_t>{nameHash("alice"), nameHash("bob")}), ids);

    // A link whose user value is not the member's is not used.
    setPeerUserValue(toAlice, 0);
    // The send still succeeds, because the member is reached through the relay instead.
    EXPECT_EQ(0, engine.sendToParticipant(m.data(), m.size(), alice, CHANNEL_CONTROL, false));
    EXPECT_TRUE(direct.receive(150).empty());
    EXPECT_EQ(1u, relay.receive(150).size());
    // Index 50 belongs to no participant, so there is nobody to address and the send fails.
    EXPECT_EQ(-1, engine.sendToParticipant(m.data(), m.size(), 50, CHANNEL_CONTROL, false));

    // Direct limit: 1984 bytes.
    setPeerUserValue(toAlice, nameHash("alice"));
    std::vector<uint8_t> big = message(MsgFileData, 1984), tooBig = message(MsgFileData, 1985);
    EXPECT_EQ(0, link.sendDirect(toAlice, CHANNEL_BULK, big.data(), big.size()));
    EXPECT_EQ(-1, link.sendDirect(toAlice, CHANNEL_BULK, tooBig.data(), tooBig.size()));
    // Exactly one packet shows both that the 1984-byte message went out and that the longer one
    // did not.
    EXPECT_EQ(1u, direct.receive(200).size());
    (void)bob;
}

TEST_F(Transport, NoMembersNothingSent)
{
    std::vector<uint8_t> m = message(MsgChatText, 30);
    // SetUp leaves no participant but ourselves. Having nobody to send to is a success, not an
    // error.
    EXPECT_EQ(0, engine.sendToAll(m.data(), m.size(), CHANNEL_CONTROL, false, false));
    EXPECT_TRUE(relay.receive(150).empty());
}

TEST(PacketFlags, AudioGoesUnreliableAboveThreeHundredMs)
{
    // No connection is needed: a zeroed peer with a chosen round-trip time is enough to ask for
    // the flags.
    ENetPeer p;
    std::memset(&p, 0, sizeof p);
    // The limit is exclusive: audio at exactly 300 ms is still reliable, and at 301 it is not.
    // Video and control stay reliable at any delay tried here.
    const struct {
        int channel;
        uint32_t rtt;
        uint32_t flags;
    } rows[] = {
        {CHANNEL_AUDIO, 300, ENET_PACKET_FLAG_RELIABLE},
        {CHANNEL_AUDIO, 301, 0},
        {CHANNEL_VIDEO, 301, ENET_PACKET_FLAG_RELIABLE},
        {CHANNEL_CONTROL, 5000, ENET_PACKET_FLAG_RELIABLE},
    };
    for (auto r : rows) {
        p.roundTripTime = r.rtt;
        EXPECT_EQ(r.flags, packetFlagsFor(r.channel, &p)) << r.channel << " " << r.rtt;
    }
}

TEST_F(Transport, CongestedRelayDropsOnlyDisposableVideo)
{
    // The relay stops acknowledging: fill the link's unacknowledged list.
    std::vector<uint8_t> filler = message(MsgFileData, 500);
    uint32_t id = 5;
    // receive() is not called in this test, so the relay acknowledges nothing and the packets pile
    // up.
    for (int i = 0; i < 40; ++i)
        link.sendViaServer(&id, 1, CHANNEL_BULK, filler.data(), filler.size(), false);
    {
        // The peer's list is read under the network lock. It is released before the ASSERT, which
        // would otherwise leave the function with the lock still held on failure.
        lockNetwork();
        size_t unacked = peerReliableUnacknowledged(serverPeer);
        unlockNetwork();
        ASSERT_GT(unacked, 15u);
    }
    std::vector<uint8_t> disposable = message(MsgVideoDataB, 400), ordinary = message(MsgVideoData, 400);
    QElapsedTimer t;
    t.start();
    // The sender waits for the backlog to clear before it gives the frame up, hence the lower
    // bound on the elapsed time.
    EXPECT_EQ(-1, link.sendViaServer(&id, 1, CHANNEL_VIDEO, disposable.data(), disposable.size(), true));
    EXPECT_GE(t.elapsed(), 280);
    // The arguments match those of the dropped send except for the message, so its type is what
    // decides whether it may be discarded.
    EXPECT_EQ(0, link.sendViaServer(&id, 1, CHANNEL_VIDEO, ordinary.data(), ordinary.size(), true));
}

TEST_F(Transport, TcpStreamCarriesWholeEnvelopes)
{
    // With no server peer the senders fall back to the TCP stream. One end of a local socket pair
    // stands in for that connection.
    networkState.serverPeer.store(nullptr);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    networkState.tcpFd.store(sv[0]);
    uint32_t ids[2] = {7, 8};
    std::vector<uint8_t> disposable = message(MsgVideoDataB, 100), chat = message(MsgChatText, 100);
    // Disposable video is not put on the byte stream. The result -2 tells this apart from a failed
    // send, which gives -1.
    EXPECT_EQ(-2, link.sendViaServer(ids, 2, CHANNEL_VIDEO, disposable.data(), disposable.size(), true));
    EXPECT_EQ(-2, link.sendToServer(7, CHANNEL_VIDEO, disposable.data(), disposable.size()));
    EXPECT_EQ(0, link.sendViaServer(ids, 2, CHANNEL_CONTROL, chat.data(), chat.size(), false));
    std::vector<uint8_t> got(4096);
    // The data is in the socket once the send has returned. MSG_DONTWAIT makes the test fail
    // rather than hang if nothing was written.
    ssize_t n = ::recv(sv[1], got.data(), got.size(), MSG_DONTWAIT);
    // Two ids take 8 bytes, the end mark 4 and the clear header 12; the remaining 88 bytes of the
    // message count in their encrypted length. The exact total also shows that the two refused
    // video messages left no bytes in the stream.
    ASSERT_EQ(ssize_t(8 + 4 + 12 + wireFormLength(88)), n);
    got.resize(size_t(n));
    std::vector<uint32_t> seen;
    std::vector<uint8_t> clear;
    ASSERT_TRUE(openEnvelope(got, seen, clear));
    EXPECT_EQ((std::vector<uint32_t>{7, 8}), seen);
    EXPECT_EQ(chat, clear);
    // The far end goes away: the write fails and the stream is closed.
    ::close(sv[1]);
    // Writing to a closed socket raises SIGPIPE by default, so the sender has to suppress it for
    // this call to return at all.
    EXPECT_EQ(-1, link.sendViaServer(ids, 2, CHANNEL_CONTROL, chat.data(), chat.size(), false));
    EXPECT_EQ(-1, networkState.tcpFd.load());
    // The descriptor is now -1, so this failure comes from having no way to send, not from another
    // write.
    EXPECT_EQ(-1, link.sendViaServer(ids, 2, CHANNEL_CONTROL, chat.data(), chat.size(), false));
    ::close(sv[0]);
}

TEST(TransportDown, NoWayNotSent)
{
    // This test does not use the fixture, so it clears both ways to the server itself and does not
    // depend on which test ran before.
    networkState.serverPeer.store(nullptr);
    networkState.tcpFd.store(-1);
    RecordingEngine engine;
    BaseTCP link(&engine, "me", 5700);
    std::vector<uint8_t> m = buildMessage(MsgChatText, 1, 0, {1, 2, 3});
    uint32_t id = 9;
    EXPECT_EQ(-1, link.sendViaServer(&id, 1, CHANNEL_CONTROL, m.data(), m.size(), false));
    EXPECT_EQ(-1, link.sendToServer(id, CHANNEL_SERVER, m.data(), m.size()));
    // A null peer is an accepted argument and is reported as not sent.
    EXPECT_EQ(-1, link.sendDirect(nullptr, CHANNEL_CONTROL, m.data(), m.size()));
}

namespace {

// Replaces name resolution and route lookup with answers the test chooses. An empty resolved list
// means the name is unknown, and a zero local address means there is no route.
class FakeNet : public NetLayer {
public:
    std::vector<uint32_t> resolved;
    uint32_t local = 0;
    std::vector<uint32_t> resolveIPv4(const std::string &) override { return resolved; }
    bool localAddressToward(uint32_t, uint16_t, uint32_t &out) override
    {
        out = local;
        return local != 0;
    }
    // Reports success without sending, so no datagram leaves the machine through this layer.
    bool sendDatagram(int, uint32_t, uint16_t, const void *, size_t) override { return true; }
};

} // namespace

TEST(NetworkThread, UnresolvableRelayMeansNoUdpHost)
{
    // resolved stays empty and local stays zero, so both lookups fail.
    FakeNet net;
    setNetLayer(&net);
    RecordingEngine engine;
    {
        // The inner scope ends the thread object before the fake layer is removed, so it cannot
        // outlive the layer it uses.
        ListenTCP thread(5700, "me", &engine);
        EXPECT_EQ(nullptr, networkState.host.load());
        EXPECT_EQ("<unknown>", thread.lanAddress());
        EXPECT_EQ(0, thread.udpPort());
    }
    setNetLayer(nullptr);
}

TEST(NetworkThread, LanAddressPicksTheUdpPort)
{
    FakeNet net;
    parseDottedIPv4("127.0.0.1", net.local);
    uint32_t relayIp = 0;
    parseDottedIPv4("127.0.0.1", relayIp);
    net.resolved = {relayIp};
    // The address towards the relay is what lanAddress() must report, and the UDP port is derived
    // from it.
    parseDottedIPv4("10.0.0.7", net.local);
    setNetLayer(&net);
    RecordingEngine engine;
    {
        ListenTCP thread(5700, "me", &engine);
        EXPECT_EQ("10.0.0.7", thread.lanAddress());
        // For this address the port lies 28 above the 5700 given to the constructor, so changing
        // either one changes the expected value.
        EXPECT_EQ(5728, thread.udpPort());
    }
    // Checked after the scope has closed: the destroyed object must leave no host behind in
    // networkState.
    EXPECT_EQ(nullptr, networkState.host.load());
    setNetLayer(nullptr);
}

TEST_F(Transport, PunchProbesNeverReachEnet)
{
    // A bare 12-byte probe datagram at our host is dropped before ENet.
    uint8_t probe[12];
    // A header without payload fills the 12 bytes exactly.
    MessageHeader(MsgPunchProbe, 42, 0).write(probe);
    uint32_t lo = 0;
    parseDottedIPv4("127.0.0.1", lo);
    // Sent from the relay's own socket, so the probe carries the source address of a connected
    // peer and cannot be dropped merely for coming from a stranger.
    ASSERT_TRUE(netLayer().sendDatagram(int(relay.host->socket), lo, ours->address.port, probe, sizeof probe));
    ENetEvent ev;
    int events = 0;
    // Services our host for up to 20 rounds of 5 ms, long enough for a loopback datagram to be
    // read.
    for (int i = 0; i < 20; ++i)
        if (serviceHost(ours, &ev, 5) > 0)
            ++events;
    EXPECT_EQ(0, events);
    EXPECT_TRUE(peerConnected(serverPeer));
}

namespace {

// The relay's side of a lossy path: it loses every datagram that carries the
// envelope to one destination, the first `times` times it comes, or with
// `all` every datagram at all.
struct PathLoss {
    // The destination id in the byte order of the envelope, since it is compared with raw datagram
    // bytes.
    uint8_t marked[4] = {};
    int times = 0;
    bool all = false;
};
// Global because ENet's intercept callback is given no user pointer. The test resets it before
// use.
PathLoss pathLoss;

// Returning 1 tells ENet that the datagram has been dealt with, so it is neither parsed nor
// acknowledged, which to the sender looks like loss. Returning 0 lets it through.
int ENET_CALLBACK losePathDatagrams(ENetHost *host, ENetEvent *)
{
    if (pathLoss.all)
        return 1;
    // ENet may pack several commands into one datagram, so the id is searched for anywhere in it.
    // Whatever shares the datagram is lost as well.
    if (pathLoss.times > 0 &&
        memmem(host->receivedData, host->receivedDataLength, pathLoss.marked, sizeof pathLoss.marked)) {
        --pathLoss.times;
        return 1;
    }
    return 0;
}

} // namespace

// ENet waits twice as long after each loss of a reliable packet; without a
// bound one packet lost a dozen times running (as happens now and then on a
// link that loses a quarter of its packets) waited so long that the link
// was declared dead, though everything else was acknowledged meanwhile.
TEST_F(Transport, APacketLostManyTimesRunningArrivesOverTheSameLink)
{
    setPeerTimeouts(serverPeer); // as the network thread sets them
    pathLoss = PathLoss();
    // Acknowledged traffic first, so the link's round-trip time is measured.
    std::vector<uint8_t> m = message(MsgFileData, 300);
    uint32_t other = 7;
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(0, link.sendViaServer(&other, 1, CHANNEL_BULK, m.data(), m.size(), false));
    size_t warm = 0;
    // All 60 must be taken in before the loss begins, or leftovers on the bulk channel would be
    // counted among the four packets expected later.
    for (int i = 0; i < 100 && warm < 60; ++i)
        warm += relay.receive(20).size();
    ASSERT_EQ(60u, warm);

    // The packet to this destination is lost 16 times running; the three
    // after it on its channel arrive only once it did, in order. Control
    // messages meanwhile get through and are acknowledged.
    const uint32_t marked = 0xC0FFEE01u;
    // Written little-endian as on the wire, so the callback looks for the bytes 01 EE FF C0.
    writeLe32(pathLoss.marked, marked);
    pathLoss.times = 16;
    relay.host->intercept = losePathDatagrams;
    ASSERT_EQ(0, link.sendViaServer(&marked, 1, CHANNEL_BULK, m.data(), m.size(), false));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, link.sendViaServer(&other, 1, CHANNEL_BULK, m.data(), m.size(), false));
    std::vector<RemoteHost::Got> got;
    QElapsedTimer t;
    t.start();
    // Stops on success, on a dead link, or after a minute, so a failure ends the test instead of
    // hanging it.
    while (got.size() < 4 && peerConnected(serverPeer) && t.elapsed() < 60000) {
        // One control message per round of about 50 ms keeps acknowledgements coming, so the link
        // as a whole is plainly alive while one packet keeps failing.
        link.sendViaServer(&other, 1, CHANNEL_CONTROL, m.data(), m.size(), false);
        for (auto &g : relay.receive(50))
            if (g.channel == CHANNEL_BULK)
                got.push_back(g);
    }
    // Zero proves that all 16 losses really took place; otherwise the arrival below would show
    // nothing.
    EXPECT_EQ(0, pathLoss.times);
    EXPECT_TRUE(peerConnected(serverPeer)) << "link ended after " << t.elapsed() << " ms";
    ASSERT_EQ(4u, got.size());
    std::vector<uint32_t> ids;
    std::vector<uint8_t> clear;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(openEnvelope(got[i].bytes, ids, clear));
        // Reliable packets of one channel are delivered in the order sent, so the marked one comes
        // first even though it got through last.
        EXPECT_EQ(std::vector<uint32_t>{i == 0 ? marked : other}, ids) << i;
    }

    // A far end that falls silent still ends the link, once nothing at all
    // was acknowledged for the minimum time-out.
    pathLoss.all = true;
    // Leaves a reliable packet outstanding that can now not be acknowledged.
    ASSERT_EQ(0, link.sendViaServer(&other, 1, CHANNEL_BULK, m.data(), m.size(), false));
    t.restart();
    while (peerConnected(serverPeer) && t.elapsed() < kPeerTimeoutMaximumMs + 15000)
        relay.receive(50);
    EXPECT_FALSE(peerConnected(serverPeer));
    // The clock starts after the send and the last acknowledgement may be older still, hence 500
    // ms of slack.
    EXPECT_GE(t.elapsed(), kPeerTimeoutMinimumMs - 500);
    relay.host->intercept = nullptr;
}

// What an unmatched link holds: handed on in order once its hello matched
// it or did not count, never for a link still waiting, and within its
// bounds.
TEST(HeldLinkMessages, HandedOnInOrderOnceMatchedAndBounded)
{
    // These peers are never connected. They serve as identities and as carriers of the user value
    // that marks a link as matched.
    ENetPeer matched{}, stranger{}, gone{};
    HeldLinkMessages held;
    // Builds a message of the given total length whose last byte is the tag, by which the checks
    // below tell messages apart.
    auto msg = [](uint8_t type, size_t length, uint8_t tag) {
        std::vector<uint8_t> m = buildMessage(type, 7, 0, std::vector<uint8_t>(length - kHeaderSize, tag));
        m.back() = tag;
        return m;
    };
    // The three links are filled in turn, so releasing one must pick out its own messages and keep
    // their order. Tags are 0 to 2 for matched, 100 to 102 for stranger and 200 for gone.
    for (uint8_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> a = msg(MsgAudioSpeex, 40, i), b = msg(MsgAudioSpeex, 40, uint8_t(100 + i)),
                             c = msg(MsgAudioSpeex, 40, 200);
        ASSERT_TRUE(held.hold(&matched, a));
        ASSERT_TRUE(held.hold(&stranger, b));
        ASSERT_TRUE(held.hold(&gone, c));
    }
    // This link is never matched or refused, so the final check for emptiness would fail if its
    // messages were still there.
    held.forget(&gone);
    std::vector<std::pair<ENetPeer *, uint8_t>> handed;
    auto handOn = [&](ENetPeer *link, const std::vector<uint8_t> &m) { handed.push_back({link, m.back()}); };
    const ENetPeer *refusedLink = nullptr;
    // Tells the holder which link's hello did not count. With refusedLink null it refuses none of
    // them.
    auto refused = [&](const ENetPeer *link) { return link == refusedLink; };
    held.releaseSettled(refused, handOn);
    EXPECT_TRUE(handed.empty()) << "nothing is matched yet";
    // Any nonzero user value would do here; zero means not yet matched.
    setPeerUserValue(&matched, 7);
    held.releaseSettled(refused, handOn);
    const std::vector<std::pair<ENetPeer *, uint8_t>> inOrder = {{&matched, 0}, {&matched, 1}, {&matched, 2}};
    EXPECT_EQ(inOrder, handed);
    handed.clear();
    held.releaseSettled(refused, handOn);
    EXPECT_TRUE(handed.empty()) << "handed on once";
    EXPECT_FALSE(held.empty()) << "the stranger's link still holds its own";
    // Its hello came and did not count: what it holds goes on, to be refused.
    refusedLink = &stranger;
    held.releaseSettled(refused, handOn);
    const std::vector<std::pair<ENetPeer *, uint8_t>> strangers = {
        {&stranger, 100}, {&stranger, 101}, {&stranger, 102}};
    EXPECT_EQ(strangers, handed);
    EXPECT_TRUE(held.empty());

    // A full link drops its oldest: by count, and by bytes when its
    // messages are long.
    for (size_t length : {size_t(40), kHeaderSize + 4095}) {
        ENetPeer busy{};
        // Five messages more than the count limit. Each hold still succeeds, because room is made
        // by dropping the oldest.
        for (size_t i = 0; i < HeldLinkMessages::kMessagesPerLink + 5; ++i) {
            std::vector<uint8_t> m = msg(MsgAudioSpeex, length, uint8_t(i));
            ASSERT_TRUE(held.hold(&busy, m));
        }
        setPeerUserValue(&busy, 9);
        handed.clear();
        held.releaseSettled(refused, handOn);
        // Whichever bound is tighter applies, and the division counts whole messages only.
        const size_t fit = std::min(HeldLinkMessages::kMessagesPerLink, HeldLinkMessages::kBytesPerLink / length);
        ASSERT_EQ(fit, handed.size()) << length;
        // If the count is the tighter bound, fit equals kMessagesPerLink and the first survivor
        // has tag 5, as 0 to 4 were dropped. A tighter byte bound moves it further on.
        EXPECT_EQ(uint8_t(HeldLinkMessages::kMessagesPerLink + 5 - fit), handed.front().second) << length;
        EXPECT_EQ(uint8_t(HeldLinkMessages::kMessagesPerLink + 4), handed.back().second) << length;
    }

    // Links beyond the few kept for keep nothing.
    std::vector<ENetPeer> many(HeldLinkMessages::kLinks + 1);
    size_t keptLinks = 0;
    for (ENetPeer &p : many) {
        p = ENetPeer{};
        std::vector<uint8_t> m = msg(MsgAudioSpeex, 40, 1);
        // The earlier links were all released, so every slot is free at the start; the one link
        // too many must be turned away with false.
        keptLinks += held.hold(&p, m) ? 1 : 0;
    }
    EXPECT_EQ(HeldLinkMessages::kLinks, keptLinks);
}
