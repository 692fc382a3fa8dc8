// Decoded-picture buffer: store choice (sliding window), list 0 and its
// reordering, marking operations, padding and gap frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "frame_buffer.h"
#include "memalloc.h"

namespace {

// Each fixture test calls build() to lay out the frame stores, then walks pictures through the
// buffer in decoding order. trovAllocCurrentPicture picks a store and leaves it a non-reference;
// trovStorePictureInDpb finishes the picture, pads its borders and makes it a reference. Marking
// calls then change which stores stay references, and trovInitRefPicList0 must fill list 0 before
// trovReorderRefPicList0 rearranges it. All of these share the one dpb, so the order of calls and
// the number of stores decide which store the next picture gets.
class Dpb : public ::testing::Test {
protected:
    TrovDpb dpb;
    TrovMemPlan plan;
    // Owned by the fixture. Starting at null lets the first build() and TearDown() free it
    // unconditionally.
    void *block = nullptr;

    // Runs the same planning call twice: the first pass only counts the memory, the second hands
    // out pieces of the block allocated in between. Both passes need identical arguments, or the
    // block would not fit what is carved from it. A test may call this repeatedly; the earlier
    // block is freed, so store pointers from before must not be used again.
    void build(int stores, int width = 32, int height = 32, int yuvFormat = 0)
    {
        std::free(block);
        block = nullptr;
        plan = TrovMemPlan{};
        trovMemPlanBeginCount(&plan);
        ASSERT_EQ(0, trovPlanFrameStores(&dpb, &plan, stores, width, height, yuvFormat));
        ASSERT_EQ(0, trovMemPlanBeginCarve(&plan, &block));
        ASSERT_EQ(0, trovPlanFrameStores(&dpb, &plan, stores, width, height, yuvFormat));
        // Modulus for frame_num wrapping; the expected values below, such as 250 counting as -6,
        // depend on it.
        dpb.maxFrameNum = 256;
    }
    void TearDown() override { std::free(block); }

