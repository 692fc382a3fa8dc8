// H.264 RTP payload packetiser and depacketiser.
#include "rtp_h264.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nalu.h"
#include "trov_types.h"

namespace {

// The payload's own unit types (aggregation and fragmentation), beside
// the H.264 ones of nalu.h.
enum : int {
    // Packing below writes only STAP-A and FU-A; the other values matter only when payloads are
    // taken apart. Each is compared with the low five bits of a payload's first byte.
    TYPE_STAP_A = 24,
    TYPE_STAP_B = 25,
    TYPE_MTAP16 = 26,
    TYPE_MTAP24 = 27,
    TYPE_FU_A = 28,
    TYPE_FU_B = 29,
};

// Units are always written out behind this four-byte form, whatever length of start code preceded
// them on input.
const uint8_t kStartCode[4] = {0, 0, 0, 1};

// Units one access unit may hold (the encoder writes at most this many).
constexpr int kMaxUnits = 4000;

// One NAL unit of an Annex-B buffer, without start code and without the
// zero bytes that trail it before the next start code.
struct Unit {
    const uint8_t *data;
    size_t size;
};

// Splits an Annex-B buffer into units; at most `capacity` units. Returns the
// count, or -1 when the buffer does not start with a start code or holds
// more units than fit.
int splitUnits(const uint8_t *au, size_t length, Unit *units, int capacity)
{
    // The units point into `au` and copy nothing, so the buffer must outlive every use of them.
    int count = 0;
    size_t pos = 0;
    while (pos < length) {
        int type = 0, sc = 0, last = 0;
        const size_t n = nalNextUnit(au + pos, length - pos, &type, &sc, &last);
        if (n == 0) {
            // Trailing zero bytes after the last unit are padding, not data.
            size_t k = pos;
            // Reached when no further unit is found. The rest is accepted only if it is all zeros
            // and a unit came before it, so a buffer of nothing but zeros fails instead of
            // counting as empty.
            while (k < length && au[k] == 0)
                ++k;
            if (k == length && count > 0)
                break;
            return -1;
        }
        // `n` spans the start code and the unit, so the start code's length comes off here while
        // `pos` still moves on by the whole of `n`. The trim below stops at one byte, which keeps
        // the header byte even if it is zero.
        size_t size = n - static_cast<size_t>(sc);
        const uint8_t *data = au + pos + sc;
        while (size > 1 && data[size - 1] == 0)
            --size;
        if (count >= capacity)
            return -1;
        units[count++] = Unit{data, size};
        pos += n;
    }
    return count;
}

// Builds payloads back to back in ctx->payloads, with their lengths in ctx->payloadSizes. `failed`
// is sticky: after the first failure appends do nothing, so callers can write a whole payload and
// test the flag once at the end.
struct PayloadWriter {
    RtpH264Context *ctx;
    int count = 0;
    bool failed = false;

