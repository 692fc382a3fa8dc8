#include "Costrel.h"

#include "AppShareReceiver.h"
#include "AudioDec.h"
#include "DecoderSession.h"
#include "EncoderSession.h"
#include "ListenTCP.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "globals.h"

#include <QMutexLocker>

#include <cstdio>
#include <cstring>
#include <mutex>

std::atomic<float> totalBitRate{512.0f};

namespace {

struct LadderRow {
    float above;
    int quality;
    float fps;
    double audio;
    double overhead;
};

// Total rate -> speex quality, frame rate and the audio and overhead shares.
const LadderRow kLadder[] = {
    {320, 10, 30, 42, 28}, {256, 9, 15, 34.4, 28}, {196, 8, 15, 28, 28}, {160, 7, 15, 24, 28},
    {128, 6, 10, 20.8, 28}, {96, 5, 10, 16.8, 28}, {80, 4, 10, 12.8, 28}, {64, 3, 5, 10, 28},
    {48, 2, 5, 8, 29},
};
const LadderRow kLowest = {0, 1, 5, 6, 30};

const LadderRow &ladderRow(float x)
{
    for (const LadderRow &r : kLadder)
        if (x > r.above)
            return r;
    return kLowest;
}

} // namespace

Costrel::Costrel(const char *ownName, void *mainWindow) : QObject(nullptr), m_mainWindow(mainWindow)
{
    std::memset(m_ownName, 0, sizeof m_ownName);
    if (ownName)
        std::strncpy(m_ownName, ownName, sizeof m_ownName - 1);
}

Costrel::~Costrel()
{
    m_links = nullptr;
    delete m_network;
    m_network = nullptr;
    for (int s = 1; s < kParticipantSlots; ++s)
        deleteReceivers(s);
}

void Costrel::start(uint16_t basePort)
{
    static std::once_flag enetStarted;
    std::call_once(enetStarted, [] {
        if (enet_initialize() != 0)
            std::fprintf(stdout, "Costrel::start: the socket layer did not start\n");
    });
    setBitrate(settings ? float(settings->bitRate.load()) : 320.0f, false);
    initAppShareReceiver();
    resetParticipants(m_ownName);
    clearVideoWindows();
    m_network = new ListenTCP(basePort, m_ownName, this);
    m_links = m_network;
    m_network->start(QThread::HighPriority);
    setHookTargetWindow(m_mainWindow);
    m_frameRate = 30.0f;
    m_limit = 0;
    m_limitHolder = 0;
}

void Costrel::shutdown()
{
    for (int stream = 0; stream < 2; ++stream) {
        EncoderSession *s = m_encoder[stream].exchange(nullptr);
        delete s;
    }
    stopHookWindow();
    if (m_links)
        m_links->leaveServer();
}

uint32_t Costrel::ownId() const
{
    return nameHash(m_ownName, std::strlen(m_ownName));
}

bool Costrel::hasParticipants() const
{
    for (int s = 1; s < kParticipantSlots; ++s)
        if (participantId(s) != 0)
            return true;
    return false;
}

int Costrel::sendToAll(const uint8_t *message, size_t length, int channel, bool wait, bool forceRelay)
{
    if (!m_links)
        return 0;
    uint32_t relay[kParticipantSlots];
    int n = 0;
    for (int s = 1; s < kParticipantSlots; ++s) {
        uint32_t id = participantId(s);
        if (id == 0)
            continue;
        ENetPeer *link = networkState.peerLinks[s].load();
        if (!forceRelay && peerConnected(link) && peerUserValue(link) == id)
            m_links->sendDirect(link, channel, message, length);
        else
            relay[n++] = id;
    }
    if (n == 0)
        return 0;
    ENetPeer *call = networkState.callPeer.load();
    if (n == 1 && !forceRelay && peerConnected(call) && peerUserValue(call) == relay[0]) {
        m_links->sendDirect(call, channel, message, length);
        return 0;
    }
    m_links->sendViaServer(relay, n, channel, message, length, wait);
    return 0;
}

