// A libavcodec H.264 decoder for the encoder tests: Annex-B bytes in,
// decoded I420 pictures (cropped, tight planar) out, and every error counted.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
#include <libavutil/video_enc_params.h>
}

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> planes; // luma, then the two chroma planes
    // The highest macroblock QP libavcodec read: the picture's QP, which
    // the static-macroblock refinement only ever lowers.
    int qp = -1;
};

class TestH264Decoder {
public:
    // Strict counts every fault libavcodec can see and stops at the first;
    // Conceal decodes as the ffmpeg program does, hiding damage, and counts
    // only the calls libavcodec refuses.
    enum class Checks { Strict, Conceal };

    explicit TestH264Decoder(Checks checks = Checks::Strict) : strict_(checks == Checks::Strict)
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_count = 1;
        if (strict_) {
            ctx_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CRCCHECK;
            ctx_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
        }
        ctx_->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
        if (avcodec_open2(ctx_, codec, nullptr) < 0)
            ++errors;
        parser_ = av_parser_init(AV_CODEC_ID_H264);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~TestH264Decoder()
    {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        av_parser_close(parser_);
        avcodec_free_context(&ctx_);
    }
    TestH264Decoder(const TestH264Decoder &) = delete;
    TestH264Decoder &operator=(const TestH264Decoder &) = delete;

    // Feed bytes of the stream (any split).
    void feed(const uint8_t *bytes, size_t size)
    {
        // The parser reads a little past its input: hand it a padded copy.
        std::vector<uint8_t> padded(bytes, bytes + size);
        padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t *data = padded.data();
        while (size > 0) {
            uint8_t *out = nullptr;
            int outSize = 0;
            const int used = av_parser_parse2(parser_, ctx_, &out, &outSize, data, static_cast<int>(size),
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0) {
                ++errors;
                return;
            }
            data += used;
            size -= static_cast<size_t>(used);
            if (outSize > 0)
                decode(out, outSize);
        }
    }
    // End of stream: flush the parser and the decoder.
    void finish()
    {
        uint8_t *out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser_, ctx_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0)
            decode(out, outSize);
        decode(nullptr, 0);
    }

    // The profile of the active SPS, as AV_PROFILE_H264_* (FF_PROFILE_*).
    int profile() const { return ctx_->profile; }

    std::vector<DecodedPicture> pictures;
    int errors = 0;

private:
    void decode(const uint8_t *data, int size)
    {
        if (data) {
            packet_->data = const_cast<uint8_t *>(data);
            packet_->size = size;
            if (avcodec_send_packet(ctx_, packet_) < 0)
                ++errors;
        } else {
            avcodec_send_packet(ctx_, nullptr);
        }
        for (;;) {
            const int r = avcodec_receive_frame(ctx_, frame_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                break;
            if (r < 0) {
                ++errors;
                break;
            }
            if (strict_ && (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT)))
                ++errors;
            DecodedPicture p;
            p.width = frame_->width;
            p.height = frame_->height;
            const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
            for (int y = 0; y < p.height; ++y)
                p.planes.insert(p.planes.end(), frame_->data[0] + y * frame_->linesize[0],
                                frame_->data[0] + y * frame_->linesize[0] + p.width);
            for (int c = 1; c <= 2; ++c)
                for (int y = 0; y < ch; ++y)
                    p.planes.insert(p.planes.end(), frame_->data[c] + y * frame_->linesize[c],
                                    frame_->data[c] + y * frame_->linesize[c] + cw);
            if (const AVFrameSideData *sd = av_frame_get_side_data(frame_, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
                AVVideoEncParams *par = reinterpret_cast<AVVideoEncParams *>(sd->data);
                for (unsigned b = 0; b < par->nb_blocks; ++b)
                    p.qp = std::max(p.qp, par->qp + av_video_enc_params_block(par, b)->delta_qp);
            }
            pictures.push_back(std::move(p));
            av_frame_unref(frame_);
        }
    }

    AVCodecContext *ctx_ = nullptr;
    AVCodecParserContext *parser_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *frame_ = nullptr;
    bool strict_ = true;
};

inline std::string md5Of(const uint8_t *data, size_t size)
{
    uint8_t digest[16];
    av_md5_sum(digest, data, static_cast<int>(size));
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// After finish(): the decoder took the stream without an error and gave
// the encoder's reconstructions (tight planar pictures), picture for picture.
inline void expectDecodedAre(const TestH264Decoder &dec, const std::vector<std::vector<uint8_t>> &recons)
{
    EXPECT_EQ(dec.errors, 0);
    ASSERT_EQ(dec.pictures.size(), recons.size());
    for (size_t t = 0; t < recons.size(); ++t)
        EXPECT_EQ(md5Of(dec.pictures[t].planes.data(), dec.pictures[t].planes.size()),
                  md5Of(recons[t].data(), recons[t].size()))
            << "picture " << t;
}
