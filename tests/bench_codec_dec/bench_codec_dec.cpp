// bench_codec_dec: the speed of three decoders, one thread each, on the
// same streams: TROV's camera configuration and libx264 (High with CABAC and
// the 8x8 transform, and Baseline), at 640x480, 1280x720 and 1920x1080.
// TROV's output is checked against libavcodec's first, so a fast wrong
// decoder is shown as such.
//
// TROV's speed against each peer is the median over rounds of the ratio of
// two short passes run back to back, which goes first alternating, each timed
// by this thread's processor time: on a shared machine whose speed drifts
// from second to second, neighbouring passes see the same machine where runs
// of seconds one after the other do not.
//
//   bench_codec_dec [frames] [rounds] [trov|all] [stream]
//
// With "trov" only TROV's decoder is timed (for a profile of it alone);
// with a stream name ("1280x720 x264-baseline", or any part of one) only
// the streams whose name holds it are made and timed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <wels/codec_api.h>

#include "conformance_harness.h"
#include "trov.h"

using namespace conformance;

namespace {

// A pass decodes the stream this many times over at least, so that it lasts
// long enough to time yet stays short against the machine's drift.
constexpr double kMinPassSeconds = 0.05;

// The thread's processor time in seconds.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

long trovPass(const Stream &s, std::string *error)
{
    TrovHandle dec = trovDecoderCreate(0);
    if (!dec) {
        *error = "trovDecoderCreate failed";
        return -1;
    }
    long pictures = 0;
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, type = 0;
    for (const auto &au : s.accessUnits) {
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

long libavPass(const Stream &s, std::string *error)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        *error = "avcodec_open2 failed";
        return -1;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    long pictures = 0;
    for (const auto &au : s.accessUnits) {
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

long openh264Pass(const Stream &s, std::string *error)
{
    ISVCDecoder *dec = nullptr;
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
    for (const auto &au : s.accessUnits) {
        uint8_t *dst[3] = {};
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
        uint8_t *dst[3] = {};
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

std::string checkTrov(const Stream &s)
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

using PassFn = long (*)(const Stream &, std::string *);

// One pass: the stream decoded `repeats` times; its seconds, or -1 with
// *error set when a decode fails or loses pictures.
double timedPass(PassFn fn, const Stream &s, int repeats, size_t frames, std::string *error)
{
    const double start = threadSeconds();
    for (int k = 0; k < repeats; ++k) {
        const long n = fn(s, error);
        if (n < 0)
            return -1;
        if (static_cast<size_t>(n) != frames) {
            *error = std::to_string(n) + " of " + std::to_string(frames) + " pictures";
            return -1;
        }
    }
    return threadSeconds() - start;
}

struct Peer {
    const char *name;
    PassFn fn;
};

// TROV against one peer: `rounds` pairs of passes, the median of the ratio
// of the peer's time to TROV's (above 1: TROV is faster), and the median
// frame rates. Returns the median ratio, or -1 (after printing the error)
// when a pass fails.
double pairRow(const Peer &peer, const Stream &s, int repeats, int rounds)
{
    const size_t frames = s.accessUnits.size();
    std::vector<double> ratios, trovFps, peerFps;
    std::string error;
    for (int r = 0; r < rounds; ++r) {
        double seconds[2] = {};
        for (int k = 0; k < 2; ++k) {
            const bool trovTurn = k == (r & 1);
            const double t = timedPass(trovTurn ? &trovPass : peer.fn, s, repeats, frames, &error);
            if (t < 0) {
                std::printf("    %-10s error (%s): %s\n", peer.name, trovTurn ? "TROV" : peer.name, error.c_str());
                return -1;
            }
            seconds[trovTurn ? 0 : 1] = t;
        }
        ratios.push_back(seconds[1] / seconds[0]);
        trovFps.push_back(repeats * frames / seconds[0]);
        peerFps.push_back(repeats * frames / seconds[1]);
    }
    std::printf("    against %-10s %5.2fx   (median %.1f against %.1f fps; ratios %.2f to %.2f)\n", peer.name,
                median(ratios), median(trovFps), median(peerFps), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    return median(ratios);
}

struct Summary {
    std::string stream;
    double ratio[2] = {-1, -1};
};

} // namespace

int main(int argc, char **argv)
{
    // A count that is not a whole positive number, or a mode other than the
    // two, is a mistake to be told, not a run of nothing.
    auto count = [](const char *text, int &out) {
        char *end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (end == text || *end != 0 || v < 1 || v > 100000)
            return false;
        out = int(v);
        return true;
    };
    int frames = 30, rounds = 15;
    const bool modeOk = argc <= 3 || std::string(argv[3]) == "trov" || std::string(argv[3]) == "all";
    if (argc > 5 || (argc > 1 && !count(argv[1], frames)) || (argc > 2 && !count(argv[2], rounds)) || !modeOk) {
        std::fprintf(stderr, "usage: bench_codec_dec [frames] [rounds] [trov|all] [stream]\n"
                             "  frames, rounds: whole numbers from 1 (defaults 30 and 15)\n");
        return 2;
    }
    const bool trovOnly = argc > 3 && std::string(argv[3]) == "trov";
    const std::string only = argc > 4 ? argv[4] : "";
    auto wanted = [&only](const std::string &name) { return name.find(only) != std::string::npos; };
    std::printf(
        "bench_codec_dec: %d pictures per stream, one thread, TROV's speed against each peer as the median\n"
        "over %d rounds of the ratio of back-to-back passes of at least %.2f s (processor time of this thread)\n",
        frames, rounds, kMinPassSeconds);
    const Peer peers[] = {{"libavcodec", &libavPass}, {"OpenH264", &openh264Pass}};
    std::vector<Summary> table;
    struct Size {
        int w, h;
    };
    for (const Size size : {Size{640, 480}, Size{1280, 720}, Size{1920, 1080}}) {
        const std::string prefix = std::to_string(size.w) + "x" + std::to_string(size.h) + " ";
        if (!wanted(prefix + "trov-camera") && !wanted(prefix + "x264-high") && !wanted(prefix + "x264-baseline"))
            continue;
        const std::vector<Picture> seq = makeSequence(size.w, size.h, frames);
        std::vector<Stream> streams;
        if (wanted(prefix + "trov-camera")) {
            TrovOptions camera;
            streams.push_back(encodeTrov(seq, camera));
        }
        if (wanted(prefix + "x264-high")) {
            X264Options high;
            high.profile = "high";
            high.cabac = true;
            high.transform8x8 = true;
            streams.push_back(encodeX264(seq, high));
            streams.back().name = "x264-high";
        }
        if (wanted(prefix + "x264-baseline")) {
            X264Options baseline;
            streams.push_back(encodeX264(seq, baseline));
            streams.back().name = "x264-baseline";
        }
        for (const Stream &s : streams) {
            size_t bytes = 0;
            for (const auto &au : s.accessUnits)
                bytes += au.size();
            std::printf("%dx%d %s: %zu pictures, %zu bytes\n", size.w, size.h, s.name.c_str(), s.accessUnits.size(),
                        bytes);
            if (!s.error.empty()) {
                std::printf("    stream not made: %s\n", s.error.c_str());
                continue;
            }
            std::printf("    TROV output: %s\n", checkTrov(s).c_str());
            const size_t n = s.accessUnits.size();
            // The first pass touches the decoders' code and memory and sets
            // how many decodes of the stream make one pass.
            std::string error;
            const double once = timedPass(&trovPass, s, 1, n, &error);
            if (once < 0) {
                std::printf("    TROV error: %s\n", error.c_str());
                continue;
            }
            const int repeats = std::max(1, static_cast<int>(kMinPassSeconds / std::max(once, 1e-6)) + 1);
            Summary row;
            row.stream = std::to_string(size.w) + "x" + std::to_string(size.h) + " " + s.name;
            if (trovOnly) {
                std::vector<double> fps;
                for (int r = 0; r < rounds; ++r) {
                    const double t = timedPass(&trovPass, s, repeats, n, &error);
                    if (t < 0)
                        break;
                    fps.push_back(repeats * n / t);
                }
                if (!fps.empty())
                    std::printf("    TROV %.1f fps (median of %zu passes)\n", median(fps), fps.size());
            } else {
                for (int p = 0; p < 2; ++p) {
                    std::string warm;
                    timedPass(peers[p].fn, s, 1, n, &warm);
                    row.ratio[p] = pairRow(peers[p], s, repeats, rounds);
                }
            }
            table.push_back(row);
            std::fflush(stdout);
        }
    }
    if (!trovOnly) {
        std::printf("\nTROV's speed against each peer (median ratio of paired passes; above 1: TROV is faster):\n"
                    "  %-24s %10s %10s\n",
                    "stream", peers[0].name, peers[1].name);
        for (const Summary &row : table) {
            std::printf("  %-24s", row.stream.c_str());
            for (const double r : row.ratio) {
                if (r < 0)
                    std::printf(" %10s", "error");
                else
                    std::printf(" %9.2fx", r);
            }
            std::printf("\n");
        }
    }
    return 0;
}
