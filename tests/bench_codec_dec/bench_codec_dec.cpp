// bench_codec_dec: frames per second of three decoders, one thread each,
// on the same streams: TROV's camera configuration and libx264 (High with
// CABAC and the 8x8 transform, and Baseline), at 640x480, 1280x720 and
// 1920x1080. Each decoder runs the whole stream repeatedly for at least
// kMinSeconds; TROV's output is checked against libavcodec's first, so a
// fast wrong decoder is shown as such.
//
//   bench_codec_dec [frames] [seconds] [trov]
//
// With "trov" only TROV's decoder is timed (for a profile of it alone).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <wels/codec_api.h>

#include "conformance_harness.h"
#include "trov.h"

using namespace conformance;

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double fps = 0;
    std::string error;
};

// Runs pass() (one whole decode of the stream, returning the pictures
// decoded or -1 with *error set) until minSeconds have passed.
template <typename Pass>
Result timeIt(size_t frames, double minSeconds, Pass pass)
{
    Result r;
    long total = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        const long n = pass(&r.error);
        if (n < 0)
            return r;
        if (static_cast<size_t>(n) != frames) {
            r.error = std::to_string(n) + " of " + std::to_string(frames) + " pictures";
            return r;
        }
        total += n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < minSeconds);
    r.fps = total / elapsed;
    return r;
}

long trovPass(const Stream& s, std::string* error)
{
    TrovHandle dec = trovDecoderCreate(0);
    if (!dec) {
        *error = "trovDecoderCreate failed";
        return -1;
    }
    long pictures = 0;
    const uint8_t* pic = nullptr;
    int w = 0, h = 0, fmt = 0, type = 0;
    for (const auto& au : s.accessUnits) {
        const int n = static_cast<int>(au.size());
        int rc = trovDecoderDecode(dec, au.data(), n, &pic, &w, &h, &fmt, &type);
        if (rc == TROV_DECODE_PICTURE) {
            ++pictures;
            rc = trovDecoderDecode(dec, au.data(), n, &pic, &w, &h, &fmt, &type);
        }
        if (rc == TROV_DECODE_ERROR) {
            *error = trovLastErrorText();
            trovDecoderDestroy(dec);
            return -1;
        }
    }
    if (trovDecoderDecode(dec, nullptr, 0, &pic, &w, &h, &fmt, &type) == TROV_DECODE_PICTURE)
        ++pictures;
    trovDecoderDestroy(dec);
    return pictures;
}

long libavPass(const Stream& s, std::string* error)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        *error = "avcodec_open2 failed";
        return -1;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    long pictures = 0;
    for (const auto& au : s.accessUnits) {
        // The units are copied into padded packets, as a receiver would.
        av_new_packet(pkt, static_cast<int>(au.size()));
        std::memcpy(pkt->data, au.data(), au.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++pictures;
            av_frame_unref(frame);
        }
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) {
        ++pictures;
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return pictures;
}

long openh264Pass(const Stream& s, std::string* error)
{
    ISVCDecoder* dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || !dec) {
        *error = "WelsCreateDecoder failed";
        return -1;
    }
    int quiet = WELS_LOG_QUIET;
    dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam p;
    std::memset(&p, 0, sizeof p);
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    if (dec->Initialize(&p) != 0) {
        WelsDestroyDecoder(dec);
        *error = "OpenH264 Initialize failed";
        return -1;
    }
    // Without DECODER_OPTION_NUM_OF_THREADS the decoder runs on the
    // calling thread only.
    long pictures = 0;
    for (const auto& au : s.accessUnits) {
        uint8_t* dst[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof info);
        if (dec->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), dst, &info) != dsErrorFree) {
            *error = "OpenH264 reported an error";
            break;
        }
        if (info.iBufferStatus == 1)
            ++pictures;
    }
    // Pictures held back for reordering (High profile without the VUI's
    // reorder bound) come out at the end of the stream.
    int remaining = 0;
    dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    for (int i = 0; i < remaining && error->empty(); ++i) {
        uint8_t* dst[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof info);
        dec->FlushFrame(dst, &info);
        if (info.iBufferStatus == 1)
            ++pictures;
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    return error->empty() ? pictures : -1;
}

std::string checkTrov(const Stream& s)
{
    const Decoded ref = decodeLibav(s);
    const Decoded got = decodeTrov(s);
    if (!got.errors.empty())
        return "error: " + got.errors[0];
    const std::string diff = comparePictures(ref.pictures, got.pictures);
    if (!diff.empty())
        return "MISMATCH against libavcodec: " + diff;
    if (!s.reconstruction.empty()) {
        const std::string recon = comparePictures(s.reconstruction, got.pictures);
        if (!recon.empty())
            return "MISMATCH against the encoder's reconstruction: " + recon;
        return "bit-exact (libavcodec and the encoder's reconstruction)";
    }
    return "bit-exact (libavcodec)";
}

void printRow(const char* decoder, const Result& r, double trovFps)
{
    if (!r.error.empty()) {
        std::printf("    %-10s  error: %s\n", decoder, r.error.c_str());
        return;
    }
    if (trovFps > 0)
        std::printf("    %-10s %9.1f fps   %6.2fx TROV\n", decoder, r.fps, r.fps / trovFps);
    else
        std::printf("    %-10s %9.1f fps   (no TROV figure)\n", decoder, r.fps);
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 30;
    const double minSeconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    const bool trovOnly = argc > 3 && std::string(argv[3]) == "trov";
    std::printf("bench_codec_dec: %d pictures per stream, each decoder at least %.1f s, one thread\n", frames,
                minSeconds);
    struct Size {
        int w, h;
    };
    for (const Size size : {Size{640, 480}, Size{1280, 720}, Size{1920, 1080}}) {
        const std::vector<Picture> seq = makeSequence(size.w, size.h, frames);
        std::vector<Stream> streams;
        TrovOptions camera;
        streams.push_back(encodeTrov(seq, camera));
        X264Options high;
        high.profile = "high";
        high.cabac = true;
        high.transform8x8 = true;
        streams.push_back(encodeX264(seq, high));
        streams.back().name = "x264-high";
        X264Options baseline;
        streams.push_back(encodeX264(seq, baseline));
        streams.back().name = "x264-baseline";
        for (const Stream& s : streams) {
            size_t bytes = 0;
            for (const auto& au : s.accessUnits)
                bytes += au.size();
            std::printf("%dx%d %s: %zu pictures, %zu bytes\n", size.w, size.h, s.name.c_str(), s.accessUnits.size(),
                        bytes);
            if (!s.error.empty()) {
                std::printf("    stream not made: %s\n", s.error.c_str());
                continue;
            }
            std::printf("    TROV output: %s\n", checkTrov(s).c_str());
            const size_t n = s.accessUnits.size();
            const Result trov = timeIt(n, minSeconds, [&](std::string* e) { return trovPass(s, e); });
            printRow("TROV", trov, trov.fps);
            if (!trovOnly) {
                const Result libav = timeIt(n, minSeconds, [&](std::string* e) { return libavPass(s, e); });
                const Result oh = timeIt(n, minSeconds, [&](std::string* e) { return openh264Pass(s, e); });
                printRow("libavcodec", libav, trov.fps);
                printRow("OpenH264", oh, trov.fps);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