    // Begins a payload; the caller appends its bytes.
    void begin()
    {
        // At the limit `count` stays put, which leaves entry `count` free for the 0 that
        // rtpH264Packetize writes behind the last size.
        if (count >= RTP_H264_MAX_PAYLOADS)
            failed = true;
        else
            ctx->payloadSizes[count++] = 0;
    }
    void append(const uint8_t *p, size_t n)
    {
        if (failed || count == 0)
            return;
        if (byteBufAppendBytes(&ctx->payloads, p, n) != 0) {
            failed = true;
            return;
        }
        // The size grows only after the bytes are in the buffer, so the sizes always add up to
        // what was stored.
        ctx->payloadSizes[count - 1] += static_cast<int>(n);
    }
    void appendByte(uint8_t b) { append(&b, 1); }
};

// Writes the big-endian 16-bit length that precedes each unit in a STAP; unpackStap reads it back
// the same way.
void appendSize16(PayloadWriter &w, size_t n)
{
    w.appendByte(static_cast<uint8_t>(n >> 8));
    w.appendByte(static_cast<uint8_t>(n & 0xff));
}

// Sends a unit whole when it fits `limit`, else as FU-A fragments. `limit` must exceed 4 for
// `chunk` to be positive; the minimum payload checked in rtpH264Create gives at least 8.
void packUnitNonInterleaved(PayloadWriter &w, const Unit &u, size_t limit)
{
    if (u.size <= limit) {
        w.begin();
        w.append(u.data, u.size);
        return;
    }
    // FU-A: the unit's header byte travels in the indicator and FU header.
    const uint8_t header = u.data[0];
    // The top three bits of the unit's header stay in the indicator and its type moves to the FU
    // header. Header 0x65 gives indicator 0x7c and FU headers 0x85 for the first fragment, 0x05
    // for middle ones and 0x45 for the last.
    const uint8_t indicator = static_cast<uint8_t>((header & 0xe0) | TYPE_FU_A);
    const size_t chunk = limit - 4;
    const uint8_t *p = u.data + 1;
    // The header byte is left out of the data because unpackFragment rebuilds it from the two FU
    // bytes; sending it as well would duplicate it.
    size_t left = u.size - 1;
    bool first = true;
    // With limit 100 and a unit of 300 bytes, 299 remain after the header and go out as 96, 96, 96
    // and 11. The first fragment is never also the last, since at least `limit` bytes remain at
    // the start, and a full chunk leaves at least 3 bytes, so the last one is never empty.
    while (left > 0 && !w.failed) {
        // The last fragment may carry up to limit - 2 bytes.
        const bool last = left <= limit - 2;
        const size_t n = last ? left : chunk;
        uint8_t fu = static_cast<uint8_t>(header & 0x1f);
        if (first)
            fu |= 0x80;
        if (last)
            fu |= 0x40;
        w.begin();
        w.appendByte(indicator);
        w.appendByte(fu);
        w.append(p, n);
        p += n;
        left -= n;
        first = false;
    }
}

// Adds bytes to the access unit being collected, up to maxAccessUnit in total. `n` is tested first
// so that the subtraction cannot wrap around.
bool appendOrFail(RtpH264Context *ctx, const uint8_t *p, size_t n)
{
    if (n > ctx->maxAccessUnit || ctx->accessUnit.length > ctx->maxAccessUnit - n)
        return false;
    return byteBufAppendBytes(&ctx->accessUnit, p, n) == 0;
}

// A fragmented unit that will not be completed: drop what it added.
void dropOpenFragment(RtpH264Context *ctx)
{
    if (!ctx->fragmentOpen)
        return;
    // Cutting back to fragmentStart also removes the start code and rebuilt header. This works
    // only while the open fragment is the last thing in the buffer, so callers must drop it before
    // they append another unit.
    ctx->accessUnit.length = ctx->fragmentStart;
    ctx->fragmentOpen = 0;
    ctx->damaged = 1;
}

// Appends the units of a STAP behind start codes. Returns false on a
// buffer error; a size that overruns the payload marks the unit damaged
// and ends the parse.
bool unpackStap(RtpH264Context *ctx, const uint8_t *p, size_t n)
{
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 2) {
            ctx->damaged = 1;
            break;
        }
        // Bytes 0x01 0x2c give 300. Units appended before a bad size stay in the access unit; only
        // the rest of this payload is given up.
        const size_t size = (static_cast<size_t>(p[pos]) << 8) | p[pos + 1];
        pos += 2;
        if (size == 0 || size > n - pos) {
            ctx->damaged = 1;
            break;
        }
        // A false return leaves a partial unit behind; rtpH264Depacketize then discards the whole
        // collection.
        if (!appendOrFail(ctx, kStartCode, 4) || !appendOrFail(ctx, p + pos, size))
            return false;
        pos += size;
    }
    return true;
}

