// A small relay server for tests: registers clients, answers user lookups,
// relays envelopes, serves the TCP byte-stream link, asks for hole punching
// and plays scripted SIP replies. A sender is always identified by the
// connection it arrived on: every message the relay delivers starts with the
// 4-byte participant id of the connection it came from (0 for the relay's own
// messages), and a message whose own sender field names anyone else is not
// forwarded.
//
// Usage: korvalin_test_relay --key KEY32 [--udp-port N] [--tcp-port N]
//                            [--no-udp] [--no-tcp] [--ignore-connects N]
//                            [--drop-links N]
// --ignore-connects N drops the first N datagrams that carry a UDP connect
// command, as a lossy network would ("IGNORED connect" for each).
// --drop-links N ends each of the first N UDP links as soon as it is up,
// before its client could register, as a link lost right after its connect
// would end ("DROPPED n" for each).
// Prints "READY udp=U tcp=T" and then one line per event. Reads commands on
// standard input:
//   inject NAME CHANNEL HEX [raw] [from SENDER]
//                             send a clear message (payload encrypted here;
//                             with raw as it is), stamped as the relay's own
//                             or, with from, as relayed from user SENDER
//   sip fail CODE | sip connect | sip call CALLER   script the next SIP reply
//   slow NAME KBPS [BYTES]    queue the video NAME sends (types 19, 40, 47,
//                             48) and forward it at KBPS (1 kbit = 1024 bits,
//                             the whole message counted), like a narrow link
//                             with a buffer of BYTES (default 2 MB); what
//                             does not fit the buffer is dropped
//   slow NAME off             forward the queue at once and stop slowing
//   quit                      disconnect every client and end
#include "LinkTimeouts.h"

#include <enet/enet.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string g_key;

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t nameId(const std::string &s)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// The protocol's MSB-first CRC over 0x04C11DB7, preset, inverted, big-endian,
// written here from its definition so that it checks the client's own.
// One byte through the register a bit at a time:
uint32_t shiftByte(uint32_t crc, uint8_t byte)
{
    crc ^= uint32_t(byte) << 24;
    for (int k = 0; k < 8; ++k)
        crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    return crc;
}

// and the datagram through a table of what that does to the top byte: every
// datagram of a large conference passes here, and a bit at a time it was a
// tenth of the relay's work.
uint32_t ENET_CALLBACK wireChecksum(const ENetBuffer *buffers, size_t count)
{
    static const std::array<uint32_t, 256> topByte = [] {
        std::array<uint32_t, 256> t{};
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = shiftByte(0, uint8_t(i));
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t b = 0; b < count; ++b) {
        const uint8_t *p = static_cast<const uint8_t *>(buffers[b].data);
        for (size_t i = 0; i < buffers[b].dataLength; ++i)
            crc = (crc << 8) ^ topByte[(crc >> 24) ^ p[i]];
    }
    return htonl(~crc);
}

bool cbc(bool enc, const uint8_t *in, size_t n, uint8_t *out)
{
    uint8_t iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const uint8_t *>(g_key.data()), iv,
                                enc ? 1 : 0) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ok = ok && EVP_CipherUpdate(ctx, out, &l1, in, int(n)) == 1 && EVP_CipherFinal_ex(ctx, out + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok && size_t(l1 + l2) == n;
}

std::vector<uint8_t> encryptWire(const uint8_t *clear, size_t n)
{
    size_t blocks = (n + 15) / 16;
    std::vector<uint8_t> padded(blocks * 16, 0);
    std::memcpy(padded.data(), clear, n);
    std::vector<uint8_t> out(blocks * 16 + 1);
    cbc(true, padded.data(), padded.size(), out.data());
    out.back() = uint8_t(blocks * 16 - n);
    return out;
}

// Whether a wire form has the shape of one: whole blocks and a pad count.
bool wellFormedWire(const uint8_t *wire, size_t w) { return w >= 17 && (w - 1) % 16 == 0 && wire[w - 1] <= 15; }

