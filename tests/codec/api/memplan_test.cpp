// The two-pass memory plan.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "codec_context.h"
#include "encoder_config.h"
#include "memalloc.h"

namespace {

// A request list like the codec's: every shape once.
int requestAll(TrovMemPlan *plan, void **one, void ***two, int32_t ***bordered, void ****three)
{
    // Both passes run this same list, because the carve pass relies on the total that the count
    // pass added up. The results are or-ed together, so one failed request makes the whole list
    // fail while the later requests are still made.
    int rc = trovMemPlanArray1D(plan, one, 1000, 2);
    rc |= trovMemPlanArray2D(plan, two, 7, 13, 4);
    rc |= trovMemPlanArray2DBorder(plan, bordered, 5, 9, 1);
    rc |= trovMemPlanArray3D(plan, three, 3, 4, 5, 8);
    void *empty = nullptr;
    // A zero-byte request is valid and succeeds; its pointer is not used.
    rc |= trovMemPlanReserve(plan, &empty, 0);
    return rc;
}

} // namespace

TEST(MemPlan, CountedTotalCarvesFromAnyAlignment)
{
    TrovMemPlan plan;
    trovMemPlanBeginCount(&plan);
    void *one = nullptr;
    void **two = nullptr;
    int32_t **bordered = nullptr;
    void ***three = nullptr;
    ASSERT_EQ(requestAll(&plan, &one, &two, &bordered, &three), 0);
    EXPECT_EQ(one, nullptr); // counting touches nothing
    const size_t total = plan.total, requests = plan.requests, bytes = plan.requestedBytes;
    // Tries every start offset within a 32-byte unit, since the counted total has to be enough
    // wherever the block begins.
    for (size_t misalign = 0; misalign < 32; ++misalign) {
        SCOPED_TRACE(misalign);
        std::vector<uint8_t> storage(total + 64);
        // Rounds the storage up to a 32-byte boundary, then steps off it by misalign. If the
        // address is 16 past a boundary, the padding is 16; if it is on one, the outer % 32 turns
        // 32 into 0. At most 31 + 31 = 62 bytes are skipped, which the 64 spare bytes cover.
        uint8_t *block = storage.data() + (32 - reinterpret_cast<uintptr_t>(storage.data()) % 32) % 32 + misalign;
        trovMemPlanBeginCarveInto(&plan, block, total);
        ASSERT_EQ(requestAll(&plan, &one, &two, &bordered, &three), 0);
        EXPECT_EQ(plan.requests, requests);
        EXPECT_EQ(plan.requestedBytes, bytes);
        // Carving may use less than was counted but never more, as the padding needed depends on
        // where the block starts.
        EXPECT_LE(plan.total, total);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 32, 0u);
        // Rows of the 2D array follow each other in one data piece.
        EXPECT_EQ(static_cast<uint8_t *>(two[1]) - static_cast<uint8_t *>(two[0]), 13 * 4);
        // The bordered array is indexable from -1 in both directions.
        bordered[-1][-1] = 1;
        bordered[5][9] = 2;
        // A border of 1 on each side makes a row 9 + 2 = 11 elements long, so rows -1 to 5 and
        // columns -1 to 9 are valid.
        EXPECT_EQ(&bordered[0][0] - &bordered[-1][0], 9 + 2);
        // Planes are contiguous too: 4 rows of 5 elements of 8 bytes is 160 bytes from plane to
        // plane, and 40 from row to row.
        EXPECT_EQ(static_cast<uint8_t *>(three[1][0]) - static_cast<uint8_t *>(three[0][0]), 4 * 5 * 8);
        EXPECT_EQ(static_cast<uint8_t *>(three[0][1]) - static_cast<uint8_t *>(three[0][0]), 5 * 8);
    }
}

TEST(MemPlan, ZeroElementCarvesAreAlignedAndDistinct)
{
    std::vector<uint8_t> storage(256);
    TrovMemPlan plan;
    trovMemPlanBeginCarveInto(&plan, storage.data(), storage.size());
    // A carve of no elements still returns its own aligned address, so null can mean failure
    // alone.
    void *a = trovMemPlanCarve(&plan, 0, 4);
    void *b = trovMemPlanCarve(&plan, 0, 4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 32, 0u);
}

