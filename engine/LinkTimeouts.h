// When an ENet link counts as dead, and how long a lost reliable command
// waits before it is sent again. Needs nothing but ENet, so the test relay
// keeps its side of every link by the same rules.
#pragma once

#include <enet/enet.h>
#include <enet/time.h>

#include <cstdint>

// ENet ends a link once a reliable command's retransmission time-out has
// grown to kPeerTimeoutLimit times its first one (or to the bound below) and
// no acknowledgement at all came for kPeerTimeoutMinimumMs, or after
// kPeerTimeoutMaximumMs without one. ENet's own 5 s minimum is short for a
// link that loses a quarter of its packets; a conference keeps such a link.
constexpr uint32_t kPeerTimeoutLimit = 128;
constexpr uint32_t kPeerTimeoutMinimumMs = 10000;
constexpr uint32_t kPeerTimeoutMaximumMs = 30000;

// The longest a lost reliable command waits before it is sent again, unless
// twice the link's own first time-out is longer.
constexpr uint32_t kMaxRetransmitMs = 1000;

// Gives a link the time-outs above; network mutex held.
void setPeerTimeouts(ENetPeer *peer);

// ENet doubles a reliable command's retransmission time-out after every
// loss, without a bound, and at each expiry measures the link's silence from
// that command's last sending: one command lost ten times running (at a
// quarter of the packets lost both ways, a few commands in a thousand) waited
// past kPeerTimeoutMinimumMs and ended a link whose other commands were
// acknowledged all along, so a file transfer lost its link and stopped
// short. This keeps every queued or sent reliable command's time-out within
// kMaxRetransmitMs (see above) and counts a command that reached it as one
// that may end the link, so a link ends only after kPeerTimeoutMinimumMs
// without any acknowledgement. Call after every ENet service call on the
// host (network mutex held where the host is shared).
void boundRetransmitTimeouts(ENetHost *host);
