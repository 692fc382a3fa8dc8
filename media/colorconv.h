// Conversion of camera samples and RGB bitmaps into I420, the one picture
// format inside the client (luma plane, then U, then V, each chroma plane a
// quarter of the luma, rows packed). A fixed-point BT.601 transform in full
// range (luma 0..255), through product tables built once.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the process-wide product and clamp tables every converter reads;
// called once by main before the application object exists and again by
// every camera open. Calling it again writes the same values.
void initColorTables();

// Format codes of camera samples: the index into ConversionMatrix.
enum CaptureFormat : int {
    FormatI420 = 0,
    FormatYuy2 = 1,
    FormatRgb32 = 2,
    FormatRgb24 = 3,
    FormatUyvy = 7,
    FormatMjpeg = 8,
    FormatCount = 9,
};

// A whole-frame converter: writes width x height x 3/2 bytes of I420 into
// dst. dstWidth is not consulted (pictures are packed). srcBytes is how much
// of src the camera filled; only the MJPEG converter reads a variable
// amount, the others read their fixed frame size. RGB sources are
// bottom-up rows (B G R [x]); sizes are even in both directions. True when
// dst holds the sample's own picture (only the MJPEG converter can fail).
using FrameConverter = bool (*)(uint8_t *dst, int dstWidth, const uint8_t *src, size_t srcBytes, int width, int height);

// Indexed by CaptureFormat; null for the reserved codes 4, 5 and 6.
extern const FrameConverter ConversionMatrix[FormatCount];

// dst may be src: the capture lets an I420 camera fill its output buffer.
bool i420Copy(uint8_t *dst, int dstWidth, const uint8_t *src, size_t srcBytes, int width, int height);
bool yuy2ToI420(uint8_t *dst, int dstWidth, const uint8_t *src, size_t srcBytes, int width, int height);
bool uyvyToI420(uint8_t *dst, int dstWidth, const uint8_t *src, size_t srcBytes, int width, int height);
bool rgb32ToI420(uint8_t *dst, int dstWidth, const uint8_t *src, size_t srcBytes, int width, int height);
bool rgb24ToI420(uint8_t *dst, int dstWidth, const uint8_t *src, size_t srcBytes, int width, int height);
// Decodes one JPEG image (src, srcBytes) of exactly width x height. When it
// does not decode, or is of another size, dst receives the last picture
// that did decode (mid-grey before the first) and the result is false.
bool mjpegToI420(uint8_t *dst, int dstWidth, const uint8_t *src, size_t srcBytes, int width, int height);

// Rectangle converters: a top-down, packed bitmap of bw x bh pixels into
// the I420 frame of fw x fh at (x, y), chroma averaged over each 2x2 block.
// The part of the rectangle outside the frame is left out; an odd last
// column or row of the bitmap is not converted.
void rgb32RectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh);
void rgb24RectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh);
void rgb565RectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh);
void rgb555RectToI420(uint8_t *frame, int fw, int fh, int x, int y, const uint8_t *bitmap, int bw, int bh);
