// H.264 RTP payload (RFC 6184) of the video messages: the packetiser cuts
// an Annex-B access unit into payloads (single NAL unit mode, or
// non-interleaved mode with STAP-A and FU-A), the depacketiser rebuilds
// Annex-B access units from received payloads. Only payloads are handled;
// no RTP header is written or read here.
//
// The depacketiser treats every received payload as hostile: aggregation
// and fragment lengths are checked against the payload, an access unit is
// capped at the decoder's largest picture, and fragments whose neighbours
// went missing are dropped and reported through rtpH264AccessUnitDamaged,
// so the receiver can ask for a key frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nal_scan.h"

enum : int {
    RTP_H264_MAX_PAYLOADS = 511,
    RTP_H264_DEFAULT_MAX_PAYLOAD = 1500,
    RTP_H264_HEADER_RESERVE = 12, // bytes of RTP header kept free in maxPayload
    RTP_H264_INITIAL_AU_CAPACITY = 921600,
};

// Largest access unit the depacketiser collects: the raw size of the
// decoder's largest 4:4:4 picture. Anything longer cannot be a picture the
// decoder accepts.
constexpr size_t RTP_H264_MAX_ACCESS_UNIT = size_t(36864) * 768;

struct RtpH264Context {
    NalByteBuffer payloads; // packetiser: payloads back to back
    int payloadSizes[RTP_H264_MAX_PAYLOADS + 1]; // sizes, ended by 0
    int maxPayload = 0;
    int packetizationMode = 0;
    NalByteBuffer accessUnit; // depacketiser
    NalByteBuffer sprop; // parameter sets from SDP text
    NalByteBuffer fmtp; // SDP text built by rtpH264BuildFmtp
    uint32_t key1 = 0;
    uint32_t key2 = 0;
    int don = 0;
    int interleaved = 0;
    int keptPackets = 0;
    int isPacketiser = 0;

    // Depacketiser state that guards against loss and hostile payloads.
    size_t maxAccessUnit = RTP_H264_MAX_ACCESS_UNIT;
    int fragmentOpen = 0; // an FU unit was started and not ended
    size_t fragmentStart = 0; // offset of its start code in accessUnit
    int damaged = 0; // the access unit being collected lost data
    int lastDamaged = 0; // the access unit returned last lost data
    uint8_t fuStart[6] = {}; // start code and rebuilt header of an FU start
};

// maxPayload 0 means 1500. A packetiser with a mode above 1 is refused.
// Null on refusal or without memory.
RtpH264Context *rtpH264Create(int maxPayload, int isPacketiser, int packetizationMode);
// -1 when the main buffer was never allocated (the context is freed anyway).
int rtpH264Destroy(RtpH264Context *ctx);

// 0 with *payloads and *payloadSizes (0-ended) set, or -1 with both null.
int rtpH264Packetize(RtpH264Context *ctx, const uint8_t *accessUnit, size_t length, const uint8_t **payloads,
                     const int **payloadSizes);

// 0, with *accessUnit / *length set when an access unit is complete, null /
// 0 otherwise; -1 on buffer errors (the access unit collected so far is
// dropped and the next one starts clean).
int rtpH264Depacketize(RtpH264Context *ctx, const uint8_t *payload, size_t length, uint32_t key1, uint32_t key2,
                       int marker, const uint8_t **accessUnit, size_t *length_out);
// 1 when the access unit returned last by rtpH264Depacketize missed data
// (a fragment without its start or end, a truncated aggregation, an
// overflow); the caller then asks the sender for a key frame.
int rtpH264AccessUnitDamaged(const RtpH264Context *ctx);

// Priority class 0 (most important) .. 3 of a payload.
int rtpH264NalPriority(const uint8_t *payload, size_t length);

// "profile-level-id=..; packetization-mode=..; sprop-parameter-sets=.."
// for an access unit that starts with an SPS. 0 with *text (NUL-ended,
// owned by the context) set, or -1.
int rtpH264BuildFmtp(RtpH264Context *ctx, const uint8_t *accessUnit, size_t length, const char **text);
// The parameter sets of the first "sprop-parameter-sets=" value in SDP
// text, each behind 00 00 00 01, into the context's sprop buffer. The value
// ends at the first ';', blank or line end. 0 with the outputs set, or -1.
int rtpH264ParseSprop(RtpH264Context *ctx, const char *text, const uint8_t **out, size_t *length);

// Base64 (RFC 4648, standard alphabet, "=" padding) of n bytes into out,
// which must hold 4 * ((n + 2) / 3) + 1 bytes; returns the characters written.
size_t rtpH264Base64Encode(const uint8_t *in, size_t n, char *out);
