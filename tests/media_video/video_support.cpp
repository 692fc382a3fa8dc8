/*
 * Produces test material and the reference results to compare with: synthetic I420 pictures and
 * JPEG streams on one side, libswscale's conversions and libjpeg's decode on the other. Pictures
 * are tightly packed, without row padding, and 4:2:0 chroma sizes are rounded down. A JPEG can go
 * from makeJpeg through stripDht to a decoder, with referenceDecode giving the planes to expect.
 * libjpeg errors jump back into the calling function, which then returns an empty vector or false.
 */
#include "video_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>

extern "C" {
#include <jpeglib.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace videotest {

int maxDiff(const uint8_t *a, const uint8_t *b, size_t n)
{
    int m = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        if (d > m)
            m = d;
    }
    return m;
}

namespace {

// The 4:2:0 planar formats give 0 here and are laid out separately below. A new packed format
// needs its entry, because swsConvert sizes its output from it.
int bytesPerPixel(int fmt)
{
    switch (fmt) {
    case AV_PIX_FMT_BGR24:
    case AV_PIX_FMT_RGB24: return 3;
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_BGR0: return 4;
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_UYVY422: return 2;
    case AV_PIX_FMT_GRAY8: return 1;
    default: return 0;
    }
}

void fillPointers(int fmt, uint8_t *base, int w, int h, uint8_t *planes[4], int strides[4])
{
    std::memset(planes, 0, sizeof(uint8_t *) * 4);
    std::memset(strides, 0, sizeof(int) * 4);
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        planes[0] = base;
        planes[1] = base + w * h;
        planes[2] = planes[1] + (w / 2) * (h / 2);
        strides[0] = w;
        strides[1] = strides[2] = w / 2;
    } else {
        planes[0] = base;
        strides[0] = w * bytesPerPixel(fmt);
    }
}

size_t frameBytes(int fmt, int w, int h)
{
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P)
        return size_t(w) * h + 2 * size_t(w / 2) * (h / 2);
    return size_t(w) * h * bytesPerPixel(fmt);
}

} // namespace

// A dstW or dstH of 0 keeps the source size. The result is empty when libswscale offers no context
// for the formats and sizes.
std::vector<uint8_t> swsConvert(const uint8_t *src, int srcFormat, int w, int h, int dstFormat, int flags, int dstW,
                                int dstH)
{
    // The full-range format we compare against is reported as deprecated.
    av_log_set_level(AV_LOG_ERROR);
    if (!dstW)
        dstW = w;
    if (!dstH)
        dstH = h;
    SwsContext *ctx = sws_getContext(w, h, AVPixelFormat(srcFormat), dstW, dstH, AVPixelFormat(dstFormat), flags,
                                     nullptr, nullptr, nullptr);
    std::vector<uint8_t> out(frameBytes(dstFormat, dstW, dstH));
    if (!ctx)
        return {};
    uint8_t *sp[4], *dp[4];
    int ss[4], ds[4];
    fillPointers(srcFormat, const_cast<uint8_t *>(src), w, h, sp, ss);
    fillPointers(dstFormat, out.data(), dstW, dstH, dp, ds);
    sws_scale(ctx, sp, ss, 0, h, dp, ds);
    sws_freeContext(ctx);
    return out;
}

std::vector<uint8_t> swsAreaPlane(const uint8_t *src, int sW, int sH, int dW, int dH)
{
    return swsConvert(src, AV_PIX_FMT_GRAY8, sW, sH, AV_PIX_FMT_GRAY8, SWS_AREA | SWS_ACCURATE_RND, dW, dH);
}

// Both w and h must be at least 2, or the gradients divide by zero. The seed shifts luma only:
// with 0 it runs from 64 to (255 + 128) / 2 + 64 = 255, so a positive seed clips near the bottom
// right corner.
std::vector<uint8_t> patternI420(int w, int h, int seed)
{
    std::vector<uint8_t> p(size_t(w) * h + 2 * size_t(w / 2) * (h / 2));
    uint8_t *y = p.data(), *u = y + w * h, *v = u + (w / 2) * (h / 2);
    // Smooth gradients with soft bands: area scaling of such content is
    // well defined, so two scalers agree closely.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            y[r * w + c] = uint8_t(std::min(255, (c * 255 / (w - 1) + r * 128 / (h - 1)) / 2 + 64 + seed));
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            u[r * (w / 2) + c] = uint8_t(64 + (c * 128) / (w / 2));
            v[r * (w / 2) + c] = uint8_t(64 + (r * 128) / (h / 2));
        }
    return p;
}

