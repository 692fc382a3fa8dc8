// One fuzz input: the first part is cut into RTP payloads for the
// depacketiser, every access unit it returns is walked as Annex-B: SPS and
// PPS units are parsed into stores, slice headers against them. The whole
// input, and every access unit the depacketiser returns, also goes through
// the decode call the way the video receiver makes it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nal_scan.h"
#include "nalu.h"
#include "parset.h"
#include "rtp_h264.h"
#include "slice_dec.h"
#include "trov.h"
#include "vlc_dec.h"

namespace {

struct Stores {
    std::unique_ptr<TrovSps[]> sps{new TrovSps[TROV_MAX_SPS_ID + 1]};
    std::unique_ptr<TrovPps[]> pps{new TrovPps[TROV_MAX_PPS_ID + 1]};
    TrovPocState poc;
    TrovOpenPictureId open;
    TrovSliceHeader hdr;
};

void walkAnnexB(Stores &st, const uint8_t *data, size_t length)
{
    size_t at = 0;
    std::vector<uint8_t> rbsp;
    while (at < length) {
        int type = 0, sc = 0, last = 0;
        const size_t len = nalNextUnit(data + at, length - at, &type, &sc, &last);
        if (len == 0)
            break;
        const size_t n = len - static_cast<size_t>(sc) - 1;
        rbsp.assign(n + TROV_RBSP_SLACK, 0);
        const long r = trovEbspToRbsp(rbsp.data(), rbsp.size(), data + at + sc + 1, n, TROV_RBSP_SLACK);
        if (r >= 0) {
            TrovBitReader br;
            trovBitReaderInit(&br, rbsp.data(), static_cast<int>(r));
            if (type == 7) {
                TrovSps s;
                if (trovParseSps(&br, &s) == 0)
                    st.sps[s.seq_parameter_set_id] = s;
            } else if (type == 8) {
                TrovPps p;
                if (trovParsePps(&br, st.sps.get(), &p) == 0)
                    st.pps[p.pic_parameter_set_id] = p;
            } else if (type == 1 || type == 5) {
                st.hdr.idrFlag = type == 5;
                st.hdr.nal_ref_idc = (data[at + sc] >> 5) & 3;
                const int rc = trovReadSliceHeader(&br, st.sps.get(), st.pps.get(), &st.poc, &st.open, &st.hdr);
                if (rc == TROV_SLICE_NEW_PICTURE || rc == TROV_SLICE_NEW_PICTURE_LATER) {
                    trovUpdatePocState(&st.poc, &st.hdr, st.hdr.marking.hasOperation5);
                    trovOpenPicture(&st.open, &st.hdr);
                }
            }
        }
        at += len;
    }
}

// The receiver's call pattern: a call that finished the previous picture
// is repeated with the same units.
void decodeUnit(TrovHandle dec, const uint8_t *data, size_t length)
{
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, type = 0;
    int rc = trovDecoderDecode(dec, data, static_cast<int>(length), &pic, &w, &h, &fmt, &type);
    for (int again = 0; rc == TROV_DECODE_PICTURE && again < 2; ++again) {
        // Touch the picture's corners: a wrong geometry shows under ASan.
        if (pic && w > 0 && h > 0) {
            volatile uint8_t sink = pic[0];
            sink = pic[static_cast<size_t>(w) * h - 1];
            (void)sink;
        }
        rc = trovDecoderDecode(dec, data, static_cast<int>(length), &pic, &w, &h, &fmt, &type);
    }
}

void finishDecoder(TrovHandle dec)
{
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, type = 0;
    if (trovDecoderDecode(dec, nullptr, 0, &pic, &w, &h, &fmt, &type) == TROV_DECODE_PICTURE && pic && w > 0 && h > 0) {
        volatile uint8_t sink = pic[static_cast<size_t>(w) * h - 1];
        (void)sink;
    }
}

// Decoders live across inputs (creating one costs more than decoding a
// small input); the driver renews them every few inputs through
// fuzzDecoderReset, so a crash depends on a short run of inputs only.
struct Decoders {
    TrovHandle annexB[2] = {trovDecoderCreate(0), trovDecoderCreate(1)};
    TrovHandle whole = trovDecoderCreate(0);
    TrovHandle receiver = trovDecoderCreate(0);
    RtpH264Context *depacketiser = rtpH264Create(0, 0, 0);
    RtpH264Context *sdp = rtpH264Create(0, 0, 0);
    RtpH264Context *packetiser = rtpH264Create(200, 1, 1);
    RtpH264Context *back = rtpH264Create(0, 0, 0);
    Decoders()
    {
        if (depacketiser)
            depacketiser->maxAccessUnit = 1 << 16;
    }
    ~Decoders()
    {
        for (TrovHandle h : {annexB[0], annexB[1], whole, receiver})
            if (h)
                trovDecoderDestroy(h);
        for (RtpH264Context *c : {depacketiser, sdp, packetiser, back})
            if (c)
                rtpH264Destroy(c);
    }
    Decoders(const Decoders &) = delete;
    Decoders &operator=(const Decoders &) = delete;
};

std::unique_ptr<Decoders> &decoders()
{
    static std::unique_ptr<Decoders> d;
    if (!d)
        d.reset(new Decoders);
    return d;
}

// The input as Annex-B, one access unit per call: a unit after the first
// slice that opens a new picture (by its first_mb_in_slice of 0, the
// first byte of the slice header being 1xxxxxxx) starts the next call.
void decodeAnnexB(const uint8_t *data, size_t size, int stopAtLastMb)
{
    TrovHandle dec = decoders()->annexB[stopAtLastMb];
    if (!dec)
        return;
    size_t at = 0, start = 0;
    bool sawSlice = false;
    while (at < size) {
        int type = 0, sc = 0, last = 0;
        const size_t len = nalNextUnit(data + at, size - at, &type, &sc, &last);
        if (len == 0)
            break;
        const bool slice = type == 1 || type == 5;
        const bool firstMb = slice && len > static_cast<size_t>(sc) + 1 && (data[at + sc + 1] & 0x80);
        if ((firstMb || type == 7) && sawSlice && at > start) {
            decodeUnit(dec, data + start, at - start);
            start = at;
            sawSlice = false;
        }
        sawSlice = sawSlice || slice;
        at += len;
    }
    if (at > start)
        decodeUnit(dec, data + start, at - start);
    finishDecoder(dec);
}

} // namespace

