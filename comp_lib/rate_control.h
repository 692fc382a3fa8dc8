// Rate control of the TROV encoder: a QP controller that keeps encoded frame
// sizes near a target. One state serves the whole process (every encoder
// shares it) under one lock.
#pragma once

// Every history entry and the target = target bytes per frame; width and
// height are not used.
void trovRateControlInit(int targetBytesPerFrame, int width, int height);
// The QP for the next frame after a frame of frameBytes coded at qp.
int trovRateControlUpdate(int qp, int frameBytes, int wasIntra);

// The QP of the first frame for a budget of targetBytesPerFrame at
// width x height: one fixed start codes the first (intra) frame of a small
// budget at many times its share.
int trovRateControlStartQp(int targetBytesPerFrame, int width, int height);

// The same two steps under their inner names.
void trovRateControlReset(int targetBytesPerFrame, int width, int height);
int trovRateControlNextQp(int qp, int frameBytes, int wasIntra);
