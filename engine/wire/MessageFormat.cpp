/*
 * Turns messages into bytes and back. A sender grows a payload with the append functions, and
 * buildMessage puts the header before it; a receiver wraps the arrived bytes in a ReceivedMessage
 * and reads texts and numbers by offset, bounded by payloadLength. Numbers pass through readLe32
 * and writeLe32, so the wire order stays the same whatever the host's byte order.
 */
#include "MessageFormat.h"

#include <cstring>

uint32_t readLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Reads 12 bytes without a length check, so the caller must know they are there; ReceivedMessage
// asks valid() first.
MessageHeader MessageHeader::read(const uint8_t *p) { return MessageHeader(p[0], readLe32(p + 4), readLe32(p + 8)); }

void MessageHeader::write(uint8_t *p) const
{
    p[0] = type;
    p[1] = p[2] = p[3] = 0;
    writeLe32(p + 4, word1);
    writeLe32(p + 8, word2);
}

bool senderInWord1(const MessageHeader &header)
{
    switch (header.type) {
    case MsgLock:
    case MsgConnQuality:
    case MsgRecordState:
    case MsgModerator:
    case MsgParticipantLeft:
    case MsgHangup:
    case MsgAudioSpeex:
    case MsgFileVideoData:
    case MsgVideoStopped:
    case MsgHandRaise:
    case MsgCallPeerHello:
    case MsgFileStart:
    case MsgFileData:
    case MsgFileStop:
    case MsgPeerAddress:
    case MsgPeerHello:
    case MsgVideoData:
    case MsgAudioG722:
    case MsgVideoDataA:
    case MsgVideoDataB:
    case MsgContactListUpdate:
    case MsgBandwidthLimit:
    case MsgChatText: return true;
    case MsgAppShareState:
        // Values 2 and 3 announce the sender's own sharing; 0 and 1 name the
        // member a grant is for.
        return header.word2 == 2 || header.word2 == 3;
    default: return false;
    }
}

bool typeCarriesPayload(int type)
{
    switch (type) {
    case 2:
    case 3:
    case 4:
    case 10:
    case 13:
    case 15:
    case 18:
    case 19:
    case 22:
    case 26:
    case 27:
    case 32:
    case 33:
    case 35:
    case 37:
    case 40:
    case 41:
    case 47:
    case 48:
    case 54:
    // The relay sends hole-punch requests with their address texts on the
    // byte stream too, so the reader must count them.
    case 29: return true;
    // Types from 128 up, chat text among them, count as carrying a payload without being listed.
    default: return type >= 128;
    }
}

// The bytes are not copied, so the buffer must outlive this object. Null data counts as length 0,
// which makes the message invalid and leaves the header all zero.
ReceivedMessage::ReceivedMessage(const uint8_t *data, size_t length) : data_(data), length_(data ? length : 0)
{
    if (valid())
        header_ = MessageHeader::read(data_);
}

size_t ReceivedMessage::payloadLength() const
{
    if (!valid())
        return 0;
    size_t arrived = length_ - kHeaderSize;
    // With 112 bytes arrived, 100 follow the header: a declared 40 gives 40, a declared 400 gives
    // 100.
    size_t declared = header_.payloadLength();
    return declared < arrived ? declared : arrived;
}

bool ReceivedMessage::readText(size_t &offset, std::string &out, size_t maxBytes) const
{
    size_t n = payloadLength();
    // This check also keeps n - offset below from wrapping around. On failure neither offset nor
    // out has changed.
    if (offset >= n)
        return false;
    const uint8_t *start = payload() + offset;
    const void *zero = std::memchr(start, 0, n - offset);
    if (!zero)
        return false;
    size_t len = static_cast<const uint8_t *>(zero) - start;
    if (len > maxBytes)
        return false;
    out.assign(reinterpret_cast<const char *>(start), len);
    offset += len + 1;
    return true;
}

// Unlike readText this does not move the offset; the caller adds the 4 itself.
bool ReceivedMessage::readU32(size_t offset, uint32_t &out) const
{
    if (offset + 4 > payloadLength())
        return false;
    out = readLe32(payload() + offset);
    return true;
}

std::vector<uint8_t> buildMessage(uint8_t type, uint32_t word1, uint32_t word2High, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> msg(kHeaderSize + payload.size());
    uint32_t word2 = word2High;
    // With a payload, its size replaces the low 12 bits: port 5000 in the high half and 20 bytes
    // give 0x13880014. Without one, word2 goes out as passed, low bits included. The size must
    // stay below 4096 to fit the field.
    if (!payload.empty())
        word2 = (word2High & ~kPayloadLengthMask) | (uint32_t(payload.size()) & kPayloadLengthMask);
    MessageHeader(type, word1, word2).write(msg.data());
    if (!payload.empty())
        std::memcpy(msg.data() + kHeaderSize, payload.data(), payload.size());
    return msg;
}

void appendText(std::vector<uint8_t> &payload, const std::string &text)
{
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
}

void appendU32(std::vector<uint8_t> &payload, uint32_t v)
{
    uint8_t b[4];
    writeLe32(b, v);
    payload.insert(payload.end(), b, b + 4);
}

bool parseDottedIPv4(const std::string &text, uint32_t &word)
{
    uint8_t bytes[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        // At most three digits are taken, so value cannot overflow. A fourth digit stays unread
        // and fails the test for the dot or for the end of the text.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + unsigned(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 255)
            return false;
        bytes[i] = uint8_t(value);
    }
    if (pos != text.size())
        return false;
    word = readLe32(bytes);
    return true;
}

std::string dottedIPv4(uint32_t word)
{
    uint8_t b[4];
    writeLe32(b, word);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}