TEST(MemPlan, OverflowingSizesFailInsteadOfWrapping)
{
    TrovMemPlan plan;
    trovMemPlanBeginCount(&plan);
    // 2^63 where size_t has 64 bits. Times 4 it would wrap to 0 and pass for a tiny request, so
    // the product has to be checked before it is added to the total.
    const size_t huge = std::numeric_limits<size_t>::max() / 2 + 1;
    void *p = nullptr;
    EXPECT_EQ(trovMemPlanArray1D(&plan, &p, huge, 4), TROV_OUT_OF_MEMORY);
    void *block = nullptr;
    // The failure is remembered by the plan: a carve cannot start after a failed count, and the
    // block pointer stays null.
    EXPECT_EQ(trovMemPlanBeginCarve(&plan, &block), TROV_OUT_OF_MEMORY);
    EXPECT_EQ(block, nullptr);
    // A carve larger than what is left fails.
    std::vector<uint8_t> storage(100);
    trovMemPlanBeginCarveInto(&plan, storage.data(), storage.size());
    EXPECT_EQ(trovMemPlanCarve(&plan, 100, 1), nullptr);
    // The refused carve used up nothing: 60 bytes still fit in the 100, even after up to 31 bytes
    // of padding to a 32-byte boundary.
    EXPECT_NE(trovMemPlanCarve(&plan, 60, 1), nullptr);
}

TEST(MemPlan, InitBufferOwnsItsBlock)
{
    TrovMemPlan plan;
    void *p = nullptr;
    ASSERT_EQ(trovMemPlanInitBuffer(&plan, 1000, &p), 0);
    ASSERT_NE(p, nullptr);
    static_cast<uint8_t *>(p)[999] = 1;
    trovMemPlanFree(&plan);
    trovMemPlanFree(&plan); // nothing left to free
    // The limit makes the next allocation fail on purpose. p still holds the address of the freed
    // buffer, so finding null in it afterwards shows that the failing call resets it.
    trovMemPlanSetAllocLimit(100);
    EXPECT_EQ(trovMemPlanInitBuffer(&plan, 1000, &p), TROV_OUT_OF_MEMORY);
    EXPECT_EQ(p, nullptr);
    // The limit is not part of the plan and would outlast this test, so it is put back to 0 before
    // others allocate.
    trovMemPlanSetAllocLimit(0);
}

struct ArenaCase {
    int width, height, refs, subPel;
};

TEST(MemPlan, EncoderArenaHasTheSameLayoutInBothPasses)
{
    const ArenaCase cases[] = {{176, 144, 1, 0}, {640, 480, 4, 5}, {1920, 1080, 4, 5}, {100, 60, 12, 1}};
    for (const ArenaCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto ctx = std::make_unique<TrovContext>();
        // The arena plan reads its sizes from the context. Geometry, sub-pel level and frame store
        // count are set by hand here, and must keep their values between the two passes or the
        // carve would no longer match the count.
        ASSERT_TRUE(trovDeriveGeometry(&ctx->geometry, c.width, c.height, 0));
        ctx->config.subPelLevel = c.subPel;
        ctx->frameStoreCount = c.refs + 1;
        TrovMemPlan plan;
        trovMemPlanBeginCount(&plan);
        ASSERT_EQ(trovPlanEncoderArena(ctx.get(), &plan), 0);
        const size_t requests = plan.requests, bytes = plan.requestedBytes, total = plan.total;
        void *block = nullptr;
        ASSERT_EQ(trovMemPlanBeginCarve(&plan, &block), 0);
        ASSERT_EQ(trovPlanEncoderArena(ctx.get(), &plan), 0);
        EXPECT_EQ(plan.requests, requests);
        EXPECT_EQ(plan.requestedBytes, bytes);
        EXPECT_LE(plan.total, total);
        // Planes: sample (0, 0) sits inside the 32-sample border; the last
        // frame store ends the pictures.
        const TrovPicture &r = ctx->frameStores[ctx->frameStoreCount - 1];
        EXPECT_EQ(r.lumaStride, ctx->geometry.codedWidth + 64);
        r.lumaPlane[-32 * r.lumaStride - 32] = 1;
        // Touches the last sample of the border, as the line above touches the first. For 176x144
        // the stride is 240, so the two indexes are -7712 and 42207.
        r.lumaPlane[(ctx->geometry.codedHeight + 31) * r.lumaStride + ctx->geometry.codedWidth + 31] = 1;
        EXPECT_EQ(ctx->coding.lumaRowOffset[ctx->geometry.codedHeight - 1],
                  (ctx->geometry.codedHeight - 1) * r.lumaStride);
        // The half-pel sums and the centre planes exist only when sub-pel search is on, so users
        // must expect null at level 0.
        EXPECT_EQ(ctx->coding.halfPelSums != nullptr, c.subPel > 0);
        EXPECT_EQ(r.centrePlane != nullptr, c.subPel > 0);
        // The block came back through trovMemPlanBeginCarve and is the test's to free; all the
        // arena pointers in ctx dangle afterwards.
        std::free(block);
    }
}