namespace {

struct ErrorManager {
    // Must stay the first member: onError casts libjpeg's pointer to it back to the whole struct.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg's default handler ends the process, and error_exit may not return, hence the jump.
void onError(j_common_ptr info) { longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1); }

} // namespace

std::vector<uint8_t> makeJpeg(const JpegOptions &o)
{
    jpeg_compress_struct c;
    ErrorManager err;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    // Built before setjmp, so that the error return still destroys it properly.
    std::vector<uint8_t> rgb(size_t(o.width) * o.height * 3);
    for (int r = 0; r < o.height; ++r)
        for (int x = 0; x < o.width; ++x) {
            uint8_t *p = &rgb[(size_t(r) * o.width + x) * 3];
            if (o.flat) {
                // One colour per 8x8 block leaves luma with DC coefficients alone. Block row 1,
                // column 2 gives b = 7 + 26 = 33 and a red of 33 * 37 = 1221, stored as 197.
                const int b = (r / 8) * 7 + (x / 8) * 13;
                p[0] = uint8_t(b * 37);
                p[1] = uint8_t(b * 91 + 40);
                p[2] = uint8_t(b * 53 + 90);
            } else {
                p[0] = uint8_t(x * 255 / std::max(1, o.width - 1));
                p[1] = uint8_t(r * 255 / std::max(1, o.height - 1));
                p[2] = uint8_t(((x / 4 + r / 4) & 1) ? 200 : 40);
            }
        }
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(o.width);
    c.image_height = JDIMENSION(o.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Needs in_color_space set and must precede the settings below, which it would reset.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, TRUE);
    if (o.components == 1)
        jpeg_set_colorspace(&c, JCS_GRAYSCALE);
    // Chroma stays at 1x1, so 2x2 here gives 4:2:0 and 2x1 gives 4:2:2. jpeg_set_colorspace resets
    // the factors and therefore comes first.
    c.comp_info[0].h_samp_factor = o.hSampling;
    c.comp_info[0].v_samp_factor = o.vSampling;
    c.restart_interval = unsigned(o.restartInterval);
    // Keeps the standard Huffman tables, the ones a decoder can fall back on once stripDht has
    // removed them from the stream.
    c.optimize_coding = FALSE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &rgb[size_t(c.next_scanline) * o.width * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

std::vector<uint8_t> stripDht(const std::vector<uint8_t> &jpeg)
{
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const int marker = jpeg[i + 1];
        // The length counts its own two bytes but not the marker: a DHT of length 31 spans 33
        // bytes.
        const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        // Entropy-coded data after SOS carries no lengths, so the walk ends here and the rest is
        // copied as it stands.
        if (marker == 0xDA)
            break;
        if (marker != 0xC4)
            out.insert(out.end(), jpeg.begin() + long(i), jpeg.begin() + long(i + 2 + len));
        i += 2 + len;
    }
    out.insert(out.end(), jpeg.begin() + long(i), jpeg.end());
    return out;
}

bool referenceDecode(const std::vector<uint8_t> &jpeg, Plane &y, Plane &cb, Plane &cr)
{
    jpeg_decompress_struct d;
    ErrorManager err;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Set after jpeg_read_header, which chooses its own default. YCbCr output avoids a conversion
    // to RGB and its rounding.
    d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    // Chroma is brought to luma size by repeating samples, not by interpolation.
    d.do_fancy_upsampling = FALSE;
    d.do_block_smoothing = FALSE;
    jpeg_start_decompress(&d);
    const int w = int(d.output_width), h = int(d.output_height), n = d.output_components;
    for (Plane *p : {&y, &cb, &cr}) {
        p->width = w;
        p->height = h;
        // 128 is neutral chroma, which cb and cr keep when the JPEG is grey.
        p->data.assign(size_t(w) * h, 128);
    }
    std::vector<uint8_t> row(size_t(w) * n);
    while (d.output_scanline < d.output_height) {
        const int r = int(d.output_scanline);
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&d, rows, 1);
        for (int x = 0; x < w; ++x) {
            y.data[size_t(r) * w + x] = row[size_t(x) * n];
            if (n == 3) {
                cb.data[size_t(r) * w + x] = row[size_t(x) * n + 1];
                cr.data[size_t(r) * w + x] = row[size_t(x) * n + 2];
            }
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

} // namespace videotest
