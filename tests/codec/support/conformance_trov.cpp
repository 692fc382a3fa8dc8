// TROV's encoder and decoder through the codec's function interface, in the
// configurations and call patterns of the client.
#include <cstring>

#include "conformance_harness.h"
#include "trov.h"

namespace conformance {

// The switch has no default, so a compiler can warn about an enumerator without a case; the return
// after it covers values outside the enum.
const char *trovConfigName(TrovConfig c)
{
    switch (c) {
    case TrovConfig::Camera: return "camera";
    case TrovConfig::Sip: return "sip";
    case TrovConfig::Share: return "share";
    }
    return "?";
}

// Each access unit is stored together with the encoder's reconstruction of it, so the two vectors
// match index for index and a decoder's output can be compared with the reconstruction directly.
Stream encodeTrov(const std::vector<Picture> &seq, const TrovOptions &o)
{
    Stream s;
    s.name = std::string("trov-") + trovConfigName(o.config);
    if (seq.empty()) {
        s.error = "empty sequence";
        return s;
    }
    const int w = seq[0].width, h = seq[0].height;
    TrovEncoderParams params;
    // Everything in params that a configuration does not set is passed as zero.
    std::memset(&params, 0, sizeof params);
    const int layerRatios[2] = {1, 2};
    TrovHandle enc = nullptr;
    switch (o.config) {
    case TrovConfig::Camera:
        // Three temporal layers with CABAC, as the camera sender creates it.
        params.entropyMode = 1;
        // The divisions by three work out to 125 and 20 here, where the Sip call below passes 375
        // and 60. A width of 800 still passes 5 and anything wider passes 0.
        enc = trovEncoderCreate(w, h, 1, 1, 4, 16, w > 800 ? 0 : 5, 9, 0, &params, 0, 1, 1,
                                static_cast<int>(25 * 15.0 / 3), 3, layerRatios, -1, 12, 60 / 3);
        if (enc) {
            // One offset for each of the three layers passed above; the array has to grow or
            // shrink with that count.
            const int offsets[3] = {0, 0, 0};
            trovEncoderSetLayerQpOffsets(enc, offsets);
        }
        break;
    case TrovConfig::Sip:
        // One layer with CAVLC, the camera sender towards a SIP peer.
        params.entropyMode = 0;
        enc = trovEncoderCreate(w, h, 1, 1, 4, 16, w > 800 ? 0 : 5, 9, 0, &params, 0, 1, 1,
                                static_cast<int>(25 * 15.0 / 1), 1, layerRatios, -1, 12, 60);
        if (enc) {
            const int offsets[1] = {0};
            trovEncoderSetLayerQpOffsets(enc, offsets);
        }
        break;
    case TrovConfig::Share:
        params.entropyMode = 1;
        enc = trovEncoderCreate(w, h, 1, 1, 1, 64, 0, 0, 0, &params, 0, 1, 1, 0, 1, nullptr, -1, 20, 1);
        break;
    }
    // One check serves the three configurations, which is why the cases above only guard their own
    // offset call.
    if (!enc) {
        s.error = "trovEncoderCreate refused " + std::to_string(w) + "x" + std::to_string(h);
        return s;
    }
    s.width = w;
    s.height = h;
    // Twice the I420 size plus a fixed reserve that matters for tiny pictures: 320x240 gives
    // 230400 + 65536 = 295936 bytes. The buffer is reused, so every unit is copied out of it.
    std::vector<uint8_t> buffer(static_cast<size_t>(w) * h * 3 + 65536);
    for (size_t t = 0; t < seq.size(); ++t) {
        const int *sizes = nullptr;
        int total = 0;
        int intra = 0;
        const uint8_t *recon = nullptr;
        // With intraEvery 10 the forced pictures are 0, 1, 10, 20 and so on. The test for > 0 also
        // keeps the modulo from dividing by zero.
        const int force = t < 2 || (o.intraEvery > 0 && t % static_cast<size_t>(o.intraEvery) == 0) ? 1 : 0;
        const int rc = trovEncoderEncode(enc, seq[t].planes.data(), o.qp, force, &intra, o.sliceMode, o.sliceArgument,
                                         0, 0, buffer.data(), buffer.size(), &sizes, &total, &recon);
        if (rc < 0) {
            s.error = "trovEncoderEncode failed at picture " + std::to_string(t);
            break;
        }
        // No bytes means neither a unit nor a reconstruction, which keeps the two vectors in step.
        if (total <= 0)
            continue;
        s.accessUnits.emplace_back(buffer.begin(), buffer.begin() + total);
        Picture r;
        r.width = w;
        r.height = h;
        // The samples are copied because the stream outlives the encoder, which is destroyed
        // below.
        r.planes.assign(recon, recon + i420Bytes(w, h));
        s.reconstruction.push_back(std::move(r));
    }
    trovEncoderDestroy(enc);
    return s;
}

// Creation may give a null handle; valid() reports it, feed then returns false and finish does
// nothing.
TrovDecoder::TrovDecoder(int stopAtLastMb) : handle_(trovDecoderCreate(stopAtLastMb)), stopAtLastMb_(stopAtLastMb) { }

TrovDecoder::~TrovDecoder()
{
    if (handle_)
        trovDecoderDestroy(handle_);
}

// The picture is copied into pictures, or an error is recorded when there is nothing to copy. A
// 64x64 picture takes 6144 bytes when fmt is 0 and 4096, luma alone, otherwise.
void TrovDecoder::take(const uint8_t *pic, int w, int h, int fmt)
{
    if (!pic || w <= 0 || h <= 0) {
        errors.push_back("a finished picture without output");
        return;
    }
    Picture p;
    p.width = w;
    p.height = h;
    // 4:4:4 output carries full chroma planes; keep its luma only so a
    // comparison against 4:2:0 fails plainly.
    p.planes.assign(pic, pic + (fmt == 0 ? i420Bytes(w, h) : static_cast<size_t>(w) * h));
    pictures.push_back(std::move(p));
}

// With a live handle calls_ goes up once per feed, however often the units are repeated, so the
// number in an error text is the zero-based index of the access unit.
bool TrovDecoder::feed(const uint8_t *data, size_t length)
{
    if (!handle_)
        return false;
    lastError.clear();
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, sliceType = 0;
    int rc = trovDecoderDecode(handle_, data, static_cast<int>(length), &pic, &w, &h, &fmt, &sliceType);
    // Without stopAtLastMb a finished picture came from a slice of the next
    // one, which was skipped: the same units go in again. With it, the
    // picture ended at its own last macroblock.
    if (stopAtLastMb_ && rc == TROV_DECODE_PICTURE) {
        take(pic, w, h, fmt);
        ++calls_;
        return true;
    }
    // The finished picture must be taken before the repeat, which overwrites pic and the sizes.
    // The bound of two keeps the loop finite if the decoder goes on reporting pictures.
    for (int again = 0; rc == TROV_DECODE_PICTURE && again < 2; ++again) {
        take(pic, w, h, fmt);
        rc = trovDecoderDecode(handle_, data, static_cast<int>(length), &pic, &w, &h, &fmt, &sliceType);
    }
    if (rc == TROV_DECODE_ERROR) {
        const char *text = trovLastErrorText();
        // A null or empty text is replaced, so a decode error leaves lastError non-empty.
        lastError = text && *text ? text : "error status";
        errors.push_back("access unit " + std::to_string(calls_) + ": " + lastError);
        ++calls_;
        return false;
    }
    ++calls_;
    return true;
}

// Without stopAtLastMb a picture is finished by a slice of the next one. The last picture has no
// successor, so it comes out only through this call without data.
void TrovDecoder::finish()
{
    if (!handle_)
        return;
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, sliceType = 0;
    if (trovDecoderDecode(handle_, nullptr, 0, &pic, &w, &h, &fmt, &sliceType) == TROV_DECODE_PICTURE)
        take(pic, w, h, fmt);
}

Decoded decodeTrov(const Stream &s, int stopAtLastMb)
{
    Decoded d;
    TrovDecoder dec(stopAtLastMb);
    if (!dec.valid()) {
        d.errors.push_back("trovDecoderCreate failed");
        return d;
    }
    // The result of feed is not needed here: failures collect in dec.errors and the later units
    // are still decoded.
    for (const auto &au : s.accessUnits)
        dec.feed(au.data(), au.size());
    dec.finish();
    // Moved only after finish, which may still add to both vectors.
    d.pictures = std::move(dec.pictures);
    d.errors = std::move(dec.errors);
    return d;
}

} // namespace conformance
