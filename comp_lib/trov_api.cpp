// The codec's function interface: instance blocks, encoder and decoder
// calls, processor information and version texts.
#include "trov.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec_context.h"
#include "encoder_config.h"
#include "encoder_state.h"
#include "frame_dec.h"
#include "frame_enc.h"
#include "kernel_select.h"
#include "memalloc.h"
#include "parset.h"
#include "smcputopology.h"
#include "vlc_dec.h"

namespace {


// The handle and the context in one zero-filled block, both carved by
// the memory plan.
int planBlock(TrovMemPlan *plan, TrovHandleBlock **handle, void **contextMemory)
{
    void *h = nullptr;
    void *c = nullptr;
    // Both passes must reserve the same sizes in the same order, since the counting pass fixes how
    // much the carving pass can hand out. TROV_OK is 0, so OR-ing the results leaves rc zero only
    // when both reservations succeed.
    int rc = trovMemPlanReserve(plan, &h, sizeof(TrovHandleBlock));
    rc |= trovMemPlanReserve(plan, &c, sizeof(TrovContext));
    if (rc)
        return TROV_OUT_OF_MEMORY;
    // Only the carving pass stores addresses; after the counting pass the caller's pointers are
    // unchanged.
    if (!plan->counting) {
        *handle = static_cast<TrovHandleBlock *>(h);
        *contextMemory = c;
    }
    return TROV_OK;
}

// Runs planBlock twice, first to total the sizes and then to carve one allocation, and builds the
// context in place inside it. Returns null on failure, with nothing left allocated.
TrovHandleBlock *createBlock()
{
    TrovMemPlan plan;
    TrovHandleBlock *handle = nullptr;
    void *contextMemory = nullptr;
    trovMemPlanBeginCount(&plan);
    if (planBlock(&plan, &handle, &contextMemory) != TROV_OK)
        return nullptr;
    void *block = nullptr;
    if (trovMemPlanBeginCarve(&plan, &block) != TROV_OK)
        return nullptr;
    if (planBlock(&plan, &handle, &contextMemory) != TROV_OK) {
        std::free(block);
        return nullptr;
    }
    // The block is raw zeroed memory, so the constructor has to run: the coding context has
    // non-zero defaults, such as qp 26 and chromaMbSize 8, that zero-filling would not give.
    handle->context = new (contextMemory) TrovContext();
    // Set after construction so that the constructor cannot overwrite it. freeBlock gets the
    // address to free from here.
    handle->context->instanceBlock = block;
    return handle;
}

void freeBlock(TrovHandleBlock *handle)
{
    if (!handle || !handle->context)
        return;
    // The context lies inside the block it points to, so the address is read out before the
    // destructor runs. The handle lies there too and dangles after the free.
    void *block = handle->context->instanceBlock;
    handle->context->~TrovContext();
    std::free(block);
}

// Maps a null handle to a null context, which the callers test for. A handle that was already
// destroyed is not detected.
TrovContext *contextOf(TrovHandle handle) { return handle ? handle->context : nullptr; }

} // namespace

// ---- encoder ----

TrovHandle trovEncoderCreate(int width, int height, int idrMode, int refCount, int motionMethod, int searchRounds,
                             int subPelLevel, int staticThreshold, int yuvFormat, const TrovEncoderParams *params,
                             int intraRefreshRate, int constrainedIntraPred, int intraModesInP, int intraPeriod,
                             int temporalLevels, const int *layerRatios, int firstNonRefLayer, int maxQpLowering,
                             int skipRefreshRate)
{
    TrovHandleBlock *handle = createBlock();
    if (!handle)
        return nullptr;
    TrovContext *ctx = handle->context;
    ctx->isEncoder = 1;
    const int rc =
        trovInitEncoder(ctx, width, height, idrMode, refCount, motionMethod, searchRounds, subPelLevel, staticThreshold,
                        yuvFormat, params, intraRefreshRate, constrainedIntraPred, intraModesInP, intraPeriod,
                        temporalLevels, layerRatios, firstNonRefLayer, maxQpLowering, skipRefreshRate);
    if (rc != TROV_OK) {
        // Also runs when initialisation stopped part-way, so trovReleaseEncoder has to cope with a
        // partly set up context. It must come before freeBlock, which destroys that context.
        trovReleaseEncoder(ctx);
        freeBlock(handle);
        return nullptr;
    }
    // The picture coder behind the encode call reads this context.
    TrovEncoderInstance *inst = trovEncAttach(ctx);
    if (!inst) {
        trovReleaseEncoder(ctx);
        freeBlock(handle);
        return nullptr;
    }
    ctx->encoderState = inst;
    return handle;
}