// FU-A (hasDon false) or FU-B. Returns false on a buffer error.
bool unpackFragment(RtpH264Context *ctx, const uint8_t *p, size_t n, bool hasDon)
{
    if (n < 2) {
        dropOpenFragment(ctx);
        ctx->damaged = 1;
        return true;
    }
    const uint8_t indicator = p[0];
    const uint8_t fu = p[1];
    const bool start = (fu & 0x80) != 0;
    const bool end = (fu & 0x40) != 0;
    size_t skip = 2;
    if (start) {
        // Only the first FU-B fragment is read as carrying the two-byte DON, so later ones are
        // handled just like FU-A with two bytes skipped.
        if (hasDon) {
            if (n < 4) {
                dropOpenFragment(ctx);
                ctx->damaged = 1;
                return true;
            }
            ctx->don = (p[2] << 8) | p[3];
            skip = 4;
        }
        // A new start while a unit is open: its end went missing.
        dropOpenFragment(ctx);
        // Must follow the drop above, which may shorten the buffer; a position taken earlier would
        // lie beyond the new end.
        ctx->fragmentStart = ctx->accessUnit.length;
        std::memcpy(ctx->fuStart, kStartCode, 4);
        // Reverses the split made when packing: indicator 0x7c and FU header 0x85 give back 0x65.
        ctx->fuStart[4] = static_cast<uint8_t>((indicator & 0xe0) | (fu & 0x1f));
        if (!appendOrFail(ctx, ctx->fuStart, 5))
            return false;
        ctx->fragmentOpen = 1;
    } else if (!ctx->fragmentOpen) {
        // Middle or end of a unit whose start went missing.
        ctx->damaged = 1;
        return true;
    }
    // A fragment with no data after its headers is accepted and can still open or close the unit.
    if (n > skip && !appendOrFail(ctx, p + skip, n - skip))
        return false;
    if (end)
        ctx->fragmentOpen = 0;
    return true;
}

