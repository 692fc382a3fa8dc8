// Messages that came over a direct link before its hello matched it to a
// member. The hello travels on the control channel and the member's media
// on others, so the media can overtake a hello that was lost and comes
// again only after a retransmission; they wait here, in order, until the
// link is matched, and are then handed on as the member's. Bounded: a link
// that fills its room drops its oldest message, and links beyond the few
// kept for keep nothing. Network thread only.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

class HeldLinkMessages {
public:
    static constexpr size_t kMessagesPerLink = 64;
    static constexpr size_t kBytesPerLink = 256 * 1024;
    static constexpr size_t kLinks = 8;

    // Keeps the message for the link (taking it); false when dropped
    // because too many links hold messages already.
    bool hold(ENetPeer *link, std::vector<uint8_t> &message);
    // A link that went down, or a new one in its slot: what it held goes.
    void forget(ENetPeer *link) { m_links.erase(link); }
    bool empty() const { return m_links.empty(); }
    // Hands on, in their order, the messages of every link that has been
    // matched to a member since they came (its user value is set), or
    // whose hello came and did not count (settled says so): the dispatcher
    // then refuses what they claim.
    void releaseSettled(const std::function<bool(const ENetPeer *)> &settled,
                        const std::function<void(ENetPeer *, const std::vector<uint8_t> &)> &handOn);

private:
    struct Held {
        std::deque<std::vector<uint8_t>> messages;
        size_t bytes = 0;
    };
    std::map<ENetPeer *, Held> m_links;
};