extern "C" void fuzzDecoderReset() { decoders().reset(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Stores st;
    // The whole input as one Annex-B access unit.
    walkAnnexB(st, data, size);
    // And through the decoder, as access units and as one buffer.
    decodeAnnexB(data, size, size & 1);
    if (TrovHandle whole = decoders()->whole) {
        decodeUnit(whole, data, size);
        finishDecoder(whole);
    }

    // The input as RTP payloads: each led by a length byte and a marker bit.
    RtpH264Context *dec = decoders()->depacketiser;
    if (!dec)
        return 0;
    TrovHandle rxDecoder = decoders()->receiver;
    size_t at = 0;
    while (at + 1 < size) {
        const size_t n = data[at] & 0x7f;
        const int marker = data[at] >> 7;
        at += 1;
        const size_t take = n < size - at ? n : size - at;
        const uint8_t *au = nullptr;
        size_t auLength = 0;
        if (rtpH264Depacketize(dec, data + at, take, 0, 0, marker, &au, &auLength) == 0 && au) {
            walkAnnexB(st, au, auLength);
            if (rxDecoder)
                decodeUnit(rxDecoder, au, auLength);
        }
        at += take;
    }
    if (rxDecoder)
        finishDecoder(rxDecoder);

    // And as SDP text.
    RtpH264Context *sdp = decoders()->sdp;
    if (sdp) {
        std::vector<char> text(data, data + size);
        text.push_back(0);
        const uint8_t *ps = nullptr;
        size_t psLength = 0;
        if (rtpH264ParseSprop(sdp, text.data(), &ps, &psLength) == 0)
            walkAnnexB(st, ps, psLength);
    }

    // And through the packetiser and back.
    RtpH264Context *pk = decoders()->packetiser;
    RtpH264Context *back = decoders()->back;
    if (pk && back) {
        const uint8_t *payloads = nullptr;
        const int *sizes = nullptr;
        if (rtpH264Packetize(pk, data, size, &payloads, &sizes) == 0) {
            for (const int *s = sizes; *s; ++s) {
                const uint8_t *au = nullptr;
                size_t auLength = 0;
                rtpH264Depacketize(back, payloads, static_cast<size_t>(*s), 0, 0, s[1] == 0, &au, &auLength);
                payloads += *s;
            }
        }
    }
    return 0;
}
