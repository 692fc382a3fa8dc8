// trovdec: Annex-B H.264 in, cropped raw pictures (I420 for 4:2:0) out.
//
//   trovdec in.h264 out.yuv
//
// One line per failed unit goes to standard error; the exit status is
// non-zero when any unit failed.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "nal_scan.h"
#include "trov.h"
#include "trov_types.h"

namespace {

size_t pictureBytes(int width, int height, int yuvFormat)
{
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = yuvFormat == 0 ? static_cast<size_t>(width / 2) * (height / 2) : luma;
    return luma + 2 * chroma;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: trovdec in.h264 out.yuv\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "trovdec: cannot read %s\n", argv[1]);
        return 2;
    }
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::fprintf(stderr, "trovdec: cannot write %s\n", argv[2]);
        return 2;
    }
    TrovHandle dec = trovDecoderCreate(0);
    if (!dec) {
        std::fclose(out);
        std::fprintf(stderr, "trovdec: cannot create a decoder\n");
        return 2;
    }
    int failures = 0;
    long pictures = 0;
    auto emit = [&](const uint8_t* pic, int w, int h, int fmt) {
        if (pic && std::fwrite(pic, 1, pictureBytes(w, h, fmt), out) != pictureBytes(w, h, fmt)) {
            std::fprintf(stderr, "trovdec: write failed\n");
            ++failures;
        }
        ++pictures;
    };
    size_t at = 0;
    while (at < stream.size()) {
        int type = 0, sc = 0, last = 0;
        const size_t unit = nalNextUnit(stream.data() + at, stream.size() - at, &type, &sc, &last);
        if (unit == 0)
            break;
        const uint8_t* pic = nullptr;
        int w = 0, h = 0, fmt = 0, sliceType = 0;
        int rc = trovDecoderDecode(dec, stream.data() + at, static_cast<int>(unit), &pic, &w, &h, &fmt, &sliceType);
        if (rc == TROV_DECODE_PICTURE) {
            emit(pic, w, h, fmt);
            // The unit opened the next picture and was held back: again.
            if (type == 1 || type == 5)
                rc = trovDecoderDecode(dec, stream.data() + at, static_cast<int>(unit), &pic, &w, &h, &fmt,
                                       &sliceType);
        }
        if (rc == TROV_DECODE_ERROR) {
            std::fprintf(stderr, "trovdec: unit at byte %zu (type %d): %s\n", at, type, trovLastErrorText());
            ++failures;
        }
        at += unit;
    }
    const uint8_t* pic = nullptr;
    int w = 0, h = 0, fmt = 0, sliceType = 0;
    if (trovDecoderDecode(dec, nullptr, 0, &pic, &w, &h, &fmt, &sliceType) == TROV_DECODE_PICTURE)
        emit(pic, w, h, fmt);
    trovDecoderDestroy(dec);
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "trovdec: write failed\n");
        ++failures;
    }
    return failures ? 1 : 0;
}
