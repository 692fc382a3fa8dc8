// Decoded-picture buffer of the TROV decoder: a fixed array of frame stores
// with padded planes, the choice of the store for each new picture,
// reference marking (sliding window, memory-management operations and
// frame-number gap frames), and reference picture list 0 of P slices with
// its reordering.
#pragma once

#include <cstddef>
#include <cstdint>

struct TrovMemPlan;

enum : int {
    TROV_FRAME_STORES = 13,
    TROV_LIST0_MAX = 12,
    TROV_MAX_REORDERING = 13, // commands of one slice, the last being 3
    TROV_MAX_MMCO = 12,
    TROV_FRAME_BORDER = 32,
};

// Value of poc and frameNum in a store that holds no picture.
constexpr int TROV_NO_PICTURE = -2147483647;

struct TrovFrameStore {
    int poc = TROV_NO_PICTURE;
    int frameNum = TROV_NO_PICTURE;
    int isReference = 0;
    int free = 1;
    int width = 0;
    int height = 0;
    int chromaWidth = 0;
    int chromaHeight = 0;
    int lumaStride = 0;
    int chromaStride = 0;
    uint8_t *planeBuffer[3] = {}; // (height + 64) x stride each
    uint8_t *plane[3] = {}; // sample (0, 0) inside the border
    int longTermFrameIdx = -1;
    // Luma rows from the top whose border samples are laid down (with row 0
    // the rows above the picture): the decoder pads each macroblock row
    // once it is final, while its samples are still in the cache.
    int paddedRows = 0;
};

// ref_pic_list_reordering() of one slice.
struct TrovReordering {
    int flag = 0;
    int count = 0; // commands including the final 3
    int idc[TROV_MAX_REORDERING] = {};
    int absDiffPicNumMinus1[TROV_MAX_REORDERING] = {};
    int longTermPicNum[TROV_MAX_REORDERING] = {};
};

// dec_ref_pic_marking() operations of one picture.
struct TrovMarking {
    int count = 0;
    int hasOperation5 = 0;
    int operation[TROV_MAX_MMCO] = {};
    int arg1[TROV_MAX_MMCO] = {}; // difference_of_pic_nums_minus1, long_term_pic_num, index or max + 1
    int arg2[TROV_MAX_MMCO] = {}; // long_term_frame_idx of operation 3
};

struct TrovDpb {
    TrovFrameStore stores[TROV_FRAME_STORES];
    int storeCount = 0; // num_ref_frames + 1
    int maxFrameNum = 16;
    TrovFrameStore *list0[TROV_LIST0_MAX] = {};
    int list0Length = 0;
    int numRefIdxActive = 1;
    int maxLongTermFrameIdx = 0; // number of long-term indices: MaxLongTermFrameIdx + 1, 0 for none
    int lastHadOperation5 = 0;
};

// (width / 2, height / 2) for 0, (width, height) for 1; any other format is
// reported and leaves the outputs unset (returns -1).
int trovGetChromaSize(int yuvFormat, int width, int height, int *chromaWidth, int *chromaHeight);

// Plans the planes of storeCount (1..13) stores of the given luma size and
// format in both passes of a memory plan; after the carving pass the stores
// are set up and reset. 0, or -10.
int trovPlanFrameStores(TrovDpb *dpb, TrovMemPlan *plan, int storeCount, int width, int height, int yuvFormat);
// Resets every store and clears list 0; keeps the planes.
void trovInitDpb(TrovDpb *dpb);
void trovResetFrameStore(TrovFrameStore *store);

// FrameNumWrap of a store for the current frame_num.
int trovFrameNumWrap(const TrovDpb *dpb, const TrovFrameStore *store, int currentFrameNum);

// The store of a new picture (an IDR resets every store first), reset and
// given its poc and frameNum. Its samples are left as they are: prediction
// and residual are written straight into it, and macroblocks that no slice
// produced are filled afterwards with trovCopyMacroblocks.
TrovFrameStore *trovAllocCurrentPicture(TrovDpb *dpb, int isIdr, int frameNum, int poc);
// Copies the 16x16 luma and matching chroma samples of every macroblock
// whose entry in done is 0 (mbWidth x mbHeight, raster order) from src to
// dst; nothing when the two differ in geometry or are the same store.
void trovCopyMacroblocks(TrovFrameStore *dst, const TrovFrameStore *src, const uint8_t *done, int mbWidth,
                         int mbHeight);
// End of a reference picture: pads the planes, marks it as a reference.
void trovStorePictureInDpb(TrovDpb *dpb, TrovFrameStore *store);
// Repeats the edge samples of each plane into its border, for the rows
// not padded yet.
void trovPadFrameStore(TrovFrameStore *store);
// The same for the luma rows from store->paddedRows up to lumaRows (and the
// chroma rows they cover), which must be final; lumaRows = height also
// fills the rows below the picture.
void trovPadFrameStoreRows(TrovFrameStore *store, int lumaRows);

// Initial list 0 of a P slice of the current picture (excluded).
void trovInitRefPicList0(TrovDpb *dpb, const TrovFrameStore *current, int currentFrameNum);
// Applies the slice's reordering commands (short-term by picture number
// difference, long-term by LongTermPicNum); 0, or -1 for an unknown
// command, a long-term number no picture holds or no short-term picture at
// all.
int trovReorderRefPicList0(TrovDpb *dpb, const TrovFrameStore *current, int currentFrameNum,
                           const TrovReordering *reordering);

// Marking of a finished IDR picture: with long_term_reference_flag it
// becomes the long-term picture of index 0 and one index exists, else no
// index exists until an operation 4 or 6 makes some.
void trovMarkIdrPicture(TrovDpb *dpb, TrovFrameStore *current, int longTermReferenceFlag);
// The marking operations of the finished picture, in order. The number of
// long-term indices (maxLongTermFrameIdx, MaxLongTermFrameIdx + 1) lasts
// across pictures until an operation 4, 5 or 6 or an IDR changes it.
void trovApplyMmco(TrovDpb *dpb, TrovFrameStore *current, int currentFrameNum, const TrovMarking *marking);

// One frame-number gap frame: a reference with the given frame_num holding a
// copy of lastPicture (grey when there is none).
void trovInsertGapFrame(TrovDpb *dpb, int frameNum, const TrovFrameStore *lastPicture,
                        const TrovFrameStore *openPicture);

// Fills a store's planes (border included) with one value per plane.
void trovFillFrameStore(TrovFrameStore *store, uint8_t y, uint8_t cb, uint8_t cr);