bool decryptWire(const uint8_t *wire, size_t w, std::vector<uint8_t> &clear)
{
    if (!wellFormedWire(wire, w))
        return false;
    clear.resize(w - 1);
    if (!cbc(false, wire, w - 1, clear.data()))
        return false;
    clear.resize(w - 1 - wire[w - 1]);
    return true;
}

bool carriesPayload(int t)
{
    static const int list[] = {2, 3, 4, 10, 13, 15, 18, 19, 22, 26, 27, 29, 32, 33, 35, 37, 40, 41, 47, 48, 54};
    for (int v : list)
        if (v == t)
            return true;
    return t >= 128;
}

struct Conn {
    ENetPeer *peer = nullptr; // UDP link
    int fd = -1; // TCP link
    std::vector<uint8_t> inbuf;
    uint32_t connId = 0;
    std::string name;
    uint32_t id = 0;
    bool registered = false;
    uint32_t publicIp = 0; // network order word as in memory
    uint16_t publicPort = 0;
    uint32_t lanIp = 0;
    uint16_t lanPort = 0;
};

ENetHost *g_host = nullptr;
std::map<uint32_t, std::unique_ptr<Conn>> g_conns; // by connId
uint32_t g_nextConn = 1;
std::string g_sipScript;

// A narrow link behind the relay for one sender's video: its messages wait
// in a bounded queue and leave at a fixed rate, so that the receivers see
// them arrive later and later than they were sent.
struct SlowLink {
    struct Held {
        std::vector<uint32_t> dests;
        std::vector<uint8_t> message; // header and wire form
        int channel = 0;
        bool reliable = false;
    };
    std::deque<Held> queue;
    size_t queuedBytes = 0;
    size_t bound = 2u << 20;
    double kbps = 0;
    double credit = 0; // bytes that may leave now
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    long dropped = 0;
};
std::map<std::string, SlowLink> g_slow; // by sender name

bool isVideo(int type) { return type == 19 || type == 40 || type == 47 || type == 48; }

// The event log goes to standard output without ever blocking: a test that
// does not read the relay's output for a while (during a long transfer, say)
// must not stop the relay from serving its clients. Lines the pipe does not
// take at once wait here and leave whenever the pipe has room again.
// The lines gather and leave once per pass of the service loop (or when
// many wait): a large conference logs a line per forwarded message, and a
// write of its own for each was much of the relay's time.
std::string g_outPending;
size_t g_outWritten = 0; // bytes of g_outPending already written
constexpr size_t kOutBatch = 64 * 1024;

