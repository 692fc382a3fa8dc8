// The wire form of every engine message: the 12-byte clear header, the
// message types, the channels, the relay envelope and the size limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum MessageType : uint8_t {
    MsgPunchProbe = 1,
    MsgCallInvitation = 2,
    MsgParticipantAnnounce = 3,
    MsgCallTo = 4,
    MsgLock = 5,
    MsgConnQuality = 6,
    MsgRecordState = 7,
    MsgModerator = 8,
    MsgAppShareData = 10,
    MsgRemoteControl = 11,
    MsgCallAccepted = 13,
    MsgCallRefused = 14,
    MsgParticipantLeft = 15,
    MsgServerConnection = 16,
    MsgHangup = 17,
    MsgAudioSpeex = 18,
    MsgFileVideoData = 19,
    MsgVideoStopped = 21,
    MsgDatagram = 22,
    MsgAppShareState = 23,
    MsgHandRaise = 24,
    MsgAvState = 25,
    MsgUserLookup = 27,
    MsgLeaveServer = 28,
    MsgHolePunch = 29,
    MsgCallPeerHello = 31,
    MsgFileStart = 32,
    MsgFileData = 33,
    MsgFileStop = 34,
    MsgPeerAddress = 35,
    MsgPeerHello = 36,
    MsgSipCall = 37,
    MsgSipCallFailed = 38,
    MsgSipConnected = 39,
    MsgVideoData = 40,
    MsgAudioG722 = 41,
    MsgKeyFrameRequest = 42,
    MsgSipAccept = 43,
    MsgSipReject = 44,
    MsgDtmf = 45,
    MsgParticipantRemoved = 46,
    MsgVideoDataA = 47,
    MsgVideoDataB = 48,
    MsgContactListUpdate = 50,
    MsgDatabaseUpdate = 51,
    MsgSipHangup = 52,
    MsgBandwidthLimit = 54,
    MsgChatText = 128,
};

enum MessageChannel : uint8_t {
    CHANNEL_SERVER = 0,
    CHANNEL_AUDIO = 1,
    CHANNEL_VIDEO = 2,
    CHANNEL_BULK = 3,
    CHANNEL_CONTROL = 4,
    CHANNEL_COUNT = 5,
};

constexpr size_t kHeaderSize = 12;
constexpr uint32_t kPayloadLengthMask = 0xFFF;
// L + 4 <= 1988 for a direct link.
constexpr size_t kMaxDirectLength = 1984;
// Longest clear message (header included) that may be relayed to n destinations.
constexpr size_t maxRelayedLength(size_t n) { return n >= 507 ? 0 : 2028 - 4 * n; }
// Longest wire form we ever accept from a peer (relayed limit plus cipher growth).
constexpr size_t kMaxWireMessage = 2048;

struct MessageHeader {
    uint8_t type = 0;
    uint32_t word1 = 0;
    uint32_t word2 = 0;

    MessageHeader() = default;
    MessageHeader(uint8_t t, uint32_t w1, uint32_t w2) : type(t), word1(w1), word2(w2) { }

    uint32_t payloadLength() const { return word2 & kPayloadLengthMask; }
    // Reads the first 12 bytes; the reserved bytes 1-3 are ignored.
    static MessageHeader read(const uint8_t *p);
    // Writes 12 bytes with the reserved bytes zero.
    void write(uint8_t *p) const;
};

uint32_t readLe32(const uint8_t *p);
void writeLe32(uint8_t *p, uint32_t v);

// Types whose word2 bits 0-11 count payload bytes that follow on the byte stream.
bool typeCarriesPayload(int type);

// Types whose word1 is the sender's own participant id. A message of such a
// type counts only when that id is the sender the link or the relay vouches
// for; the other types (announcements, call answers, datagrams, sharing data,
// remote control, AV switches) name no sender and take the vouched one.
bool senderInWord1(const MessageHeader &header);

// The relay puts the participant id of the connection a relayed message came
// from ahead of its header (0 for the relay's own messages); what clients
// send to the relay carries no such stamp.
constexpr size_t kRelayStampSize = 4;

// Size of the wire form of a payload of the given clear length (0 for none).
constexpr size_t wireFormLength(size_t clearLength)
{
    return clearLength == 0 ? 0 : 16 * ((clearLength + 15) / 16) + 1;
}

// A received clear message, header and payload, whose lengths come from what
// arrived, never from the header alone.
class ReceivedMessage {
public:
    ReceivedMessage(const uint8_t *data, size_t length);

    bool valid() const { return length_ >= kHeaderSize; }
    const MessageHeader &header() const { return header_; }
    uint8_t type() const { return header_.type; }
    uint32_t word1() const { return header_.word1; }
    uint32_t word2() const { return header_.word2; }
    const uint8_t *data() const { return data_; }
    size_t length() const { return length_; }
    const uint8_t *payload() const { return data_ + kHeaderSize; }
    // The smaller of the header's length field and the bytes that arrived.
    size_t payloadLength() const;

    // Reads a zero-terminated text that starts at offset and lies wholly within
    // the payload, of at most maxBytes bytes before the zero. On success offset
    // moves past the zero. A missing terminator within the payload fails.
    bool readText(size_t &offset, std::string &out, size_t maxBytes = 1024) const;
    bool readU32(size_t offset, uint32_t &out) const;

private:
    const uint8_t *data_;
    size_t length_;
    MessageHeader header_;
};

// Builds a clear message: header (with the payload length in word2 bits 0-11
// when the caller did not put it there) followed by the payload.
std::vector<uint8_t> buildMessage(uint8_t type, uint32_t word1, uint32_t word2High,
                                  const std::vector<uint8_t> &payload = {});
// Appends a text and its terminating zero.
void appendText(std::vector<uint8_t> &payload, const std::string &text);
void appendU32(std::vector<uint8_t> &payload, uint32_t v);

// Dotted IPv4 text <-> the four address bytes in network order packed into a
// 32-bit word as they lie in memory (first byte lowest). Parsing takes only
// four decimal numbers 0-255 separated by dots.
bool parseDottedIPv4(const std::string &text, uint32_t &networkOrderWord);
std::string dottedIPv4(uint32_t networkOrderWord);
