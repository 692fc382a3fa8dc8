#include "LinkTimeouts.h"

#include <algorithm>

void setPeerTimeouts(ENetPeer *peer)
{
    if (peer)
        enet_peer_timeout(peer, kPeerTimeoutLimit, kPeerTimeoutMinimumMs, kPeerTimeoutMaximumMs);
}

namespace {

// Bounds the time-outs of the reliable commands in one of a peer's lists;
// for the list of sent commands also finds when the first of them is due.
void boundList(ENetList &list, uint32_t bound, bool sent, bool &anyDue, uint32_t &firstDue)
{
    for (ENetListIterator it = enet_list_begin(&list); it != enet_list_end(&list); it = enet_list_next(it)) {
        ENetOutgoingCommand *c = reinterpret_cast<ENetOutgoingCommand *>(it);
        if (!(c->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE))
            continue;
        c->roundTripTimeout = std::min(c->roundTripTimeout, bound);
        c->roundTripTimeoutLimit = std::min(c->roundTripTimeoutLimit, bound);
        if (!sent)
            continue;
        const uint32_t due = c->sentTime + c->roundTripTimeout;
        if (!anyDue || ENET_TIME_LESS(due, firstDue))
            firstDue = due;
        anyDue = true;
    }
}

} // namespace

void boundRetransmitTimeouts(ENetHost *host)
{
    if (!host)
        return;
    for (size_t i = 0; i < host->peerCount; ++i) {
        ENetPeer &p = host->peers[i];
        if (p.state == ENET_PEER_STATE_DISCONNECTED || p.state == ENET_PEER_STATE_ZOMBIE)
            continue;
        const uint32_t bound = std::max(kMaxRetransmitMs, 2 * (p.roundTripTime + 4 * p.roundTripTimeVariance));
        bool anyDue = false;
        uint32_t firstDue = 0;
        boundList(p.sentReliableCommands, bound, true, anyDue, firstDue);
        boundList(p.outgoingCommands, bound, false, anyDue, firstDue);
        // ENet looks at its sent commands only once the time it noted for the
        // first of them has come; a shortened time-out must not wait for that.
        if (anyDue && ENET_TIME_LESS(firstDue, p.nextTimeout))
            p.nextTimeout = firstDue;
    }
}