void flushOut()
{
    while (g_outWritten < g_outPending.size()) {
        ssize_t k = ::write(1, g_outPending.data() + g_outWritten, g_outPending.size() - g_outWritten);
        if (k > 0) {
            g_outWritten += size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The reader is gone: nobody will see the rest.
        g_outWritten = g_outPending.size();
    }
    if (g_outWritten == g_outPending.size()) {
        g_outPending.clear();
        g_outWritten = 0;
    } else if (g_outWritten >= kOutBatch) {
        g_outPending.erase(0, g_outWritten);
        g_outWritten = 0;
    }
}

void say(const std::string &line)
{
    g_outPending += line;
    g_outPending += '\n';
    if (g_outPending.size() - g_outWritten >= kOutBatch)
        flushOut();
}

int g_connectsToIgnore = 0;
int g_linksToDrop = 0;

// Drops a datagram that carries a connect command while any are left to
// ignore. The connect is the first command after the protocol header (with
// its sent time when flagged) and the checksum.
int ENET_CALLBACK ignoreFirstConnects(ENetHost *host, ENetEvent *)
{
    const uint8_t *d = host->receivedData;
    const size_t n = host->receivedDataLength;
    if (g_connectsToIgnore <= 0 || n < 2)
        return 0;
    uint16_t peerId = 0;
    std::memcpy(&peerId, d, 2);
    size_t at = (ntohs(peerId) & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
    if (host->checksum)
        at += 4;
    if (n <= at || (d[at] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT)
        return 0;
    --g_connectsToIgnore;
    say("IGNORED connect");
    return 1;
}

// A link the relay has answered but whose client's acknowledgement has not
// come yet gets the client's time-outs too: with ENet's own, the relay gave
// up on it silently after 5 s of lost acknowledgements while the client,
// which had the answer, took the link as up and its registration as sent.
void holdConnectingLinks(ENetHost *host)
{
    for (size_t i = 0; i < host->peerCount; ++i) {
        ENetPeer &p = host->peers[i];
        if (p.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && p.timeoutMinimum != kPeerTimeoutMinimumMs)
            setPeerTimeouts(&p);
    }
}

// Writes out what is still pending, waiting for the reader (at the end).
void drainOut()
{
    for (int i = 0; i < 500 && g_outWritten < g_outPending.size(); ++i) {
        flushOut();
        if (g_outPending.empty())
            break;
        pollfd p{1, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

std::string dotted(uint32_t w)
{
    uint8_t b[4];
    putLe32(b, w);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

Conn *byName(const std::string &name)
{
    for (auto &kv : g_conns)
        if (kv.second->registered && kv.second->name == name)
            return kv.second.get();
    return nullptr;
}

Conn *byId(uint32_t id)
{
    for (auto &kv : g_conns)
        if (kv.second->registered && kv.second->id == id)
            return kv.second.get();
    return nullptr;
}

// Types whose word1 is the sender's own id (for 23 only values 2 and 3).
bool namesSender(const uint8_t *hdr)
{
    static const int list[] = {5, 6, 7, 8, 15, 17, 18, 19, 21, 24, 31, 32, 33, 34, 35, 36, 40, 41, 47, 48, 50, 54};
    const int t = hdr[0];
    if (t == 23) {
        uint32_t w2 = le32(hdr + 8);
        return w2 == 2 || w2 == 3;
    }
    for (int v : list)
        if (v == t)
            return true;
    return t == 128;
}

void writeStream(int fd, const uint8_t *bytes, size_t n)
{
    size_t off = 0;
    while (off < n) {
        ssize_t k = ::send(fd, bytes + off, n - off, MSG_NOSIGNAL);
        if (k <= 0) {
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) {
                usleep(1000);
                continue;
            }
            break;
        }
        off += size_t(k);
    }
}

// Sends the stamp, then header + wire form (already encrypted), to each
// connection. The stamp is the same for all of them, so the UDP links share
// one ENet packet (ENet counts the links that hold it and frees it after the
// last): a message to fifteen members is copied once, not thirty times.
void deliverStamped(Conn *const *to, size_t count, uint32_t stamp, const uint8_t *body, size_t bodyLength, int channel,
                    bool reliable)
{
    ENetPacket *packet = nullptr;
    std::vector<uint8_t> framed; // for the TCP links
    for (size_t i = 0; i < count; ++i) {
        Conn *c = to[i];
        if (c->peer) {
            if (!packet) {
                packet = enet_packet_create(nullptr, 4 + bodyLength, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
                if (!packet)
                    continue;
                putLe32(packet->data, stamp);
                std::memcpy(packet->data + 4, body, bodyLength);
            }
            enet_peer_send(c->peer, uint8_t(channel), packet);
        } else if (c->fd >= 0) {
            if (framed.empty()) {
                framed.resize(4 + bodyLength);
                putLe32(framed.data(), stamp);
                std::memcpy(framed.data() + 4, body, bodyLength);
            }
            writeStream(c->fd, framed.data(), framed.size());
        }
    }
    if (packet && packet->referenceCount == 0)
        enet_packet_destroy(packet);
}

void deliverRaw(Conn *c, uint32_t stamp, const uint8_t *body, size_t bodyLength, int channel, bool reliable)
{
    deliverStamped(&c, 1, stamp, body, bodyLength, channel, reliable);
}

// Sends a clear message, encrypting its payload.
void deliverClear(Conn *c, const std::vector<uint8_t> &clear, int channel, uint32_t stamp = 0)
{
    std::vector<uint8_t> out(clear.begin(), clear.begin() + 12);
    if (clear.size() > 12) {
        std::vector<uint8_t> wire = encryptWire(clear.data() + 12, clear.size() - 12);
        out.insert(out.end(), wire.begin(), wire.end());
    }
    deliverRaw(c, stamp, out.data(), out.size(), channel, true);
}

std::vector<uint8_t> message(uint8_t type, uint32_t w1, uint32_t w2, const std::vector<uint8_t> &payload = {})
{
    std::vector<uint8_t> m(12, 0);
    m[0] = type;
    putLe32(&m[4], w1);
    if (!payload.empty())
        w2 = (w2 & ~0xFFFu) | uint32_t(payload.size());
    putLe32(&m[8], w2);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

void addText(std::vector<uint8_t> &p, const std::string &s)
{
    p.insert(p.end(), s.begin(), s.end());
    p.push_back(0);
}

std::string textAt(const std::vector<uint8_t> &clear, size_t &off)
{
    std::string s;
    while (off < clear.size() && clear[off] != 0)
        s.push_back(char(clear[off++]));
    if (off < clear.size())
        ++off;
    return s;
}

void unregister(Conn *c)
{
    if (c->registered)
        say("UNREGISTERED " + c->name);
    c->registered = false;
}

void serverCommand(Conn *c, const uint8_t *hdr, const std::vector<uint8_t> &clear, int channel)
{
    uint8_t type = hdr[0];
    uint32_t w1 = le32(hdr + 4), w2 = le32(hdr + 8);
    size_t off = 0;
    switch (type) {
    case 16: { // registration
        std::string name = textAt(clear, off);
        if (name.empty())
            return;
        // The registration names the connection id of the client's last
        // reply: a client whose link broke and came back on a new
        // connection before this relay noticed the old one gone claims the
        // old one's id. That is the same client, not a second login, and
        // the stale link goes.
        const uint32_t claimed = off + 4 <= clear.size() ? le32(&clear[off]) : 0xFFFFFFFFu;
        Conn *other = byName(name);
        if (other && other != c && claimed == other->connId) {
            say("RECONNECTED " + name + " " + std::to_string(other->connId) + " " + std::to_string(c->connId));
            unregister(other);
            if (other->peer)
                enet_peer_disconnect_later(other->peer, 0);
            if (other->fd >= 0)
                ::shutdown(other->fd, SHUT_RDWR);
            other = nullptr;
        }
        if (other && other != c) {
            say("REFUSED " + name);
            deliverClear(c, message(16, c->publicIp, uint32_t(-2)), 0);
            return;
        }
        c->name = name;
        c->id = nameId(name);
        c->registered = true;
        c->lanIp = w1;
        c->lanPort = uint16_t(w2 >> 16);
        say("REGISTERED " + name + " " + std::to_string(c->connId) + " lan=" + dotted(c->lanIp) + ":" +
            std::to_string(c->lanPort) + " participants=" + std::to_string((w2 >> 15) & 1));
        deliverClear(c, message(16, c->publicIp, c->connId), 0);
        break;
    }
    case 27: { // user lookup
        std::string name = textAt(clear, off);
        Conn *t = byName(name);
        say("LOOKUP " + c->name + " " + name + (t ? " found" : " missing"));
        if (!t) {
            deliverClear(c, message(27, 1, 0), 0);
            return;
        }
        std::vector<uint8_t> p;
        addText(p, dotted(t->publicIp));
        addText(p, dotted(t->lanIp));
        deliverClear(c, message(27, uint32_t(t->publicPort) | uint32_t(t->lanPort) << 16, 1, p), 0);
        // Ask the looked-up client to open its NAT towards the asker.
        std::vector<uint8_t> hp;
        addText(hp, dotted(c->publicIp));
        addText(hp, dotted(c->lanIp));
        deliverClear(t, message(29, uint32_t(c->publicPort), 0, hp), 0);
        break;
    }
    case 28: unregister(c); break;
    case 37: {
        std::string target = textAt(clear, off);
        say("SIPCALL " + c->name + " " + target);
        std::istringstream in(g_sipScript);
        std::string verb, arg;
        in >> verb >> arg;
        if (verb == "fail")
            deliverClear(c, message(38, uint32_t(std::atoi(arg.c_str())), 0), 0);
        else if (verb == "connect")
            deliverClear(c, message(39, 0, 0), 0);
        break;
    }
    default: say("COMMAND " + c->name + " " + std::to_string(type) + " " + std::to_string(channel)); break;
    }
}

// Hands a message (header and wire form) to each destination, stamped
// with its sender.
void relayTo(Conn *c, const std::vector<uint32_t> &dests, const uint8_t *hdr, size_t length, int channel, bool reliable)
{
    std::vector<Conn *> to;
    to.reserve(dests.size());
    for (uint32_t d : dests)
        if (Conn *t = byId(d))
            to.push_back(t);
    deliverStamped(to.data(), to.size(), c->id, hdr, length, channel, reliable);
    const std::string tail = " " + std::to_string(hdr[0]) + " " + std::to_string(channel);
    for (Conn *t : to)
        say("RELAYED " + c->name + " " + t->name + tail);
}

// One envelope from a connection: ids..., 0, header, wire.
void handleEnvelope(Conn *c, const uint8_t *data, size_t n, int channel, bool reliable)
{
    std::vector<uint32_t> dests;
    size_t off = 0;
    while (off + 4 <= n) {
        uint32_t id = le32(data + off);
        off += 4;
        if (id == 0)
            break;
        dests.push_back(id);
    }
    if (dests.empty() || off + 12 > n) {
        say("MALFORMED " + c->name);
        return;
    }
    const uint8_t *hdr = data + off;
    const uint8_t *wire = hdr + 12;
    size_t wireLen = n - off - 12;
    // Only server commands, registrations and the messages that name a
    // user are read; what is merely forwarded (the media, mostly) is
    // checked for its shape and left enciphered.
    std::vector<uint8_t> clear;
    const bool readable =
        (dests.size() == 1 && c->registered && dests[0] == c->id) || hdr[0] == 16 || hdr[0] == 2 || hdr[0] == 13;
    if (wireLen > 0 && (readable ? !decryptWire(wire, wireLen, clear) : !wellFormedWire(wire, wireLen))) {
        say("MALFORMED " + c->name);
        return;
    }
    // A server command: the only destination is the sender itself. Before
    // registration the id comes from the registration's own name.
    bool toServer = dests.size() == 1 && ((c->registered && dests[0] == c->id) || (hdr[0] == 16 && wireLen > 0 && [&] {
                                              size_t o = 0;
                                              return nameId(textAt(clear, o)) == dests[0];
                                          }()));
    if (toServer) {
        serverCommand(c, hdr, clear, channel);
        return;
    }
    if (!c->registered) {
        say("UNREGISTERED-SENDER");
        return;
    }
    // An invitation names its caller and an acceptance its callee first.
    size_t nameOff = 0;
    bool namedOther = (hdr[0] == 2 || hdr[0] == 13) && textAt(clear, nameOff) != c->name;
    if ((namesSender(hdr) && le32(hdr + 4) != c->id) || namedOther) {
        say("SPOOFED " + c->name + " " + std::to_string(hdr[0]));
        return;
    }
    auto slow = g_slow.find(c->name);
    if (slow != g_slow.end() && isVideo(hdr[0])) {
        SlowLink &link = slow->second;
        if (link.queuedBytes + (n - off) > link.bound) {
            if (link.dropped++ == 0)
                say("SLOWDROP " + c->name);
            return;
        }
        link.queue.push_back({dests, std::vector<uint8_t>(hdr, data + n), channel, reliable});
        link.queuedBytes += n - off;
        return;
    }
    relayTo(c, dests, hdr, n - off, channel, reliable);
}

// Lets a slowed link forward what its rate allows by now; with `all`,
// everything queued.
void serveSlowLink(const std::string &senderName, SlowLink &link, bool all)
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - link.last).count();
    link.last = now;
    link.credit += link.kbps * 1024 / 8 * seconds;
    Conn *sender = byName(senderName);
    while (!link.queue.empty() && (all || link.credit >= double(link.queue.front().message.size()))) {
        SlowLink::Held &h = link.queue.front();
        link.credit -= double(h.message.size());
        link.queuedBytes -= h.message.size();
        if (sender) // a sender that left takes its queue with it
            relayTo(sender, h.dests, h.message.data(), h.message.size(), h.channel, h.reliable);
        link.queue.pop_front();
    }
    // An idle link saves up no more than one message's worth.
    if (link.queue.empty() && link.credit > 1500)
        link.credit = 1500;
    if (all)
        link.credit = 0;
}

void serveSlowLinks()
{
    for (auto &kv : g_slow)
        serveSlowLink(kv.first, kv.second, false);
}

void closeConn(uint32_t connId)
{
    auto it = g_conns.find(connId);
    if (it == g_conns.end())
        return;
    unregister(it->second.get());
    if (it->second->fd >= 0)
        ::close(it->second->fd);
    g_conns.erase(it);
}

void readTcp(Conn *c)
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t k = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0) {
            c->inbuf.insert(c->inbuf.end(), buf, buf + k);
            continue;
        }
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            say("TCPCLOSED " + c->name);
            closeConn(c->connId);
            return;
        }
        break;
    }
    // Frames: ids until 0, header, wire form by the type's rule.
    for (;;) {
        std::vector<uint8_t> &b = c->inbuf;
        size_t off = 0;
        bool ended = false;
        while (off + 4 <= b.size()) {
            uint32_t id = le32(&b[off]);
            off += 4;
            if (id == 0) {
                ended = true;
                break;
            }
            if (off > 4 * 600) {
                say("MALFORMED " + c->name);
                closeConn(c->connId);
                return;
            }
        }
        if (!ended || off + 12 > b.size())
            return;
        const uint8_t *hdr = &b[off];
        uint32_t len = le32(hdr + 8) & 0xFFF;
        // Towards the relay a registration carries its payload as well (the
        // relay's reply of the same type does not).
        bool payload = carriesPayload(hdr[0]) || hdr[0] == 16;
        size_t wire = (payload && len) ? 16 * ((len + 15) / 16) + 1 : 0;
        size_t total = off + 12 + wire;
        if (b.size() < total)
            return;
        std::vector<uint8_t> frame(b.begin(), b.begin() + long(total));
        b.erase(b.begin(), b.begin() + long(total));
        handleEnvelope(c, frame.data(), frame.size(), 0, true);
        if (g_conns.find(c->connId) == g_conns.end())
            return;
    }
}

std::vector<uint8_t> fromHex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

bool command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit")
        return false;
    if (verb == "inject") {
        std::string name, hex;
        int channel = 0;
        in >> name >> channel >> hex;
        Conn *c = byName(name);
        std::vector<uint8_t> msg = fromHex(hex);
        if (!c || msg.size() < 12) {
            say("INJECT-FAILED " + name);
            return true;
        }
        // Raw bytes after the header go out as they are when "raw" follows;
        // "from" names the user the message claims to be relayed from.
        bool raw = false;
        uint32_t stamp = 0;
        for (std::string word; in >> word;) {
            if (word == "raw") {
                raw = true;
            } else if (word == "from") {
                std::string sender;
                in >> sender;
                stamp = nameId(sender);
            }
        }
        if (raw)
            deliverRaw(c, stamp, msg.data(), msg.size(), channel, true);
        else
            deliverClear(c, msg, channel, stamp);
        say("INJECTED " + name);
    } else if (verb == "sip") {
        std::string rest;
        std::getline(in, rest);
        g_sipScript = rest;
        say("SIPSCRIPT" + rest);
    } else if (verb == "slow") {
        std::string name, rate;
        long bound = 0;
        in >> name >> rate >> bound;
        if (name.empty() || rate.empty()) {
            say("SLOW-FAILED");
            return true;
        }
        auto it = g_slow.find(name);
        if (rate == "off") {
            long dropped = 0;
            if (it != g_slow.end()) {
                serveSlowLink(name, it->second, true);
                dropped = it->second.dropped;
                g_slow.erase(it);
            }
            say("SLOWOFF " + name + " dropped=" + std::to_string(dropped));
            return true;
        }
        const double kbps = std::atof(rate.c_str());
        if (!(kbps > 0)) {
            say("SLOW-FAILED");
            return true;
        }
        SlowLink &link = g_slow[name];
        link.kbps = kbps;
        if (bound > 0)
            link.bound = size_t(bound);
        say("SLOW " + name + " " + rate);
    } else if (verb == "punch") { // punch NAME IP PORT
        std::string name, ip;
        unsigned port = 0;
        in >> name >> ip >> port;
        Conn *c = byName(name);
        if (c) {
            std::vector<uint8_t> p;
            addText(p, ip);
            addText(p, ip);
            deliverClear(c, message(29, port & 0xFFFF, 0, p), 0);
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int udpPort = 0, tcpPort = 0, ignoreConnects = 0;
    bool useUdp = true, useTcp = true;
    const char *envKey = std::getenv("KORVALIN_PAYLOAD_KEY");
    if (envKey)
        g_key = envKey;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--key" && i + 1 < argc)
            g_key = argv[++i];
        else if (a == "--udp-port" && i + 1 < argc)
            udpPort = std::atoi(argv[++i]);
        else if (a == "--tcp-port" && i + 1 < argc)
            tcpPort = std::atoi(argv[++i]);
        else if (a == "--no-udp")
            useUdp = false;
        else if (a == "--no-tcp")
            useTcp = false;
        else if (a == "--ignore-connects" && i + 1 < argc)
            ignoreConnects = std::atoi(argv[++i]);
        else if (a == "--drop-links" && i + 1 < argc)
            g_linksToDrop = std::atoi(argv[++i]);
    }
    if (g_key.size() != 32) {
        std::fprintf(stderr, "relay: the payload key must have 32 characters\n");
        return 2;
    }
    if (enet_initialize() != 0)
        return 2;
    if (useUdp) {
        ENetAddress addr;
        enet_address_set_host_ip(&addr, "127.0.0.1");
        addr.port = uint16_t(udpPort);
        g_host = enet_host_create(&addr, 200, 5, 0, 0);
        if (!g_host) {
            std::fprintf(stderr, "relay: cannot bind UDP port %d\n", udpPort);
            return 3;
        }
        g_host->checksum = wireChecksum;
        g_connectsToIgnore = ignoreConnects;
        if (ignoreConnects > 0)
            g_host->intercept = ignoreFirstConnects;
        udpPort = g_host->address.port;
    }
    int lfd = -1;
    if (useTcp) {
        lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(tcpPort));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(lfd, 16) != 0) {
            std::fprintf(stderr, "relay: cannot listen on TCP port %d\n", tcpPort);
            return 3;
        }
        socklen_t sl = sizeof sa;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &sl);
        tcpPort = ntohs(sa.sin_port);
    }
    // Standard output (and the error output sharing its pipe) never blocks.
    ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
    say("READY udp=" + std::to_string(useUdp ? udpPort : 0) + " tcp=" + std::to_string(useTcp ? tcpPort : 0));

    std::string stdinBuf;
    bool running = true;
    while (running) {
        std::vector<pollfd> fds;
        fds.push_back({0, POLLIN, 0});
        if (lfd >= 0)
            fds.push_back({lfd, POLLIN, 0});
        std::vector<uint32_t> tcpIds;
        for (auto &kv : g_conns)
            if (kv.second->fd >= 0) {
                fds.push_back({kv.second->fd, POLLIN, 0});
                tcpIds.push_back(kv.first);
            }
        if (g_host)
            fds.push_back({g_host->socket, POLLIN, 0});
        flushOut();
        ::poll(fds.data(), fds.size(), g_slow.empty() ? 10 : 2);
        serveSlowLinks();
        flushOut();
        size_t i = 0;
        if (fds[i++].revents) {
            char buf[4096];
            ssize_t k = ::read(0, buf, sizeof buf);
            if (k > 0)
                stdinBuf.append(buf, size_t(k));
            else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                running = false; // (a terminal shares the non-blocking flag with the output)
            size_t nl;
            while ((nl = stdinBuf.find('\n')) != std::string::npos) {
                std::string line = stdinBuf.substr(0, nl);
                stdinBuf.erase(0, nl + 1);
                if (!command(line))
                    running = false;
            }
        }
        if (lfd >= 0 && fds[i++].revents) {
            sockaddr_in sa{};
            socklen_t sl = sizeof sa;
            int fd = ::accept(lfd, reinterpret_cast<sockaddr *>(&sa), &sl);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<Conn>();
                c->fd = fd;
                c->connId = g_nextConn++;
                std::memcpy(&c->publicIp, &sa.sin_addr.s_addr, 4);
                c->publicPort = ntohs(sa.sin_port);
                say("TCPCONNECT " + std::to_string(c->connId));
                g_conns[c->connId] = std::move(c);
            }
        }
        for (uint32_t id : tcpIds) {
            if (fds[i++].revents) {
                auto it = g_conns.find(id);
                if (it != g_conns.end())
                    readTcp(it->second.get());
            }
        }
        if (g_host) {
            ENetEvent ev;
            // Events a service call already read are handed out first, without
            // a service call of their own: one service reads every datagram
            // waiting, and each call walks every command queued to every
            // client (below), which in a large conference is most of the
            // relay's time when done once per event. Each service call may
            // have doubled a retransmission time-out.
            auto service = [&ev] {
                int r = enet_host_check_events(g_host, &ev);
                if (r != 0)
                    return r;
                r = enet_host_service(g_host, &ev, 0);
                holdConnectingLinks(g_host);
                boundRetransmitTimeouts(g_host);
                return r;
            };
            while (service() > 0) {
                if (ev.type == ENET_EVENT_TYPE_CONNECT) {
                    // The client's time-outs: a lossy link stays up as long on
                    // the relay's side as on the client's.
                    setPeerTimeouts(ev.peer);
                    auto c = std::make_unique<Conn>();
                    c->peer = ev.peer;
                    c->connId = g_nextConn++;
                    std::memcpy(&c->publicIp, &ev.peer->address.host, 4);
                    c->publicPort = ev.peer->address.port;
                    ev.peer->data = reinterpret_cast<void *>(uintptr_t(c->connId));
                    say("CONNECT " + std::to_string(c->connId));
                    if (g_linksToDrop > 0) {
                        // Told at once, so the client sees the link go down.
                        --g_linksToDrop;
                        say("DROPPED " + std::to_string(c->connId));
                        enet_peer_disconnect_now(ev.peer, 0);
                        ev.peer->data = nullptr;
                        continue;
                    }
                    g_conns[c->connId] = std::move(c);
                } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
                    uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(ev.peer->data));
                    say("DISCONNECT " + std::to_string(id));
                    closeConn(id);
                    ev.peer->data = nullptr;
                } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(ev.peer->data));
                    auto it = g_conns.find(id);
                    if (it != g_conns.end())
                        handleEnvelope(it->second.get(), ev.packet->data, ev.packet->dataLength, ev.channelID,
                                       (ev.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0);
                    enet_packet_destroy(ev.packet);
                }
            }
        }
    }
    // Orderly end: tell every UDP client at once so they notice quickly.
    if (g_host) {
        for (auto &kv : g_conns)
            if (kv.second->peer)
                enet_peer_disconnect_now(kv.second->peer, 0);
        enet_host_flush(g_host);
        enet_host_destroy(g_host);
    }
    for (auto &kv : g_conns)
        if (kv.second->fd >= 0)
            ::close(kv.second->fd);
    if (lfd >= 0)
        ::close(lfd);
    enet_deinitialize();
    say("BYE");
    drainOut();
    return 0;
}
