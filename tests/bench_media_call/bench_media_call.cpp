// The audio half of a call's cost, each step against its codec library
// alone, timed in the same run on the same samples:
//  - a captured frame through the audio object (preprocess, two speex
//    encodings, level, voice activity, send) against libspeex's preprocess
//    and two encodings;
//  - a member's play-out frame (jitter buffer, two speex decodings, voice
//    activity) against libspeex's two decodings and libavcodec's speex;
//  - G.722 both ways against libavcodec's adpcm_g722.
// Each line gives microseconds per 40 ms frame, the share of the frame's
// 40 ms on one core, and our time over the peer's.
#include "AudioDec.h"
#include "CAudioIO.h"
#include "g722.h"
#include "lavc_audio.h"
#include "media_engine.h"
#include "signals.h"

#include <speex/speex.h>
#include <speex/speex_preprocess.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

constexpr int kFrames = 1500; // 60 s of audio
constexpr int kFrame = 640;

double microsPerFrame(int frames, const std::function<void(int)> &step)
{
    // One warm-up pass over a tenth, then the timed pass.
    for (int f = 0; f < frames / 10; ++f)
        step(f);
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f)
        step(f);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / frames;
}

void report(const char *what, double ours, const char *peerName, double peer)
{
    std::printf("%-34s %8.1f us/frame %6.2f %% of 40 ms   %-30s %8.1f us/frame   ratio %.2f\n", what, ours,
                ours / 400.0, peerName, peer, ours / peer);
}

// Speech-like input: the chirp and noise of the audio tests in 500 ms bursts.
std::vector<int16_t> speechLike()
{
    std::vector<int16_t> v = testsig::chirpNoise(kFrame * kFrames, 6000, 2000, 7);
    for (size_t i = 0; i < v.size(); ++i)
        if ((i / 8000) % 2 == 1)
            v[i] = int16_t(v[i] / 64);
    return v;
}

} // namespace

int main()
{
    const std::vector<int16_t> pcm = speechLike();
    MediaEngine engine;
    CAudioIO &io = *engine.audioIO();
    io.setQuality(8);
    io.setSending(true);

    // ---- capture frame ----
    const double capture = microsPerFrame(kFrames, [&](int f) { io.captureCallback(pcm.data() + kFrame * (f % kFrames), kFrame); });
    void *enc = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    int on = 1, rate = 16000, q = 8;
    speex_encoder_ctl(enc, SPEEX_SET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(enc, SPEEX_SET_VAD, &on);
    speex_encoder_ctl(enc, SPEEX_SET_DTX, &on);
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    SpeexPreprocessState *pre = speex_preprocess_state_init(kFrame, 16000);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_VAD, &on);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<char>> packets(kFrames);
    std::vector<int16_t> work(kFrame);
    const double rawEncode = microsPerFrame(kFrames, [&](int f) {
        std::copy(pcm.begin() + kFrame * f, pcm.begin() + kFrame * (f + 1), work.begin());
        speex_preprocess_run(pre, work.data());
        speex_bits_reset(&bits);
        speex_encode_int(enc, work.data(), &bits);
        speex_encode_int(enc, work.data() + 320, &bits);
        char out[2000];
        const int n = speex_bits_write(&bits, out, sizeof out);
        packets[size_t(f)].assign(out, out + n);
    });
    report("capture frame (CAudioIO)", capture, "libspeex preprocess+encode", rawEncode);

    // ---- a member's play-out frame ----
    AudioDec dec(&engine, 1);
    const double getFrame = microsPerFrame(kFrames, [&](int f) {
        const std::vector<char> &p = packets[size_t(f % kFrames)];
        dec.putSpeexPacket(reinterpret_cast<const uint8_t *>(p.data()), int(p.size()), uint16_t(40 * f));
        dec.getFrame();
    });
    void *spxDec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    speex_decoder_ctl(spxDec, SPEEX_SET_ENH, &on);
    SpeexBits decBits;
    speex_bits_init(&decBits);
    const double rawDecode = microsPerFrame(kFrames, [&](int f) {
        const std::vector<char> &p = packets[size_t(f % kFrames)];
        speex_bits_read_from(&decBits, const_cast<char *>(p.data()), int(p.size()));
        speex_decode_int(spxDec, &decBits, work.data());
        speex_decode_int(spxDec, &decBits, work.data() + 320);
    });
    LavcSpeexDecoder lavc;
    const double lavcDecode = lavc.ok() ? microsPerFrame(kFrames, [&](int f) {
        const std::vector<char> &p = packets[size_t(f % kFrames)];
        lavc.decode(reinterpret_cast<const uint8_t *>(p.data()), int(p.size()));
    })
                                        : 0.0;
    report("member frame (AudioDec::getFrame)", getFrame, "libspeex decode", rawDecode);
    if (lavc.ok())
        report("member frame (AudioDec::getFrame)", getFrame, "libavcodec speex decode", lavcDecode);

    // ---- G.722, the played file's sound ----
    G722State state;
    g722EncoderReset(&state);
    std::vector<uint8_t> g722(size_t(kFrame / 2) * kFrames);
    const double ourEncode = microsPerFrame(kFrames, [&](int f) {
        g722Encode(pcm.data() + kFrame * f, g722.data() + kFrame / 2 * f, kFrame, &state);
    });
    g722DecoderReset(&state);
    std::vector<int16_t> back(pcm.size());
    const double ourDecode = microsPerFrame(kFrames, [&](int f) {
        g722Decode(g722.data() + kFrame / 2 * f, back.data() + kFrame * f, 1, kFrame / 2, &state);
    });
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<uint8_t> lavcBytes = lavcG722Encode(pcm);
    auto t1 = std::chrono::steady_clock::now();
    lavcG722Decode(lavcBytes);
    auto t2 = std::chrono::steady_clock::now();
    const double lavcEncode = std::chrono::duration<double, std::micro>(t1 - t0).count() / kFrames;
    const double lavcDecodeG722 = std::chrono::duration<double, std::micro>(t2 - t1).count() / kFrames;
    report("G.722 encode (g722Encode)", ourEncode, "libavcodec adpcm_g722 encode", lavcEncode);
    report("G.722 decode (g722Decode)", ourDecode, "libavcodec adpcm_g722 decode", lavcDecodeG722);

    speex_bits_destroy(&decBits);
    speex_decoder_destroy(spxDec);
    speex_bits_destroy(&bits);
    speex_preprocess_state_destroy(pre);
    speex_encoder_destroy(enc);
    return 0;
}
