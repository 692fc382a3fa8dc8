// trovdec: Annex-B H.264 in, cropped raw pictures (I420 for 4:2:0) out.
//
//   trovdec [--nal-list] in.h264 out.yuv
//
// With --nal-list the input is trovenc's packed NAL lists, one per
// picture, whose records give every unit's size.
//
// One line per failed unit goes to standard error; the exit status is
// non-zero when any unit failed.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "nal_list.h"
#include "trov.h"
#include "trov_types.h"

namespace {

size_t pictureBytes(int width, int height, int yuvFormat)
{
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = yuvFormat == 0 ? static_cast<size_t>(width / 2) * (height / 2) : luma;
    return luma + 2 * chroma;
}

struct Output {
    FILE *file = nullptr;
    int failures = 0;
    long pictures = 0;

    void emit(const uint8_t *pic, int w, int h, int fmt)
    {
        if (pic && std::fwrite(pic, 1, pictureBytes(w, h, fmt), file) != pictureBytes(w, h, fmt)) {
            std::fprintf(stderr, "trovdec: write failed\n");
            ++failures;
        }
        ++pictures;
    }
};

// Hands every unit of the walk to the decoder; offsets in the messages
// count from base.
void decodeUnits(TrovHandle dec, TrovNalWalk *walk, const uint8_t *base, Output *out)
{
    for (int type = trovFindNextNal(walk); type >= 0; trovAdvanceNal(walk), type = trovFindNextNal(walk)) {
        const uint8_t *unit = nullptr;
        int size = 0;
        if (!trovGetCurrentNal(walk, &unit, &size))
            break;
        const uint8_t *pic = nullptr;
        int w = 0, h = 0, fmt = 0, sliceType = 0;
        int rc = trovDecoderDecode(dec, unit, size, &pic, &w, &h, &fmt, &sliceType);
        if (rc == TROV_DECODE_PICTURE) {
            out->emit(pic, w, h, fmt);
            // The unit opened the next picture and was held back: again.
            if (type == TROV_NAL_SLICE || type == TROV_NAL_IDR)
                rc = trovDecoderDecode(dec, unit, size, &pic, &w, &h, &fmt, &sliceType);
        }
        if (rc == TROV_DECODE_ERROR) {
            std::fprintf(stderr, "trovdec: unit at byte %td (type %d): %s\n", unit - base, type, trovLastErrorText());
            ++out->failures;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const bool packed = argc == 4 && std::strcmp(argv[1], "--nal-list") == 0;
    if (argc != 3 && !packed) {
        std::fprintf(stderr, "usage: trovdec [--nal-list] in.h264 out.yuv\n");
        return 2;
    }
    const char *inPath = argv[argc - 2];
    const char *outPath = argv[argc - 1];
    std::ifstream in(inPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "trovdec: cannot read %s\n", inPath);
        return 2;
    }
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Output out;
    out.file = std::fopen(outPath, "wb");
    if (!out.file) {
        std::fprintf(stderr, "trovdec: cannot write %s\n", outPath);
        return 2;
    }
    TrovHandle dec = trovDecoderCreate(0);
    if (!dec) {
        std::fclose(out.file);
        std::fprintf(stderr, "trovdec: cannot create a decoder\n");
        return 2;
    }
    // Some 16 kB: off the stack.
    auto walk = std::make_unique<TrovNalWalk>();
    if (packed) {
        size_t at = 0;
        while (at < stream.size()) {
            const long n = trovUnpackNalList(walk.get(), stream.data() + at, stream.size() - at);
            if (n < 0) {
                std::fprintf(stderr, "trovdec: the NAL list at byte %zu is damaged or cut short\n", at);
                ++out.failures;
                break;
            }
            decodeUnits(dec, walk.get(), stream.data(), &out);
            at += static_cast<size_t>(n);
        }
    } else {
        trovStartNalWalk(walk.get(), stream.data(), stream.size(), nullptr);
        decodeUnits(dec, walk.get(), stream.data(), &out);
    }
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, sliceType = 0;
    if (trovDecoderDecode(dec, nullptr, 0, &pic, &w, &h, &fmt, &sliceType) == TROV_DECODE_PICTURE)
        out.emit(pic, w, h, fmt);
    trovDecoderDestroy(dec);
    if (std::fclose(out.file) != 0) {
        std::fprintf(stderr, "trovdec: write failed\n");
        ++out.failures;
    }
    return out.failures ? 1 : 0;
}