int Costrel::sendToParticipant(const uint8_t *message, size_t length, int slot, int channel, bool wait)
{
    uint32_t id = participantId(slot);
    if (slot < 1 || id == 0)
        return -1;
    if (!m_links)
        return 0;
    ENetPeer *link = networkState.peerLinks[slot].load();
    ENetPeer *call = networkState.callPeer.load();
    if (peerConnected(link) && peerUserValue(link) == id)
        m_links->sendDirect(link, channel, message, length);
    else if (peerConnected(call) && peerUserValue(call) == id)
        m_links->sendDirect(call, channel, message, length);
    else
        m_links->sendViaServer(&id, 1, channel, message, length, wait);
    return 0;
}

int Costrel::sendToName(const uint8_t *message, size_t length, const char *name, int channel, bool wait)
{
    if (!m_links || !name)
        return 0;
    uint32_t id = nameHash(name, std::strlen(name));
    m_links->sendViaServer(&id, 1, channel, message, length, wait);
    return 0;
}

int Costrel::sendControlToAll(const MessageHeader &header, int channel, bool wait, bool forceRelay)
{
    uint8_t msg[kHeaderSize];
    header.write(msg);
    return sendToAll(msg, sizeof msg, channel, wait, forceRelay);
}

AudioDec *Costrel::audioDec(int slot) const
{
    return slot >= 1 && slot < kParticipantSlots ? m_audioDec[slot].load() : nullptr;
}

DecoderSession *Costrel::decoderSession(int stream, int slot) const
{
    if (stream < 0 || stream > 1 || slot < 1 || slot >= kParticipantSlots)
        return nullptr;
    return m_decoder[stream][slot].load();
}

EncoderSession *Costrel::encoderSession(int stream) const
{
    return stream == 0 || stream == 1 ? m_encoder[stream].load() : nullptr;
}

void Costrel::setEncoderSession(int stream, EncoderSession *session)
{
    if (stream == 0 || stream == 1)
        delete m_encoder[stream].exchange(session);
}

void Costrel::createReceivers(int slot)
{
    if (slot < 1 || slot >= kParticipantSlots)
        return;
    if (!m_audioDec[slot].load())
        m_audioDec[slot].store(new AudioDec(this, slot));
    for (int stream = 0; stream < 2; ++stream) {
        if (m_decoder[stream][slot].load())
            continue;
        int error = 0;
        DecoderSession *d = new DecoderSession(this, stream, slot, &error);
        if (error) {
            delete d;
            continue;
        }
        m_decoder[stream][slot].store(d);
    }
}

void Costrel::deleteReceivers(int slot)
{
    if (slot < 1 || slot >= kParticipantSlots)
        return;
    delete m_audioDec[slot].exchange(nullptr);
    for (int stream = 0; stream < 2; ++stream)
        delete m_decoder[stream][slot].exchange(nullptr);
}

void Costrel::dropPeerLink(int slot)
{
    if (slot < 1 || slot >= kParticipantSlots)
        return;
    ENetPeer *link = networkState.peerLinks[slot].exchange(nullptr);
    networkState.announced[slot] = AnnouncedAddress();
    networkState.pendingHello[slot].store(nullptr);
    networkState.answeredAnnouncement[slot].store(false);
    if (link && m_links)
        m_links->disconnectPeer(link, 2);
}

void Costrel::onParticipantJoined(const char *name, int mode)
{
    if (!name || !*name || std::strcmp(name, m_ownName) == 0)
        return;
    int slot;
    bool isNew;
    {
        QMutexLocker lock(&m_engineMutex);
        isNew = findParticipant(name) < 0;
        slot = addParticipant(name);
        if (slot < 0)
            return;
        // A join always starts the member's direct link afresh.
        dropPeerLink(slot);
        createReceivers(slot);
    }
    event_new_participant(name, mode, slot, isNew);
    // Both sides tell each other where they can be reached; a link is only
    // matched to a member from an address that member announced.
    announceAddresses(slot);
}

