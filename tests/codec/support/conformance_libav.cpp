// libavcodec's H.264 decoder as the reference: one thread, every frame
// output (also before a key frame and when damaged), one access unit per
// packet, and the SPS cropping applied here to the exact sample.
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "conformance_harness.h"

namespace conformance {

namespace {

// Rows are copied one at a time because linesize may be wider than the picture, while a Picture is
// tight. The crop fields are still set here because decodeLibav turns libavcodec's own cropping
// off: a 1920x1088 frame with crop_bottom 8 comes out as 1920x1080.
Picture cropped(const AVFrame *f)
{
    Picture p;
    const int left = static_cast<int>(f->crop_left), top = static_cast<int>(f->crop_top);
    p.width = f->width - left - static_cast<int>(f->crop_right);
    p.height = f->height - top - static_cast<int>(f->crop_bottom);
    // A crop that leaves no samples returns the size without planes, before a negative size could
    // reach resize.
    if (p.width <= 0 || p.height <= 0)
        return p;
    p.planes.resize(i420Bytes(p.width, p.height));
    uint8_t *o = p.planes.data();
    for (int y = 0; y < p.height; ++y, o += p.width)
        std::memcpy(o, f->data[0] + static_cast<ptrdiff_t>(y + top) * f->linesize[0] + left,
                    static_cast<size_t>(p.width));
    const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
    // Chroma starts at half the luma offset, so top 2 and left 4 skip one chroma row and two
    // chroma samples. The size rounds up: a width of 175 gives 88 chroma samples.
    for (int c = 1; c <= 2; ++c)
        for (int y = 0; y < ch; ++y, o += cw)
            std::memcpy(o, f->data[c] + static_cast<ptrdiff_t>(y + top / 2) * f->linesize[c] + left / 2,
                        static_cast<size_t>(cw));
    return p;
}

} // namespace

Decoded decodeLibav(const Stream &s)
{
    Decoded d;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) {
        d.errors.push_back("no libavcodec H.264 decoder");
        return d;
    }
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT | AV_CODEC_FLAG_LOW_DELAY;
    ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    // libavcodec may round its own left crop to keep the data pointers aligned, so the crop stays
    // on the frame for cropped() to apply.
    ctx->apply_cropping = 0;
    ctx->err_recognition = AV_EF_EXPLODE;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        d.errors.push_back("avcodec_open2 failed");
        return d;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // A packet may give no frame or several, so this takes frames until the decoder has none to
    // hand out.
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P)
                d.errors.push_back("libavcodec gave a picture that is not 4:2:0");
            else
                d.pictures.push_back(cropped(frame));
            av_frame_unref(frame);
        }
    };
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
        const auto &au = s.accessUnits[i];
        if (av_new_packet(pkt, static_cast<int>(au.size())) < 0) {
            d.errors.push_back("av_new_packet failed");
            break;
        }
        std::memcpy(pkt->data, au.data(), au.size());
        // A refused unit is recorded by its index and decoding goes on, so one error does not hide
        // the pictures after it.
        if (avcodec_send_packet(ctx, pkt) < 0)
            d.errors.push_back("libavcodec refused access unit " + std::to_string(i));
        av_packet_unref(pkt);
        drain();
    }
    // The null packet switches the decoder to draining, which releases frames it still holds. It
    // must come after the last unit, since no packet is accepted afterwards.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return d;
}

} // namespace conformance
