// Picture control of the TROV decoder: the walk over the NAL units of one
// call, parameter-set activation, picture start and end, and the cropped
// output picture.
//
// Parameter sets are activated only at an IDR picture and only when their
// content differs from the active pair; a non-IDR slice that names sets
// whose content differs from the active ones is refused, so a stream cannot
// change the geometry under an open run of pictures. Every slice's first
// macroblock is checked against the active geometry.
//
// A picture is shown only when every slice of it decoded and its slices
// produced every macroblock; otherwise it reports an error (it still serves
// as a reference). A frame_num gap is filled with gap frames when the
// sequence allows gaps and reported as an error (a lost reference) when not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parset.h"

struct TrovContext;
struct TrovFrameDecoder;

// Geometry of the active parameter sets.
struct TrovDecGeometry {
    int valid = 0;
    int yuvFormat = 0; // 0 for 4:2:0, 1 for 4:4:4
    int width = 0; // coded size in samples
    int height = 0;
    int mbWidth = 0;
    int mbHeight = 0;
    int mbCount = 0;
    int outputWidth = 0; // cropped size
    int outputHeight = 0;
    int cropLeft = 0; // luma samples
    int cropTop = 0;
    int outputChromaWidth = 0;
    int outputChromaHeight = 0;
    int storeCount = 0; // num_ref_frames + 1
};

TrovFrameDecoder *trovCreateFrameDecoder(int stopAtLastMb);
void trovDestroyFrameDecoder(TrovFrameDecoder *dec);

// One buffer of Annex-B units; returns a TrovDecodeStatus (trov.h). A null
// data pointer finishes the open picture.
int trovDecodeNalUnits(TrovFrameDecoder *dec, TrovContext *ctx, const uint8_t *data, size_t length,
                       const uint8_t **picture, int *width, int *height, int *yuvFormat, int *sliceType);

// Derives the geometry of an SPS/PPS pair: 0, or -1 with the reason sent to
// the error sink (sets not valid, unsupported format or cropping).
int trovDeriveGeometryDec(const TrovSps *sps, const TrovPps *pps, TrovDecGeometry *out);

// The active geometry (valid 0 before the first activation).
const TrovDecGeometry *trovFrameDecoderGeometry(const TrovFrameDecoder *dec);