void Costrel::removeParticipantSlot(const char *name)
{
    if (!name)
        return;
    int slot;
    {
        QMutexLocker lock(&m_engineMutex);
        slot = findParticipant(name);
        if (slot < 1)
            return;
        dropPeerLink(slot);
        deleteReceivers(slot);
        removeParticipant(name);
        if (m_limitHolder == nameHash(name, std::strlen(name))) {
            m_limit = 0;
            m_limitHolder = 0;
            setBitrate(settings ? float(settings->bitRate.load()) : 320.0f, false);
        }
    }
    event_leave_conference(name, slot);
}

void Costrel::hangup()
{
    {
        QMutexLocker lock(&m_engineMutex);
        for (int s = 1; s < kParticipantSlots; ++s) {
            dropPeerLink(s);
            deleteReceivers(s);
        }
        ENetPeer *call = networkState.callPeer.exchange(nullptr);
        if (call && m_links)
            m_links->disconnectPeer(call, 1);
        resetParticipants(m_ownName);
        clearVideoWindows();
        m_limit = 0;
        m_limitHolder = 0;
    }
    setBitrate(settings ? float(settings->bitRate.load()) : 320.0f, false);
    event_hangup();
}

void Costrel::onSipParticipantJoined(const char *name)
{
    if (!name || !*name)
        return;
    int slot = addParticipant(name);
    if (slot >= 1)
        event_new_sip_participant(name, slot);
}

void Costrel::onCallInvitation(const ReceivedMessage &message)
{
    size_t off = 0;
    std::string caller;
    if (!message.readText(off, caller, 255) || caller.empty()) {
        std::fprintf(stdout, "Costrel::onCallInvitation: invitation without a caller dropped\n");
        return;
    }
    get_invitation_acception(caller.c_str());
}

void Costrel::onCallAccepted(const ReceivedMessage &) {}

void Costrel::onCallRefused(const ReceivedMessage &) {}

void Costrel::onSipCall(const ReceivedMessage &message)
{
    size_t off = 0;
    std::string caller;
    if (message.readText(off, caller, 255))
        get_sip_invitation_acception(caller.c_str());
}

void Costrel::onSipCallFailed(const ReceivedMessage &message)
{
    event_call_failed(pendingCallName().c_str(), int(message.word1()), "");
}

int Costrel::speexQualityFor(float kbps)
{
    return ladderRow(kbps).quality;
}

void Costrel::setBitrate(float x, bool keep)
{
    const LadderRow &row = ladderRow(x);
    double video = double(x) - row.audio - row.overhead;
    setVideoBitrate(float(video), row.fps, keep);
    totalBitRate.store(x);
}

void Costrel::setVideoBitrate(float video, float fps, bool keep)
{
    if (!keep) {
        m_frameRate = fps;
        m_videoRate = video;
    }
    for (int stream = 0; stream < 2; ++stream)
        if (EncoderSession *s = m_encoder[stream].load())
            s->postMessage(THREAD_MSG_SET_BITRATE, int(video));
}

void Costrel::setMaxBandwidth(int limit, uint32_t value, uint32_t holder)
{
    int configured = settings ? settings->bitRate.load() : 320;
    if (limit > configured)
        return;
    std::fprintf(stdout, "NEW_MAX_BANDWIDTH %dkbps\t%u from %u", limit, value, holder);
    if (m_limit != 0 && limit >= m_limit && holder != m_limitHolder && findParticipantById(m_limitHolder) >= 1) {
        std::fprintf(stdout, " ... ignoring\n");
        return;
    }
    std::fprintf(stdout, "\n");
    m_limit = limit;
    m_limitHolder = holder;
    setBitrate(float(limit), true);
}
