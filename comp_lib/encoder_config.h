// Encoder configuration: geometry, temporal-layer pattern, refresh windows,
// profile and level, and the frame arena planned in two passes.
#pragma once

#include "codec_context.h"

// Coded size, strides and plane sizes; false for a size the codec does not
// hold (at most 36864 macroblocks, 543 in either direction).
bool trovDeriveGeometry(TrovGeometry *g, int width, int height, int yuvFormat);

// The repeating pattern for L temporal levels, ratios (L - 1 values, null =
// all 1), first non-reference layer a and reference count R. 0, or -1 when
// it exceeds 5 levels, 64 positions or 12 references.
int trovBuildTemporalPattern(TrovTemporalPattern *p, int levels, const int *ratios, int firstNonRefLayer, int refs);

void trovSetLayerQpOffsets(TrovContext *ctx, const int *offsets);

// Every request of the encoder's frame arena, in order; run once counting
// and once carving. 0 or -10.
int trovPlanEncoderArena(TrovContext *ctx, TrovMemPlan *plan);

struct TrovEncoderParams;
// The encoder's initialisation from the 19 creation values: 0, -1 for
// values the encoder does not hold, -10 when memory runs out.
int trovInitEncoder(TrovContext *ctx, int width, int height, int idrMode, int refCount, int motionMethod,
                    int searchRounds, int subPelLevel, int staticThreshold, int yuvFormat,
                    const TrovEncoderParams *params, int intraRefreshRate, int constrainedIntraPred, int intraInP,
                    int intraPeriod, int temporalLevels, const int *layerRatios, int firstNonRefLayer,
                    int maxQpLowering, int skipRefreshRate);
// Releases the frame arena.
void trovReleaseEncoder(TrovContext *ctx);