// Starts an empty access unit but keeps the allocated buffer. lastDamaged is left alone, so the
// verdict on the previous unit can still be asked for.
void resetCollection(RtpH264Context *ctx)
{
    ctx->accessUnit.length = 0;
    ctx->keptPackets = 0;
    ctx->fragmentOpen = 0;
    ctx->damaged = 0;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64: the index 0..63 of a character, or -1 for anything outside the alphabet, '='
// included.
int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// Creates a context for one direction. A packetiser takes mode 0 (whole units only) or 1 (with
// STAP-A and FU-A); for a depacketiser the mode argument is ignored and stored as 0. A maxPayload
// of 0 selects the default.
RtpH264Context *rtpH264Create(int maxPayload, int isPacketiser, int packetizationMode)
{
    if (maxPayload < 0 || (isPacketiser && (packetizationMode < 0 || packetizationMode > 1)))
        return nullptr;
    if (maxPayload == 0)
        maxPayload = RTP_H264_DEFAULT_MAX_PAYLOAD;
    // FU-A needs room for its two header bytes and some data.
    if (isPacketiser && maxPayload < RTP_H264_HEADER_RESERVE + 8)
        return nullptr;
    RtpH264Context *ctx = new (std::nothrow) RtpH264Context();
    if (!ctx)
        return nullptr;
    ctx->maxPayload = maxPayload;
    ctx->isPacketiser = isPacketiser ? 1 : 0;
    ctx->packetizationMode = isPacketiser ? packetizationMode : 0;
    // Only the buffer of the chosen direction is allocated here; the fmtp and sprop buffers come
    // with the first call that needs them.
    int rc = isPacketiser ? byteBufAlloc(&ctx->payloads, static_cast<size_t>(maxPayload) * 16)
                          : byteBufAlloc(&ctx->accessUnit, RTP_H264_INITIAL_AU_CAPACITY);
    if (rc != 0) {
        delete ctx;
        return nullptr;
    }
    return ctx;
}

// Returns -1 for a null context or when the direction's main buffer is gone, but in the latter
// case still frees everything else and the context.
int rtpH264Destroy(RtpH264Context *ctx)
{
    if (!ctx)
        return -1;
    NalByteBuffer *main = ctx->isPacketiser ? &ctx->payloads : &ctx->accessUnit;
    const int rc = main->allocation ? 0 : -1;
    if (ctx->payloads.allocation)
        byteBufFree(&ctx->payloads);
    if (ctx->accessUnit.allocation)
        byteBufFree(&ctx->accessUnit);
    if (ctx->sprop.allocation)
        byteBufFree(&ctx->sprop);
    if (ctx->fmtp.allocation)
        byteBufFree(&ctx->fmtp);
    delete ctx;
    return rc;
}

int rtpH264Packetize(RtpH264Context *ctx, const uint8_t *accessUnit, size_t length, const uint8_t **payloads,
                     const int **payloadSizes)
{
    // Outputs are cleared before any check, so after a failure the caller holds null rather than
    // pointers from an earlier call.
    if (payloads)
        *payloads = nullptr;
    if (payloadSizes)
        *payloadSizes = nullptr;
    if (!ctx || !ctx->isPacketiser || !accessUnit || !payloads || !payloadSizes || !ctx->payloads.data)
        return -1;
    // Static to keep a table of 4000 entries off the stack, and per thread so that contexts used
    // on different threads do not share it.
    static thread_local Unit units[kMaxUnits];
    const int count = splitUnits(accessUnit, length, units, kMaxUnits);
    if (count <= 0) {
        TROV_REPORT_ERROR("rtpH264Packetize: no NAL unit in the access unit", -1);
        return -1;
    }
    const size_t limit = static_cast<size_t>(ctx->maxPayload - RTP_H264_HEADER_RESERVE);
    // Overwrites the previous result: payloads and sizes handed out earlier are valid only until
    // the next call on this context.
    byteBufReset(&ctx->payloads);
    PayloadWriter w{ctx};

    if (ctx->packetizationMode == 0) {
        for (int i = 0; i < count && !w.failed; ++i) {
            // Mode 0 has no way to split a unit, so one oversized unit fails the whole access
            // unit.
            if (units[i].size > limit) {
                TROV_REPORT_ERROR("rtpH264Packetize: NAL unit exceeds the payload limit", -1);
                return -1;
            }
            w.begin();
            w.append(units[i].data, units[i].size);
        }
    } else {
        int i = 0;
        if ((units[0].data[0] & 0x1f) == TROV_NAL_SPS) {
            // The parameter sets of the access unit in one STAP-A, when they
            // fit one payload; else each one on its own like any other unit.
            size_t stapSize = 1;
            // `stapSize` starts at 1 for the STAP header and adds 2 length bytes per unit: an SPS
            // of 20 bytes and a PPS of 6 give 1 + 22 + 8 = 31. `last` ends one past the leading
            // run of parameter sets, where the main loop resumes.
            bool sawSps = false;
            int last = 0;
            for (int k = 0; k < count; ++k) {
                const int type = units[k].data[0] & 0x1f;
                if (type != TROV_NAL_SPS && type != TROV_NAL_PPS)
                    break;
                if (type == TROV_NAL_PPS && !sawSps) {
                    TROV_REPORT_ERROR("rtpH264Packetize: PPS before any SPS", -1);
                    return -1;
                }
                sawSps = sawSps || type == TROV_NAL_SPS;
                stapSize += 2 + units[k].size;
                last = k + 1;
            }
            if (stapSize <= limit) {
                w.begin();
                // An SPS header of 0x67 gives the STAP header 0x78.
                w.appendByte(static_cast<uint8_t>((units[0].data[0] & 0x60) | TYPE_STAP_A));
                for (int k = 0; k < last; ++k) {
                    appendSize16(w, units[k].size);
                    w.append(units[k].data, units[k].size);
                }
            } else {
                for (int k = 0; k < last; ++k)
                    packUnitNonInterleaved(w, units[k], limit);
            }
            i = last;
        }
        for (; i < count && !w.failed; ++i) {
            const int type = units[i].data[0] & 0x1f;
            // Parameter sets travel only at the start of an access unit.
            if (type == TROV_NAL_SPS || type == TROV_NAL_PPS)
                continue;
            packUnitNonInterleaved(w, units[i], limit);
        }
    }
    if (w.failed) {
        TROV_REPORT_ERROR("rtpH264Packetize: too many payloads or no memory", -1);
        return -1;
    }
    // A size of 0 ends the list, which is how the caller learns the number of payloads.
    ctx->payloadSizes[w.count] = 0;
    *payloads = ctx->payloads.data;
    *payloadSizes = ctx->payloadSizes;
    return 0;
}

// Adds one payload to the access unit being collected. A return of 0 with a null *accessUnit means
// that more packets are awaited; a finished unit comes back as a pointer into the context, valid
// until the next call.
int rtpH264Depacketize(RtpH264Context *ctx, const uint8_t *payload, size_t length, uint32_t key1, uint32_t key2,
                       int marker, const uint8_t **accessUnit, size_t *length_out)
{
    if (accessUnit)
        *accessUnit = nullptr;
    if (length_out)
        *length_out = 0;
    if (!ctx || ctx->isPacketiser || !ctx->accessUnit.data || (!payload && length) || !accessUnit || !length_out)
        return -1;
    if (ctx->packetizationMode < 0 || ctx->packetizationMode > 2)
        return -1;
    // The reset waits for the first packet of the next unit instead of running on completion,
    // because the caller is still reading the finished unit from this buffer.
    if (ctx->keptPackets == 0)
        resetCollection(ctx);

    bool ok = true;
    // An empty payload adds no data but still counts as a packet, and its marker can finish the
    // unit.
    if (length > 0) {
        const int type = payload[0] & 0x1f;
        switch (type) {
        case TYPE_STAP_A:
            dropOpenFragment(ctx);
            ok = unpackStap(ctx, payload + 1, length - 1);
            break;
        case TYPE_STAP_B:
            dropOpenFragment(ctx);
            ctx->interleaved = 1;
            // The header byte and a two-byte DON come before the first length field, hence the
            // three bytes skipped.
            if (length < 3)
                ctx->damaged = 1;
            else
                ok = unpackStap(ctx, payload + 3, length - 3);
            break;
        case TYPE_MTAP16:
        case TYPE_MTAP24: break;
        case TYPE_FU_A: ok = unpackFragment(ctx, payload, length, false); break;
        case TYPE_FU_B:
            ctx->interleaved = 1;
            ok = unpackFragment(ctx, payload, length, true);
            break;
        default:
            // A whole unit in the middle of a fragmented one means the fragment's end is lost;
            // dropping it first keeps the buffer's tail consistent.
            dropOpenFragment(ctx);
            ok = appendOrFail(ctx, kStartCode, 4) && appendOrFail(ctx, payload, length);
            break;
        }
    }
    if (!ok) {
        TROV_REPORT_ERROR("rtpH264Depacketize: access unit too large, dropped", -1);
        resetCollection(ctx);
        ctx->lastDamaged = 1;
        ctx->key1 = key1;
        ctx->key2 = key2;
        return -1;
    }
    ++ctx->keptPackets;

    const bool keep = !marker && ((key1 == ctx->key1 && key2 == ctx->key2) || (ctx->key1 == 0 && ctx->key2 == 0));
    ctx->key1 = key1;
    ctx->key2 = key2;
    if (keep)
        return 0;
    // A fragmented unit still open at the end of the access unit lost its end.
    dropOpenFragment(ctx);
    // Copied out because the next collection clears `damaged`; rtpH264AccessUnitDamaged reports
    // this copy.
    ctx->lastDamaged = ctx->damaged;
    ctx->keptPackets = 0;
    *accessUnit = ctx->accessUnit.data;
    *length_out = ctx->accessUnit.length;
    return 0;
}

int rtpH264AccessUnitDamaged(const RtpH264Context *ctx) { return ctx ? ctx->lastDamaged : 0; }

int rtpH264NalPriority(const uint8_t *payload, size_t length)
{
    if (!payload || length < 2)
        return 0;
    // The two bits below the top bit of the header, inverted: 3 gives 0, 2 gives 1 and 1 gives 2.
    const int nri = (payload[0] >> 5) & 3;
    if (nri != 0)
        return 3 - nri;
    return length <= 3 ? static_cast<int>(length) - 1 : 2;
}

// `out` must hold 4 * ((n + 2) / 3) + 1 characters, the last for the terminator, which the
// returned length leaves out. The single byte 0x67 becomes "Zw==": its bits split into 25 ('Z')
// and 48 ('w'), and two '=' fill the group.
size_t rtpH264Base64Encode(const uint8_t *in, size_t n, char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? in[i + 2] : 0;
        const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = kBase64[(v >> 18) & 63];
        out[o++] = kBase64[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? kBase64[v & 63] : '=';
    }
    out[o] = 0;
    return o;
}

// Builds the format parameters from an access unit that must begin with an SPS. The text belongs
// to the context and lasts until the next call or rtpH264Destroy.
int rtpH264BuildFmtp(RtpH264Context *ctx, const uint8_t *accessUnit, size_t length, const char **text)
{
    if (text)
        *text = nullptr;
    if (!ctx || !accessUnit || !text)
        return -1;
    static thread_local Unit units[kMaxUnits];
    const int count = splitUnits(accessUnit, length, units, kMaxUnits);
    // The SPS needs four bytes because the three after its header are printed as profile-level-id.
    if (count <= 0 || (units[0].data[0] & 0x1f) != TROV_NAL_SPS || units[0].size < 4)
        return -1;
    if (!ctx->fmtp.allocation && byteBufAlloc(&ctx->fmtp, 256) != 0)
        return -1;
    byteBufReset(&ctx->fmtp);
    char head[96];
    // The text takes 68 characters with a one-digit mode, so `head` cannot truncate it and `n` is
    // the true length.
    const int n = std::snprintf(head, sizeof head,
                                "profile-level-id=%02x%02x%02x; packetization-mode=%d; "
                                "sprop-parameter-sets=",
                                units[0].data[1], units[0].data[2], units[0].data[3], ctx->packetizationMode);
    if (byteBufAppendBytes(&ctx->fmtp, reinterpret_cast<const uint8_t *>(head), static_cast<size_t>(n)) != 0)
        return -1;
    // False until one set is written, so commas fall only between sets.
    bool any = false;
    for (int i = 0; i < count; ++i) {
        const int type = units[i].data[0] & 0x1f;
        if (type != TROV_NAL_SPS && type != TROV_NAL_PPS)
            continue;
        char *b64 = static_cast<char *>(std::malloc(4 * ((units[i].size + 2) / 3) + 1));
        if (!b64)
            return -1;
        const size_t len = rtpH264Base64Encode(units[i].data, units[i].size, b64);
        int rc = 0;
        if (any)
            rc = byteBufAppendByte(&ctx->fmtp, ',');
        if (rc == 0)
            rc = byteBufAppendBytes(&ctx->fmtp, reinterpret_cast<const uint8_t *>(b64), len);
        std::free(b64);
        if (rc != 0)
            return -1;
        any = true;
    }
    // The terminator is appended like any other byte, since the buffer holds plain bytes and the
    // result is returned as a C string.
    if (byteBufAppendByte(&ctx->fmtp, 0) != 0)
        return -1;
    *text = reinterpret_cast<const char *>(ctx->fmtp.data);
    return 0;
}

// Decodes the parameter sets of a format line into Annex-B form, each behind a start code. The
// value runs from the first occurrence of the key to a semicolon, white space or the end of the
// text.
int rtpH264ParseSprop(RtpH264Context *ctx, const char *text, const uint8_t **out, size_t *length)
{
    if (out)
        *out = nullptr;
    if (length)
        *length = 0;
    if (!ctx || !text || !out || !length)
        return -1;
    static const char kKey[] = "sprop-parameter-sets=";
    const char *p = std::strstr(text, kKey);
    if (!p)
        return -1;
    p += sizeof kKey - 1;
    if (!ctx->sprop.allocation && byteBufAlloc(&ctx->sprop, 256) != 0)
        return -1;
    byteBufReset(&ctx->sprop);

    uint32_t acc = 0;
    int bits = 0;
    bool inSet = false;
    for (;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool endOfValue = c == 0 || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (endOfValue || c == ',') {
            // Each set is coded on its own, so bits left over from one must not run into the next.
            acc = 0;
            bits = 0;
            inSet = false;
            if (endOfValue)
                break;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0)
            continue; // padding and stray characters carry no data
        // The start code waits for the first valid character, so an empty entry, as between two
        // commas, adds nothing.
        if (!inSet) {
            if (byteBufAppendBytes(&ctx->sprop, kStartCode, 4) != 0)
                return -1;
            inSet = true;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // Each character brings 6 bits and a byte leaves once 8 are waiting. For "Zw==", 25 and 48
        // make 1648 in 12 bits; shifted right by 4 that is 0x67, and the 4 spare bits are dropped
        // at the end of the set. Old bits still in `acc` are masked off.
        if (bits >= 8) {
            bits -= 8;
            if (byteBufAppendByte(&ctx->sprop, static_cast<uint8_t>((acc >> bits) & 0xff)) != 0)
                return -1;
        }
    }
    // A key with no decodable value counts as a failure, not as an empty result.
    if (ctx->sprop.length == 0)
        return -1;
    *out = ctx->sprop.data;
    *length = ctx->sprop.length;
    return 0;
}
