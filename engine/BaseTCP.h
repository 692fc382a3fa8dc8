// The client's identity on the network and the senders every thread uses,
// shared by the network thread and the short-lived call threads.
#pragma once

#include "MessageFormat.h"
#include "Thread.h"

#include <QMutex>
#include <QSemaphore>
#include <QWaitCondition>

#include <enet/enet.h>

#include <atomic>
#include <cstdint>
#include <string>

class Costrel;

struct UserLookupResult {
    bool found = false;
    uint32_t reason = 0;
    std::string addressA;
    std::string addressB;
    uint16_t portA = 0;
    uint16_t portB = 0;
};

class BaseTCP : public Thread {
public:
    BaseTCP(Costrel *engine, const char *ownName, uint16_t basePort);
    ~BaseTCP() override;

    // Link level senders: 0 sent, -1 not sent, -2 a disposable video packet
    // refused on the TCP link; a negative ENet result is passed through.
    int sendViaServer(const uint32_t *ids, int count, int channel, const uint8_t *message, size_t length, bool wait);
    int sendToServer(uint32_t id, int channel, const uint8_t *message, size_t length);
    int sendDirect(ENetPeer *peer, int channel, const uint8_t *message, size_t length);
    // Disconnects (with the given data value), flushes and resets a peer.
    void disconnectPeer(ENetPeer *peer, uint32_t data = 2);
    // Disconnects every direct link matched to the member (the one we send
    // on and one the member opened towards us), as disconnectPeer does.
    void disconnectMemberLinks(uint32_t memberId, uint32_t data = 2);

    // Registers at the relay, or restarts the link when it is down.
    int registerAtServer();
    void leaveServer();
    // Asks the relay for a user's addresses and waits at most waitMs for the answer.
    bool lookupUser(const std::string &name, int waitMs, UserLookupResult &result);
    // The controller's lookup: waits 5 s while the GUI thread's events go on;
    // when the user is not found reports a failed call (code 5) and leaves the
    // outputs as they were.
    bool lookupUser(const char *name, std::string &addressA, uint16_t &portA, std::string &addressB, uint16_t &portB);

    // Answers to a received invitation or SIP call, and the SIP server commands.
    void acceptCall();
    void rejectCall(int reason);
    void acceptSipCall();
    void rejectSipCall();
    void hangupSipCall();
    void sendSipKeyFrameRequest();

    // Every received clear message (header and payload) takes effect here.
    // peer is the link it arrived on; null for the TCP byte stream. For a
    // message from the relay, relayStamp is the participant id the relay
    // says it came from (0: the relay's own); on a direct link the sender is
    // the member the link belongs to and relayStamp is not used.
    void dispatchMessage(ENetPeer *peer, uint32_t relayStamp, const uint8_t *message, size_t length);

    std::string ownName() const { return m_ownName; }
    uint32_t ownId() const { return m_ownId; }
    std::string publicAddress() const;
    std::string lanAddress() const;
    void setPublicAddress(const std::string &text);
    void setLanAddress(const std::string &text);
    uint16_t basePort() const { return m_basePort; }
    uint16_t udpPort() const { return m_udpPort.load(); }
    uint32_t connectionId() const { return m_connectionId.load(); }
    // The relay link stands (UDP peer connected or TCP stream open).
    bool serverLinkUp() const;

protected:
    // Whether a link comes from the address and port the member in the slot
    // announced for direct links (what its hello must come from to count).
    static bool fromAnnouncedAddress(const ENetPeer *peer, int slot);
    // Whether the relay has accepted a registration of ours (from then on the
    // periodic registration restarts a link that went down).
    std::atomic<bool> m_registered{false};
    // Brings the relay link down and up again after a failed registration.
    virtual void restartLink() { }
    // Queues hole-punch probes; the network thread sends them.
    virtual void requestHolePunch(uint32_t address, uint16_t port) { }

    // Sends bytes whole on the TCP stream under the network mutex; a failed
    // write closes the stream so the link restarts.
    int writeStream(const uint8_t *bytes, size_t length);
    // Envelope + header + wire form; false when the payload cannot be encrypted.
    static bool buildEnvelope(const uint32_t *ids, int count, const uint8_t *message, size_t length,
                              std::vector<uint8_t> &out);
    static bool buildDirect(const uint8_t *message, size_t length, std::vector<uint8_t> &out);

    Costrel *m_engine;
    std::atomic<uint16_t> m_udpPort{0};
    std::atomic<uint8_t> m_registrationFlags{0};

private:
    // The dispatcher's table: one row a message type, with who may send it,
    // and the handlers the rows name.
    struct Incoming;
    struct Handlers;

    bool lookup(const std::string &name, int waitMs, bool pumpEvents, UserLookupResult &result);
    void handleServerReply(const ReceivedMessage &m);
    void handleLookupReply(const ReceivedMessage &m);
    void handlePeerAddress(ENetPeer *peer, const ReceivedMessage &m, int senderSlot);
    void handlePeerHello(ENetPeer *peer, const ReceivedMessage &m, int senderSlot);
    void handleCallPeerHello(ENetPeer *peer, const ReceivedMessage &m);
    void handleHolePunch(const ReceivedMessage &m);
    void handleAppShareState(const ReceivedMessage &m, int senderSlot);
    void handleAvState(const ReceivedMessage &m);
    void handleBandwidthLimit(ENetPeer *peer, const ReceivedMessage &m);
    void handleChat(const ReceivedMessage &m, uint32_t sender, bool member);
    bool fromServerLink(ENetPeer *peer) const;

    std::string m_ownName;
    uint32_t m_ownId;
    mutable QMutex m_textMutex;
    std::string m_publicAddress;
    std::string m_lanAddress;
    uint16_t m_basePort;
    std::atomic<uint32_t> m_connectionId{0xFFFFFFFFu};

    QSemaphore m_lookupSemaphore{1};
    QMutex m_lookupMutex;
    QWaitCondition m_lookupAnswered;
    uint64_t m_lookupGeneration = 0;
    bool m_lookupPending = false;
    // Replies still owed to lookups that gave up waiting; they come in order
    // and are dropped so that a late one never answers a newer request.
    int m_lookupsTimedOut = 0;
    UserLookupResult m_lookupResult;
};

// ENet packet flags for a message on a channel over a peer: reliable, except
// audio over a link whose round-trip time exceeds 300 ms.
uint32_t packetFlagsFor(int channel, const ENetPeer *peer);
