// The network thread: owns the ENet host, keeps the client registered at the
// relay (over UDP, or over a TCP stream through an HTTP proxy when UDP does
// not get through), receives and decrypts every message and dispatches it.
#pragma once

#include "BaseTCP.h"
#include "HeldLinkMessages.h"

#include <QMutex>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

// Turns a received datagram (header and wire form) into the clear message;
// false, with a log line, for a packet that is too short, too long or whose
// wire form is malformed.
bool decodeReceivedPacket(const uint8_t *data, size_t length, std::vector<uint8_t> &clear);

// Splits a packet from the relay into the relay's stamp (the participant id
// it came from, 0 for the relay's own messages) and the clear message; false,
// with a log line, when it is too short for a stamp and a header or when the
// rest does not decode.
bool decodeRelayedPacket(const uint8_t *data, size_t length, uint32_t &stamp, std::vector<uint8_t> &clear);

// Takes the whole frames at the start of a TCP stream buffer (the relay's
// stamp, a header, and for the types that carry one the wire form of its
// payload), decrypts each and hands the stamp and the clear message on.
// Returns the bytes used; the rest waits for more data.
size_t consumeStreamFrames(const uint8_t *data, size_t length,
                           const std::function<void(uint32_t, const uint8_t *, size_t)> &onMessage);

class ListenTCP : public BaseTCP {
public:
    ListenTCP(uint16_t basePort, const char *ownName, Costrel *engine);
    ~ListenTCP() override;

    // Asks the thread to end and waits at most waitMs; a thread that does not
    // end in time is logged and left alone. True when it ended.
    bool stop(unsigned long waitMs = 5000);
    bool isRunningFlag() const { return m_running.load(); }

    // UDP port of a LAN address for a base port: base + 4 x the last byte.
    static uint16_t udpPortFor(uint16_t basePort, uint32_t lanAddress);

protected:
    void run() override;
    void restartLink() override;
    void requestHolePunch(uint32_t address, uint16_t port) override;

private:
    void runOnce();
    bool connectUdp();
    void serviceLoop();
    void handleEvent(ENetEvent &event);
    void tcpFallback();
    void sendDueProbes();
    uint32_t nextProbeDelay() const;
    bool isRelayAddress(const ENetAddress &a) const;
    ENetPeer *startServerConnection();
    bool holdUntilMatched(ENetPeer *peer, std::vector<uint8_t> &message);

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_restartRequested{false};
    // Set while the thread is still trying to reach the relay: UDP's waits
    // and the TCP connect.
    std::atomic<bool> m_connecting{false};

    struct Probe {
        uint32_t address;
        uint16_t port;
        int remaining;
        uint32_t due; // enet_time_get() value
    };
    QMutex m_probeMutex;
    std::deque<Probe> m_probes;

    HeldLinkMessages m_held;
};
