// Decoder of the JPEG pictures that cameras deliver as MJPEG: baseline
// sequential DCT with Huffman coding (T.81), 8-bit, up to four components,
// any sampling layout whose luma factors are 1 or 2 each way and whose
// other components' factors divide the luma's, restart intervals, and
// frames without Huffman tables (the Annex K tables are used then). No progressive, lossless, arithmetic or 12-bit
// images. The output is packed 4:2:2 (Y0 U Y1 V), which the MJPEG converter turns into I420.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Builds the built-in Huffman tables; called once by main next to
// initColorTables (the decoder also builds them on first use).
void initDecoderTables();

enum JpegResult : int {
    JpegOk = 0,
    JpegNoMemory = -1,
    JpegNotJpeg = 1, // no data, or no SOI at its start
    JpegBadPrecision = 2, // sample precision other than 8
    JpegOtherSize = 3, // the picture is not of the size the caller expects
    JpegBadSize = 5, // width or height 0 or not a multiple of 8
    JpegTooManyComponents = 6,
    JpegBadSampling = 7, // a sampling factor above 3
    JpegBadTableId = 8, // quantisation id above 3, Huffman selector above 1
    JpegBadScan = 9, // no scan components, luma factors not 1 or 2, others not dividing them
    JpegUnknownComponent = 10,
    JpegMissingRestart = 12,
    JpegMissingEnd = 13,
    JpegBadHeader = 14, // no frame or scan header, a refused DHT or DQT, a marker error
    JpegBuiltinTables = -14,
};

// Decodes the JPEG image in data[0, length) into out as packed 4:2:2 rows
// of width x 2 bytes. width x height is the size the caller expects: an
// image of another size is refused with JpegOtherSize and its size written
// back, so nothing is ever allocated from what the image claims. out is
// grown to width x (height + 8) x 2 bytes when smaller. Never reads outside
// data[0, length), also when the image lacks its EOI or carries broken
// entropy data. Every refusal returns at once; out then holds what was
// written before. Safe to call from several threads at once.
int jpegDecode(std::vector<uint8_t> &out, const uint8_t *data, size_t length, int &width, int &height);
