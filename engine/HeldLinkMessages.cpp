/*
 * Queues decoded messages per ENet link in arrival order, then empties a link's whole queue
 * through a callback once its user value is set or the caller's test settles it.
 */
#include "HeldLinkMessages.h"

#include "MessageFormat.h"
#include "NetworkState.h"

#include <cstdio>
#include <utility>

namespace {

int typeOf(const std::vector<uint8_t> &message) { return int(ReceivedMessage(message.data(), message.size()).type()); }

} // namespace

// The message is moved from only on success; on false the caller still has it whole, and
// handleEvent dispatches it at once.
bool HeldLinkMessages::hold(ENetPeer *link, std::vector<uint8_t> &message)
{
    auto it = m_links.find(link);
    if (it == m_links.end()) {
        if (m_links.size() >= kLinks) {
            std::fprintf(stdout, "ListenTCP: message of type %d on an unmatched link dropped\n", typeOf(message));
            return false;
        }
        it = m_links.emplace(link, Held()).first;
    }
    Held &held = it->second;
    // With 250 KiB held, a 10 KiB message evicts from the front until at most 246 KiB remain. The
    // empty check comes first because front() needs an element.
    while (!held.messages.empty() &&
           (held.messages.size() >= kMessagesPerLink || held.bytes + message.size() > kBytesPerLink)) {
        std::fprintf(stdout, "ListenTCP: held message of type %d on an unmatched link dropped\n",
                     typeOf(held.messages.front()));
        held.bytes -= held.messages.front().size();
        held.messages.pop_front();
    }
    held.bytes += message.size();
    held.messages.push_back(std::move(message));
    return true;
}

void HeldLinkMessages::releaseSettled(const std::function<bool(const ENetPeer *)> &settled,
                                      const std::function<void(ENetPeer *, const std::vector<uint8_t> &)> &handOn)
{
    for (auto it = m_links.begin(); it != m_links.end();) {
        if (peerUserValue(it->first) == 0 && !settled(it->first)) {
            ++it;
            continue;
        }
        // The key is copied because the erase below destroys the map node.
        ENetPeer *link = it->first;
        // Out of the table first: handing on may reach back into it.
        std::deque<std::vector<uint8_t>> messages = std::move(it->second.messages);
        it = m_links.erase(it);
        for (const std::vector<uint8_t> &message : messages)
            handOn(link, message);
    }
}