void trovEncoderSetLayerQpOffsets(TrovHandle handle, const int *offsets)
{
    TrovContext *ctx = contextOf(handle);
    if (ctx && ctx->isEncoder)
        trovSetLayerQpOffsets(ctx, offsets);
}

int trovEncoderEncode(TrovHandle handle, const uint8_t *picture, int qp, int forceIntra, int *isIntra, int sliceMode,
                      int sliceArgument, int deblockingIdc, int intraThreshold, uint8_t *out, size_t outCapacity,
                      const int **sizes, int *totalBytes, const uint8_t **recon)
{
    TrovContext *ctx = contextOf(handle);
    // isIntra is missing from this test because it is optional; every other pointer is required.
    if (!ctx || !ctx->isEncoder || !ctx->encoderState || !picture || !out || !sizes || !totalBytes || !recon)
        return TROV_ERROR;
    *totalBytes = 0;
    if (qp < 0 || qp > TROV_MAX_QP)
        return TROV_ERROR;
    auto *inst = static_cast<TrovEncoderInstance *>(ctx->encoderState);
    int intra = 0;
    const int rc = trovEncodeFrame(inst, picture, qp, forceIntra, &intra, sliceMode, sliceArgument, deblockingIdc,
                                   intraThreshold, out, outCapacity, sizes, totalBytes, recon);
    // The count is cleared again because the frame coder received the pointer and may have written
    // to it. Returning here also keeps the context's record of the last successful picture
    // unchanged.
    if (rc < 0) {
        *totalBytes = 0;
        return TROV_ERROR;
    }
    if (isIntra)
        *isIntra = intra;
    ctx->sliceMode = sliceMode;
    ctx->sliceArgument = sliceArgument;
    ctx->lastNal[1] = trovEncLastNalRefIdc(inst);
    ctx->lastPictureType = intra ? TROV_SLICE_I : TROV_SLICE_P;
    ctx->lastQp = qp;
    // Type of the last unit written.
    TrovNalWalk &walk = ctx->nalWalk;
    // Walks all units just written, and the last non-zero type wins: types 7, 8, 5 leave 5. A
    // negative type ends the walk. If the walk cannot start, the type from an earlier call stays.
    if (trovStartNalWalk(&walk, out, static_cast<size_t>(*totalBytes), *sizes) == 0)
        for (int type = trovFindNextNal(&walk); type >= 0; trovAdvanceNal(&walk), type = trovFindNextNal(&walk))
            if (type)
                ctx->lastNal[0] = type;
    return rc;
}

long trovEncoderWriteParameterSets(TrovHandle handle, uint8_t *buffer, size_t capacity)
{
    TrovContext *ctx = contextOf(handle);
    if (!ctx || !ctx->isEncoder)
        return -1;
    return trovWriteParameterSetsToBuffer(&ctx->encSps, &ctx->encPps, buffer, capacity);
}

void trovEncoderDestroy(TrovHandle handle)
{
    TrovContext *ctx = contextOf(handle);
    if (!ctx)
        return;
    // The instance goes first because it was attached to this context and its picture coder reads
    // it; the context's own buffers and the block follow, in reverse order of creation.
    if (ctx->encoderState)
        trovEncRelease(static_cast<TrovEncoderInstance *>(ctx->encoderState));
    ctx->encoderState = nullptr;
    trovReleaseEncoder(ctx);
    freeBlock(handle);
}

// ---- decoder ----

TrovHandle trovDecoderCreate(int stopAtLastMb)
{
    TrovHandleBlock *handle = createBlock();
    if (!handle)
        return nullptr;
    TrovContext *ctx = handle->context;
    ctx->decoderMode = stopAtLastMb;
    TrovFrameDecoder *dec = trovCreateFrameDecoder(stopAtLastMb);
    if (!dec) {
        freeBlock(handle);
        return nullptr;
    }
    ctx->decoderState = dec;
    trovSetCodingFeatures(&ctx->coding, trovGetCpuFeatures());
    trovInitDecoderBitPeek(ctx);
    return handle;
}

