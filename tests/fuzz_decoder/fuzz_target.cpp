// One fuzz input: the first part is cut into RTP payloads for the
// depacketiser, every access unit it returns is walked as Annex-B: SPS and
// PPS units are parsed into stores, slice headers against them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nal_scan.h"
#include "nalu.h"
#include "parset.h"
#include "rtp_h264.h"
#include "slice_dec.h"
#include "vlc_dec.h"

namespace {

struct Stores {
    std::unique_ptr<TrovSps[]> sps{new TrovSps[TROV_MAX_SPS_ID + 1]};
    std::unique_ptr<TrovPps[]> pps{new TrovPps[TROV_MAX_PPS_ID + 1]};
    TrovPocState poc;
    TrovOpenPictureId open;
    TrovSliceHeader hdr;
};

void walkAnnexB(Stores& st, const uint8_t* data, size_t length)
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Stores st;
    // The whole input as one Annex-B access unit.
    walkAnnexB(st, data, size);

    // The input as RTP payloads: each led by a length byte and a marker bit.
    RtpH264Context* dec = rtpH264Create(0, 0, 0);
    if (!dec)
        return 0;
    dec->maxAccessUnit = 1 << 16;
    size_t at = 0;
    while (at + 1 < size) {
        const size_t n = data[at] & 0x7f;
        const int marker = data[at] >> 7;
        at += 1;
        const size_t take = n < size - at ? n : size - at;
        const uint8_t* au = nullptr;
        size_t auLength = 0;
        if (rtpH264Depacketize(dec, data + at, take, 0, 0, marker, &au, &auLength) == 0 && au)
            walkAnnexB(st, au, auLength);
        at += take;
    }
    rtpH264Destroy(dec);

    // And as SDP text.
    RtpH264Context* sdp = rtpH264Create(0, 0, 0);
    if (sdp) {
        std::vector<char> text(data, data + size);
        text.push_back(0);
        const uint8_t* ps = nullptr;
        size_t psLength = 0;
        if (rtpH264ParseSprop(sdp, text.data(), &ps, &psLength) == 0)
            walkAnnexB(st, ps, psLength);
        rtpH264Destroy(sdp);
    }

    // And through the packetiser and back.
    RtpH264Context* pk = rtpH264Create(200, 1, 1);
    RtpH264Context* back = rtpH264Create(0, 0, 0);
    if (pk && back) {
        const uint8_t* payloads = nullptr;
        const int* sizes = nullptr;
        if (rtpH264Packetize(pk, data, size, &payloads, &sizes) == 0) {
            for (const int* s = sizes; *s; ++s) {
                const uint8_t* au = nullptr;
                size_t auLength = 0;
                rtpH264Depacketize(back, payloads, static_cast<size_t>(*s), 0, 0, s[1] == 0, &au, &auLength);
                payloads += *s;
            }
        }
    }
    rtpH264Destroy(pk);
    rtpH264Destroy(back);
    return 0;
}