    // Decodes an empty reference picture with this frame_num.
    TrovFrameStore *reference(int frameNum, bool idr = false)
    {
        // The picture order count is twice frame_num. The returned store may be given to a later
        // picture once this one stops being a reference.
        TrovFrameStore *s = trovAllocCurrentPicture(&dpb, idr, frameNum, 2 * frameNum);
        trovStorePictureInDpb(&dpb, s);
        return s;
    }
    std::vector<int> list0FrameNums() const
    {
        std::vector<int> v;
        for (int i = 0; i < dpb.list0Length; ++i)
            v.push_back(dpb.list0[i]->frameNum);
        return v;
    }
};

TEST_F(Dpb, SlidingWindowReusesTheOldestStore)
{
    build(2);
    TrovFrameStore *a = reference(0, true);
    TrovFrameStore *b = reference(1);
    EXPECT_NE(a, b);
    // Both stores hold references, so allocation itself has to drop frame_num 0 and hand over its
    // store.
    TrovFrameStore *c = trovAllocCurrentPicture(&dpb, 0, 2, 4);
    EXPECT_EQ(a, c);
    EXPECT_EQ(2, c->frameNum);
    // The reused store must not keep the old picture's reference mark; the new picture earns it
    // only when stored.
    EXPECT_EQ(0, c->isReference);
}

TEST_F(Dpb, OldestByFrameNumWrapAcrossTheWrap)
{
    build(3);
    reference(250, true);
    TrovFrameStore *s253 = reference(253);
    TrovFrameStore *s2 = reference(2);
    // With current frame_num 3, 250 is larger and so belongs to the previous cycle: 250 - 256 =
    // -6. Likewise 253 becomes -3, while 2 stays 2. Comparing raw frame_nums would wrongly evict
    // 2.
    EXPECT_EQ(-6, trovFrameNumWrap(&dpb, &dpb.stores[0], 3));
    TrovFrameStore *next = trovAllocCurrentPicture(&dpb, 0, 3, 6);
    EXPECT_EQ(&dpb.stores[0], next);
    EXPECT_NE(s253, next);
    EXPECT_NE(s2, next);
}

TEST_F(Dpb, NonReferencePictureStoreIsReusedAndIdrClearsAll)
{
    build(3);
    reference(0, true);
    TrovFrameStore *nonRef = trovAllocCurrentPicture(&dpb, 0, 1, 2);
    // The first picture was never stored, so its store is still free and is chosen again while
    // frame_num 0 keeps its own.
    EXPECT_EQ(nonRef, trovAllocCurrentPicture(&dpb, 0, 1, 4));
    // An IDR drops the references as soon as it is allocated. It is not stored yet either, so the
    // sum is zero.
    trovAllocCurrentPicture(&dpb, 1, 0, 0);
    int refs = 0;
    for (int i = 0; i < dpb.storeCount; ++i)
        refs += dpb.stores[i].isReference;
    EXPECT_EQ(0, refs);
}

TEST_F(Dpb, InitialListIsDescendingFrameNumWrap)
{
    build(5);
    reference(254, true);
    reference(255);
    reference(0);
    reference(1);
    TrovFrameStore *cur = trovAllocCurrentPicture(&dpb, 0, 2, 4);
    dpb.numRefIdxActive = 4;
    trovInitRefPicList0(&dpb, cur, 2);
    // Seen from frame_num 2, pictures 254 and 255 wrap to -2 and -1, which puts them behind 1 and
    // 0.
    EXPECT_EQ((std::vector<int>{1, 0, 255, 254}), list0FrameNums());
    dpb.numRefIdxActive = 2;
    trovInitRefPicList0(&dpb, cur, 2);
    EXPECT_EQ((std::vector<int>{1, 0}), list0FrameNums());
    // The first call put 255 in this entry; the shorter list must clear it, not just lower the
    // length.
    EXPECT_EQ(nullptr, dpb.list0[2]);
}

TEST_F(Dpb, ReorderingMovesAPictureToTheFront)
{
    struct Case {
        const char *name;
        std::vector<int> refs; // frame_nums in the buffer
        std::vector<int> idc, diff; // commands (3 appended)
        int active;
        int result;
        std::vector<int> list;
    };
    // Commands 0 and 1 subtract or add diff + 1, starting from the current frame_num and then from
    // the previous result. With current 5, "two commands" gives 5 - 4 = 1, then 1 + 2 = 3. In
    // "missing 3", pictures 2 and 4 are equally close and 2 wins. In "upwards wraps" the current
    // is 254: 254 + 251 - 256 = 249, which is not held, so the closest, 250, moves up.
    const Case cases[] = {
        {"3 to the front", {1, 2, 3, 4}, {0}, {1}, 4, 0, {3, 4, 2, 1}},
        {"missing 3 takes the closest", {1, 2, 4}, {0}, {1}, 3, 0, {2, 4, 1}},
        {"two commands", {1, 2, 3, 4}, {0, 1}, {3, 1}, 4, 0, {1, 3, 4, 2}},
        {"upwards wraps", {250, 251, 252, 253}, {1}, {250}, 4, 0, {250, 253, 252, 251}},
        {"long-term number no picture holds", {1, 2}, {2}, {0}, 2, -1, {}},
        {"unknown command refused", {1, 2}, {4}, {0}, 2, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One store more than the references, so allocating the current picture evicts none of
        // them.
        build(static_cast<int>(c.refs.size()) + 1);
        bool first = true;
        for (int fn : c.refs) {
            // Only the first picture may be an IDR; a later one would clear those already stored.
            reference(fn, first);
            first = false;
        }
        // Gives 5 for the low frame_nums and 254 for the case that starts at 250, keeping the
        // current picture after all its references.
        TrovFrameStore *cur = trovAllocCurrentPicture(&dpb, 0, 5 + (c.refs[0] > 200 ? 249 : 0), 10);
        const int curFrameNum = cur->frameNum;
        dpb.numRefIdxActive = c.active;
        trovInitRefPicList0(&dpb, cur, curFrameNum);
        TrovReordering r;
        r.flag = 1;
        for (size_t i = 0; i < c.idc.size(); ++i) {
            r.idc[i] = c.idc[i];
            r.absDiffPicNumMinus1[i] = c.diff[i];
        }
        r.idc[c.idc.size()] = 3;
        // The count includes the closing command 3.
        r.count = static_cast<int>(c.idc.size()) + 1;
        ASSERT_EQ(c.result, trovReorderRefPicList0(&dpb, cur, curFrameNum, &r));
        if (c.result == 0)
            EXPECT_EQ(c.list, list0FrameNums());
    }
}

TEST_F(Dpb, ReorderingWithoutShortTermPicturesFails)
{
    build(2);
    // The IDR leaves no reference at all, so even the closest-picture fallback has nothing to
    // choose and reordering must report failure.
    TrovFrameStore *cur = trovAllocCurrentPicture(&dpb, 1, 0, 0);
    trovInitRefPicList0(&dpb, cur, 0);
    TrovReordering r;
    r.flag = 1;
    r.count = 2;
    r.idc[1] = 3;
    EXPECT_EQ(-1, trovReorderRefPicList0(&dpb, cur, 0, &r));
}

TEST_F(Dpb, MarkingOperations)
{
    build(4);
    reference(0, true);
    reference(1);
    reference(2);
    TrovFrameStore *cur = trovAllocCurrentPicture(&dpb, 0, 3, 6);
    trovStorePictureInDpb(&dpb, cur);
    TrovMarking m;
    m.count = 1;
    m.operation[0] = 1;
    m.arg1[0] = 1; // frame_num 3 - 2 = 1
    trovApplyMmco(&dpb, cur, 3, &m);
    for (int i = 0; i < dpb.storeCount; ++i)
        EXPECT_EQ(dpb.stores[i].frameNum != 1, dpb.stores[i].isReference != 0) << i;

    // Operation 5 ends every other reference and renumbers the current picture to 0, which is why
    // the next call passes 0 as the current frame_num.
    m.operation[0] = 5;
    trovApplyMmco(&dpb, cur, 3, &m);
    EXPECT_EQ(1, dpb.lastHadOperation5);
    EXPECT_EQ(0, cur->frameNum);
    EXPECT_EQ(0, cur->poc);
    EXPECT_EQ(1, cur->isReference);
    for (int i = 0; i < dpb.storeCount; ++i)
        if (&dpb.stores[i] != cur)
            EXPECT_EQ(0, dpb.stores[i].isReference);

    // Marking tolerates an unknown operation, whereas list reordering refuses an unknown command.
    m.operation[0] = 77; // unknown: skipped
    trovApplyMmco(&dpb, cur, 0, &m);
    EXPECT_EQ(1, cur->isReference);
}

// Long-term pictures as the standard keeps them: the IDR's flag makes it
// index 0, the number of indices lasts across pictures until operation 4
// changes it, long-term pictures follow the short-term ones in list 0 by
// index, survive the sliding window, and reordering command 2 moves one to
// the front.
TEST_F(Dpb, LongTermPicturesLastAndEnterListZeroAfterShortTerm)
{
    build(4); // num_ref_frames 3
    TrovFrameStore *idr = reference(0, true);
    trovMarkIdrPicture(&dpb, idr, 1);
    EXPECT_EQ(0, idr->longTermFrameIdx);
    // This is a count of usable indices, not the highest index: 1 allows index 0 only.
    EXPECT_EQ(1, dpb.maxLongTermFrameIdx);

    // frame_num 1: operation 4 opens two indices.
    TrovFrameStore *p1 = reference(1);
    TrovMarking m;
    m.count = 1;
    m.operation[0] = 4;
    m.arg1[0] = 2;
    trovApplyMmco(&dpb, p1, 1, &m);
    EXPECT_EQ(2, dpb.maxLongTermFrameIdx);

    // frame_num 2: operation 3 turns frame_num 1 into index 1; the limit
    // set two pictures ago still holds.
    TrovFrameStore *p2 = reference(2);
    m.operation[0] = 3;
    // The difference is stored minus one: 2 - (0 + 1) = frame_num 1. The second argument is the
    // index to assign.
    m.arg1[0] = 0;
    m.arg2[0] = 1;
    trovApplyMmco(&dpb, p2, 2, &m);
    EXPECT_EQ(1, p1->longTermFrameIdx);

    // frame_num 3 (no marking) fills the four stores. frame_num 4 takes the
    // store of the oldest short-term picture (2), never a long-term one;
    // its list 0 holds short-term 3, then indices 0 and 1.
    TrovFrameStore *p3 = reference(3);
    TrovFrameStore *cur = trovAllocCurrentPicture(&dpb, 0, 4, 8);
    EXPECT_EQ(p2, cur);
    EXPECT_EQ(1, idr->isReference);
    EXPECT_EQ(1, p1->isReference);
    dpb.numRefIdxActive = 3;
    trovInitRefPicList0(&dpb, cur, 4);
    ASSERT_EQ(3, dpb.list0Length);
    EXPECT_EQ(p3, dpb.list0[0]);
    EXPECT_EQ(idr, dpb.list0[1]);
    EXPECT_EQ(p1, dpb.list0[2]);

    // Command 2 with LongTermPicNum 1 puts index 1 first.
    TrovReordering r;
    r.flag = 1;
    r.count = 2;
    r.idc[0] = 2;
    r.longTermPicNum[0] = 1;
    r.idc[1] = 3;
    ASSERT_EQ(0, trovReorderRefPicList0(&dpb, cur, 4, &r));
    ASSERT_EQ(3, dpb.list0Length);
    EXPECT_EQ(p1, dpb.list0[0]);
    EXPECT_EQ(p3, dpb.list0[1]);
    EXPECT_EQ(idr, dpb.list0[2]);
    r.longTermPicNum[0] = 2; // no picture holds index 2
    EXPECT_EQ(-1, trovReorderRefPicList0(&dpb, cur, 4, &r));

    // Operation 6 gives the current picture index 0 (the IDR goes),
    // operation 2 ends index 1, operation 4 with 0 ends every index, the
    // current picture's too.
    trovStorePictureInDpb(&dpb, cur);
    // The current picture must already be stored here, since the operation turns an existing
    // reference into a long-term one.
    m.operation[0] = 6;
    m.arg1[0] = 0;
    trovApplyMmco(&dpb, cur, 4, &m);
    EXPECT_EQ(0, cur->longTermFrameIdx);
    EXPECT_EQ(0, idr->isReference);
    m.operation[0] = 2;
    m.arg1[0] = 1;
    trovApplyMmco(&dpb, cur, 4, &m);
    EXPECT_EQ(0, p1->isReference);
    m.operation[0] = 4;
    m.arg1[0] = 0;
    trovApplyMmco(&dpb, cur, 4, &m);
    EXPECT_EQ(0, dpb.maxLongTermFrameIdx);
    EXPECT_EQ(0, cur->isReference);
    // Losing its reference mark leaves frame_num alone, unlike operation 5. The short-term picture
    // 3 is also untouched, because operation 4 concerns long-term pictures only.
    EXPECT_EQ(4, cur->frameNum);
    EXPECT_EQ(1, p3->isReference);

    // An IDR without the flag leaves no index.
    TrovFrameStore *idr2 = reference(0, true);
    trovMarkIdrPicture(&dpb, idr2, 0);
    EXPECT_EQ(-1, idr2->longTermFrameIdx);
    EXPECT_EQ(0, dpb.maxLongTermFrameIdx);
}

TEST_F(Dpb, PaddingRepeatsEdgeSamples)
{
    build(1, 16, 16);
    TrovFrameStore *s = trovAllocCurrentPicture(&dpb, 1, 0, 0);
    // Each sample holds 16 * row + column, so a padded value reveals which edge sample it was
    // copied from.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            s->plane[0][y * s->lumaStride + x] = static_cast<uint8_t>(16 * y + x);
    // Storing does the padding, so the samples have to be written first.
    trovStorePictureInDpb(&dpb, s);
    const uint8_t *o = s->plane[0];
    const int st = s->lumaStride;
    EXPECT_EQ(0, o[-32 * st - 32]);
    // The border is 32 samples wide, so 47 = 16 + 32 - 1 is the last padded column or row. This
    // top right corner repeats row 0, column 15.
    EXPECT_EQ(15, o[-32 * st + 47]);
    EXPECT_EQ(16 * 15, o[47 * st - 32]);
    EXPECT_EQ(255, o[47 * st + 47]);
    // Column 40 lies right of the picture and repeats the end of row 7: 16 * 7 + 15 = 127.
    EXPECT_EQ(16 * 7 + 15, o[7 * st + 40]);
    EXPECT_EQ(8, o[-5 * st + 8]);
    EXPECT_EQ(8 + 64, s->chromaStride);
}

TEST_F(Dpb, GapFramesAreGreyOrACopy)
{
    build(3, 16, 16);
    // Without a previous picture the gap frame is filled with one constant per plane.
    trovInsertGapFrame(&dpb, 4, nullptr, nullptr);
    const TrovFrameStore *g = nullptr;
    for (int i = 0; i < dpb.storeCount; ++i)
        if (dpb.stores[i].frameNum == 4)
            g = &dpb.stores[i];
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(1, g->isReference);
    EXPECT_EQ(222, g->plane[0][0]);
    EXPECT_EQ(126, g->plane[1][0]);
    EXPECT_EQ(129, g->plane[2][3]);

    TrovFrameStore *last = reference(5);
    // Changed after storing, so the value can reach the gap frame only by copying this store.
    last->plane[0][0] = 17;
    trovInsertGapFrame(&dpb, 7, last, nullptr);
    for (int i = 0; i < dpb.storeCount; ++i)
        if (dpb.stores[i].frameNum == 7)
            EXPECT_EQ(17, dpb.stores[i].plane[0][0]);
}

// Concealment of macroblocks no slice produced: only those are taken from
// the previous picture, with their chroma, and the decoded ones stay.
TEST_F(Dpb, MissingMacroblocksComeFromThePreviousPicture)
{
    for (int format : {0, 1}) {
        SCOPED_TRACE(format);
        build(2, 32, 32, format);
        TrovFrameStore *last = reference(0, true);
        trovFillFrameStore(last, 10, 20, 30);
        TrovFrameStore *cur = trovAllocCurrentPicture(&dpb, 0, 1, 2);
        ASSERT_NE(last, cur);
        trovFillFrameStore(cur, 100, 110, 120);
        // One flag per macroblock, row by row in a 2x2 picture; 0 marks a macroblock to take from
        // the previous picture.
        const uint8_t done[4] = {1, 0, 1, 0}; // right column missing
        trovCopyMacroblocks(cur, last, done, 2, 2);
        // Chroma size of a macroblock: 8x8 samples for format 0, 16x16 for format 1.
        const int c = format == 0 ? 8 : 16;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                ASSERT_EQ(x < 16 ? 100 : 10, cur->plane[0][y * cur->lumaStride + x]) << x << "," << y;
        for (int y = 0; y < 2 * c; ++y)
            for (int x = 0; x < 2 * c; ++x) {
                ASSERT_EQ(x < c ? 110 : 20, cur->plane[1][y * cur->chromaStride + x]) << x << "," << y;
                ASSERT_EQ(x < c ? 120 : 30, cur->plane[2][y * cur->chromaStride + x]) << x << "," << y;
            }
        // The border is left to the padding of the finished picture.
        EXPECT_EQ(100, cur->plane[0][-1]);
        // The fill covered the border too. The neighbouring macroblock now holds 10, so 100 here
        // shows that the copy stopped at the picture edge.
        EXPECT_EQ(100, cur->plane[0][32]);
        // The same store, or a store of another size, is left alone.
        trovCopyMacroblocks(last, last, done, 2, 2);
        EXPECT_EQ(10, last->plane[0][0]);
    }
}

TEST(ChromaSize, ByFormat)
{
    int w = -1, h = -1;
    // Format 0 halves both dimensions: 640x368 gives 320x184.
    EXPECT_EQ(0, trovGetChromaSize(0, 640, 368, &w, &h));
    EXPECT_EQ(320, w);
    EXPECT_EQ(184, h);
    EXPECT_EQ(0, trovGetChromaSize(1, 640, 368, &w, &h));
    EXPECT_EQ(640, w);
    // Reset because the previous call left 640 in w; the unsupported format must fail without
    // writing it.
    w = h = -1;
    EXPECT_EQ(-1, trovGetChromaSize(2, 640, 368, &w, &h));
    EXPECT_EQ(-1, w);
}

} // namespace
