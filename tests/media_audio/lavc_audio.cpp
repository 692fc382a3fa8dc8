/*
 * Runs mono 16 kHz audio through libavcodec and gathers the results in vectors. The two G.722
 * functions open a context, use it for one call and free it, so no codec state passes from one
 * call to the next. The speex class opens its context once in the constructor and holds it until
 * destruction, so its packets must be given in stream order. A codec that is missing or fails to
 * open gives empty output.
 */
#include "lavc_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cstring>

#include <speex/speex.h>
#include <speex/speex_header.h>

namespace {

// The caller owns the returned context and frees it. Null means there is no codec or it would not
// open.
AVCodecContext *openContext(const AVCodec *codec, bool encoder)
{
    if (!codec)
        return nullptr;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->sample_rate = 16000;
    av_channel_layout_default(&c->ch_layout, 1);
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    // 64000 bit/s over 16000 samples/s is 4 bits a sample, so one byte carries two samples.
    if (encoder)
        c->bit_rate = 64000;
    else
        c->bits_per_coded_sample = 8;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}

void collectSamples(AVCodecContext *c, AVFrame *f, std::vector<int16_t> &out)
{
    // Any nonzero result ends the loop, whether the decoder wants more input or has failed.
    while (avcodec_receive_frame(c, f) == 0) {
        const int16_t *s = reinterpret_cast<const int16_t *>(f->data[0]);
        out.insert(out.end(), s, s + f->nb_samples);
        av_frame_unref(f);
    }
}

} // namespace

std::vector<uint8_t> lavcG722Encode(const std::vector<int16_t> &pcm)
{
    std::vector<uint8_t> out;
    AVCodecContext *c = openContext(avcodec_find_encoder(AV_CODEC_ID_ADPCM_G722), true);
    if (!c)
        return out;
    AVFrame *f = av_frame_alloc();
    AVPacket *p = av_packet_alloc();
    const int chunk = c->frame_size > 0 ? c->frame_size : 320;
    for (size_t pos = 0; pos + 1 < pcm.size(); pos += chunk) {
        // The count is kept even because a G.722 byte codes a pair of samples. With 320-sample
        // chunks, 325 samples go out as 320 and 4, and the odd last one is dropped.
        int n = int(std::min<size_t>(chunk, pcm.size() - pos)) & ~1;
        f->nb_samples = n;
        f->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&f->ch_layout, 1);
        f->sample_rate = 16000;
        av_frame_get_buffer(f, 0);
        std::memcpy(f->data[0], pcm.data() + pos, n * 2);
        avcodec_send_frame(c, f);
        // The encoder holds its own reference if it still needs the data. Unref also resets the
        // fields, hence they are set again on each pass.
        av_frame_unref(f);
        while (avcodec_receive_packet(c, p) == 0) {
            out.insert(out.end(), p->data, p->data + p->size);
            av_packet_unref(p);
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

std::vector<int16_t> lavcG722Decode(const std::vector<uint8_t> &bytes)
{
    std::vector<int16_t> out;
    AVCodecContext *c = openContext(avcodec_find_decoder(AV_CODEC_ID_ADPCM_G722), false);
    if (!c)
        return out;
    AVFrame *f = av_frame_alloc();
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, int(bytes.size()));
    std::memcpy(p->data, bytes.data(), bytes.size());
    avcodec_send_packet(c, p);
    collectSamples(c, f, out);
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

LavcSpeexDecoder::LavcSpeexDecoder()
{
    // The native decoder, not the libspeex wrapper: it shares no code with ours.
    const AVCodec *codec = avcodec_find_decoder_by_name("speex");
    if (!codec)
        return;
    m_ctx = avcodec_alloc_context3(codec);
    m_ctx->sample_rate = 16000;
    // The stream header tells it that every packet holds two frames.
    SpeexHeader h;
    speex_init_header(&h, 16000, 1, speex_lib_get_mode(SPEEX_MODEID_WB));
    h.frames_per_packet = 2;
    int size = 0;
    char *bytes = speex_header_to_packet(&h, &size);
    // The context takes ownership and avcodec_free_context frees this buffer, so it must come from
    // libavutil's allocator. The zeroed padding is there because libavcodec may read past the end
    // of the data.
    m_ctx->extradata = static_cast<uint8_t *>(av_mallocz(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(m_ctx->extradata, bytes, size_t(size));
    m_ctx->extradata_size = size;
    speex_header_free(bytes);
    av_channel_layout_default(&m_ctx->ch_layout, 1);
    // Freeing also nulls m_ctx, which makes ok() false and decode() return nothing.
    if (avcodec_open2(m_ctx, codec, nullptr) < 0)
        avcodec_free_context(&m_ctx);
}

LavcSpeexDecoder::~LavcSpeexDecoder() { avcodec_free_context(&m_ctx); }

std::vector<int16_t> LavcSpeexDecoder::decode(const uint8_t *data, int size)
{
    std::vector<int16_t> out;
    if (!m_ctx)
        return out;
    AVPacket *p = av_packet_alloc();
    AVFrame *f = av_frame_alloc();
    av_new_packet(p, size);
    std::memcpy(p->data, data, size);
    if (avcodec_send_packet(m_ctx, p) == 0) {
        while (avcodec_receive_frame(m_ctx, f) == 0) {
            if (f->format == AV_SAMPLE_FMT_FLT) {
                const float *s = reinterpret_cast<const float *>(f->data[0]);
                for (int i = 0; i < f->nb_samples; ++i) {
                    // Full scale is 1.0: 0.5 becomes 16384, while 1.0 becomes 32768, one too many
                    // for int16_t, and is clamped to 32767.
                    float v = s[i] * 32768.0f;
                    out.push_back(int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)));
                }
            } else {
                const int16_t *s = reinterpret_cast<const int16_t *>(f->data[0]);
                out.insert(out.end(), s, s + f->nb_samples);
            }
            av_frame_unref(f);
        }
    }
    av_frame_free(&f);
    av_packet_free(&p);
    return out;
}