int trovDecoderDecode(TrovHandle handle, const uint8_t *data, int length, const uint8_t **picture, int *width,
                      int *height, int *yuvFormat, int *sliceType)
{
    TrovContext *ctx = contextOf(handle);
    // Null data is accepted with any length and passed on as length 0, while non-null data needs a
    // positive length. This also keeps a negative length from turning into a huge size_t below.
    if (!ctx || ctx->isEncoder || !ctx->decoderState || (data && length <= 0))
        return TROV_DECODE_ERROR;
    return trovDecodeNalUnits(static_cast<TrovFrameDecoder *>(ctx->decoderState), ctx, data,
                              data ? static_cast<size_t>(length) : 0, picture, width, height, yuvFormat, sliceType);
}

void trovDecoderDestroy(TrovHandle handle)
{
    TrovContext *ctx = contextOf(handle);
    if (!ctx)
        return;
    // The frame decoder is a separate object that freeBlock does not release, so it has to go
    // while the context still holds its pointer.
    trovDestroyFrameDecoder(static_cast<TrovFrameDecoder *>(ctx->decoderState));
    ctx->decoderState = nullptr;
    freeBlock(handle);
}

// ---- processor information ----

double trovGetCpuFrequency() { return smCpuClockGHz(); }

int trovGetLogicalProcessorCount()
{
    // A zero or negative count from the topology query is reported as 1.
    const int n = smLogicalProcessorCount();
    return n > 0 ? n : 1;
}

int trovGetCoreCount()
{
    const int n = smCoreCount();
    return n > 0 ? n : 1;
}

void trovGetCpuInfoString(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    // The clock comes in GHz, so 3.4 becomes 3400 and prints as "CPU 3400MHz" without decimals. An
    // unknown clock prints as 0MHz, and text too long for the buffer is cut but still terminated.
    std::snprintf(buffer, size, "CPU %.fMHz, %d cores", trovGetCpuFrequency() * 1000.0, trovGetCoreCount());
}

// ---- version and context access ----

namespace {
const char kVersionMajor[] = "1";
const char kVersionMinor[] = "686";
constexpr size_t kVersionOffset = 20;
} // namespace

// The divisor is a double on purpose: 686 / 1000 in integers would be 0 and the result 1. The
// digits are repeated from the two strings above, so change them together.
double trovGetVersionNumber() { return 1 + 686 / 1000.0; }

char *trovGetVersionString(char *buffer, size_t size)
{
    // At least one byte must remain after the offset. Size 21 yields an empty string, and 26 is
    // the smallest size that holds "1.686" with its terminator.
    if (!buffer || size <= kVersionOffset)
        return nullptr;
    char *at = buffer + kVersionOffset;
    std::snprintf(at, size - kVersionOffset, "%s.%s", kVersionMajor, kVersionMinor);
    return at;
}

void trovGetInfoString(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    std::snprintf(buffer, size, "TROV ver. %s.%s", kVersionMajor, kVersionMinor);
}

char *trovGetInfoStringAt(char *buffer, size_t size)
{
    // The full text takes 15 characters and a terminator, so sizes from 21 to 35 return a
    // shortened text and 36 fits it whole.
    if (!buffer || size <= kVersionOffset)
        return nullptr;
    char *at = buffer + kVersionOffset;
    trovGetInfoString(at, size - kVersionOffset);
    return at;
}

void trovNoop() { }

TrovCodingContext *trovGetCodingContext(TrovHandle handle)
{
    TrovContext *ctx = contextOf(handle);
    // Points into the instance block, so it becomes invalid when the handle is destroyed.
    return ctx ? &ctx->coding : nullptr;
}

void trovGetLastNalInfo(TrovHandle handle, const int **pair)
{
    TrovContext *ctx = contextOf(handle);
    // Hands out the context's own array, not a copy: later encode calls change what the caller
    // sees, and destroying the handle invalidates it. A null handle stores null.
    if (pair)
        *pair = ctx ? ctx->lastNal : nullptr;
}
