// trovenc: raw I420 in, Annex-B H.264 out, optionally the encoder's
// reconstruction out.
//
//   trovenc --size WxH [--config camera|sip|share] [--qp N | --kbps N]
//           [--frames N] in.yuv out.h264 [--recon recon.yuv]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_enc.h"
#include "rate_control.h"

namespace {

// The byte budget of a slice, the senders' packet-sized slices.
constexpr int kSliceBytes = 960;

void usage()
{
    std::fprintf(stderr,
                 "usage: trovenc --size WxH [--config camera|sip|share] [--qp N | --kbps N] [--frames N] "
                 "in.yuv out.h264 [--recon recon.yuv]\n");
}

bool parseInt(const char* s, int lo, int hi, int* out)
{
    if (!s || !*s)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 0, height = 0, qp = 30, kbps = 0, frames = -1;
    int preset = TROV_ENC_CAMERA;
    bool qpGiven = false;
    const char* reconPath = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--size") {
            const char* v = value();
            int w = 0, h = 0;
            char extra = 0;
            if (!v || std::sscanf(v, "%dx%d%c", &w, &h, &extra) != 2 || w < 16 || h < 16 || w > 8688 ||
                h > 8688 || (w % 2) || (h % 2)) {
                std::fprintf(stderr, "trovenc: bad --size '%s' (even WxH, 16 to 8688)\n", v ? v : "");
                return 2;
            }
            width = w;
            height = h;
        } else if (a == "--config") {
            const char* v = value();
            const std::string c = v ? v : "";
            if (c == "camera")
                preset = TROV_ENC_CAMERA;
            else if (c == "sip")
                preset = TROV_ENC_SIP;
            else if (c == "share")
                preset = TROV_ENC_SHARE;
            else {
                std::fprintf(stderr, "trovenc: unknown --config '%s' (camera, sip or share)\n", c.c_str());
                return 2;
            }
        } else if (a == "--qp") {
            if (!parseInt(value(), 0, 51, &qp)) {
                std::fprintf(stderr, "trovenc: --qp needs a number from 0 to 51\n");
                return 2;
            }
            qpGiven = true;
        } else if (a == "--kbps") {
            if (!parseInt(value(), 1, 100000, &kbps)) {
                std::fprintf(stderr, "trovenc: --kbps needs a number from 1 to 100000\n");
                return 2;
            }
        } else if (a == "--frames") {
            if (!parseInt(value(), 1, 1000000, &frames)) {
                std::fprintf(stderr, "trovenc: --frames needs a positive number\n");
                return 2;
            }
        } else if (a == "--recon") {
            reconPath = value();
            if (!reconPath) {
                std::fprintf(stderr, "trovenc: --recon needs a file name\n");
                return 2;
            }
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "trovenc: unknown option '%s'\n", a.c_str());
            usage();
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (width == 0 || files.size() != 2) {
        usage();
        return 2;
    }
    if (qpGiven && kbps) {
        std::fprintf(stderr, "trovenc: give either --qp or --kbps, not both\n");
        return 2;
    }
    FILE* in = std::fopen(files[0], "rb");
    if (!in) {
        std::fprintf(stderr, "trovenc: cannot open input '%s': %s\n", files[0], std::strerror(errno));
        return 1;
    }
    FILE* out = std::fopen(files[1], "wb");
    if (!out) {
        std::fprintf(stderr, "trovenc: cannot write output '%s': %s\n", files[1], std::strerror(errno));
        std::fclose(in);
        return 1;
    }
    FILE* rec = nullptr;
    if (reconPath) {
        rec = std::fopen(reconPath, "wb");
        if (!rec) {
            std::fprintf(stderr, "trovenc: cannot write reconstruction '%s': %s\n", reconPath, std::strerror(errno));
            std::fclose(in);
            std::fclose(out);
            return 1;
        }
    }
    const int frameRate = 25;
    TrovEncSettings s = trovEncPresetSettings(preset, width, height, frameRate);
    TrovEncoderInstance* enc = trovEncCreate(s);
    if (!enc) {
        std::fprintf(stderr, "trovenc: the encoder could not be created for %dx%d\n", width, height);
        return 1;
    }
    const size_t frameBytes = static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
    std::vector<uint8_t> picture(frameBytes);
    std::vector<uint8_t> buffer(static_cast<size_t>((width + 15) / 16 * 16) * ((height + 15) / 16 * 16) * 4 + 65536);
    if (kbps) {
        trovRateControlInit(static_cast<int>(kbps * 1000.0 * 0.125 / frameRate), width, height);
        qp = 34;
    }
    int rc = 0, coded = 0;
    long long totalBytes = 0;
    while (frames < 0 || coded < frames) {
        const size_t got = std::fread(picture.data(), 1, frameBytes, in);
        if (got == 0)
            break;
        if (got != frameBytes) {
            std::fprintf(stderr, "trovenc: input ends inside frame %d (%zu of %zu bytes)\n", coded, got, frameBytes);
            rc = 1;
            break;
        }
        const int* sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t* recon = nullptr;
        const int r = trovEncEncodeFrame(enc, picture.data(), qp, 0, &intra, 2, kSliceBytes, 0, 0, buffer.data(),
                                         buffer.size(), &sizes, &total, &recon);
        if (r < 0) {
            std::fprintf(stderr, "trovenc: frame %d could not be encoded\n", coded);
            rc = 1;
            break;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(total), out) != static_cast<size_t>(total) ||
            (rec && std::fwrite(recon, 1, frameBytes, rec) != frameBytes)) {
            std::fprintf(stderr, "trovenc: write failed: %s\n", std::strerror(errno));
            rc = 1;
            break;
        }
        totalBytes += total;
        if (kbps)
            qp = trovRateControlUpdate(qp, total, intra);
        ++coded;
    }
    if (frames > 0 && coded < frames && rc == 0) {
        std::fprintf(stderr, "trovenc: input holds only %d of %d frames\n", coded, frames);
        rc = 1;
    }
    if (coded == 0 && rc == 0) {
        std::fprintf(stderr, "trovenc: input holds no whole frame\n");
        rc = 1;
    }
    trovEncDestroy(enc);
    std::fclose(in);
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "trovenc: closing the output failed\n");
        rc = 1;
    }
    if (rec && std::fclose(rec) != 0)
        rc = 1;
    if (rc == 0)
        std::fprintf(stderr, "trovenc: %d frames, %lld bytes\n", coded, totalBytes);
    return rc;
}
