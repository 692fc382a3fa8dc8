// A small picture for the inter half's tests: 3x3 macroblocks whose
// records and per-4x4 motion arrays are set up case by case.
#pragma once

#include <memory>
#include <vector>

#include "codec_context.h"
#include "neighbour.h"
#include "trov_types.h"

namespace pfix {

// Backs a TrovCodingContext with plain vectors so that prediction code can run without a
// bitstream. A test places neighbours with setMb, refines single blocks with setBlock, then calls
// current for the macroblock under test and passes cc() to the decoder function. The context
// points straight into the vectors, so later writes are seen at once.
constexpr int kW = 3, kH = 3;
constexpr int kSlice = 1;

// What a neighbouring macroblock is in a case.
enum Kind { Inter, Intra, OtherSlice };
// An empty {} means inter, reference 0, zero vector, not a missing neighbour.
struct Mb {
    Kind kind = Inter;
    int ref = 0;
    int mvx = 0, mvy = 0;
};

class Picture {
public:
    Picture()
        : ctx_(new TrovContext), cc_(&ctx_->coding), mbs_(kW * kH), refs_(16 * kW * kH, 0), mvs_(2 * 16 * kW * kH, 0)
    {
        cc_->mbWidth = kW;
        cc_->mbHeight = kH;
        cc_->mbCount = kW * kH;
        cc_->blockColumns = 4 * kW;
        cc_->blockRows = 4 * kH;
        // Blocks are stored column by column, 12 to a column: block (4, 5) has index 4 * 12 + 5 =
        // 53.
        cc_->blockColumnStride = 4 * kH;
        cc_->macroblocks = mbs_.data();
        cc_->refIndices = refs_.data();
        cc_->motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs_.data());
        for (int a = 0; a < kW * kH; ++a) {
            TrovMacroblock &m = mbs_[a];
            m.mbAddr = a;
            m.mbX = a % kW;
            m.mbY = a / kW;
            m.sliceNumber = kSlice;
            m.mbType = TROV_MB_P16x16;
        }
    }
    TrovCodingContext *cc() { return cc_; }
    TrovContext *ctx() { return ctx_.get(); }

    void setMb(int mbX, int mbY, const Mb &want)
    {
        TrovMacroblock &m = mbs_[mbY * kW + mbX];
        m.sliceNumber = want.kind == OtherSlice ? kSlice + 1 : kSlice;
        m.mbType = want.kind == Intra ? TROV_MB_I16x16 : TROV_MB_P16x16;
        for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 4; ++y)
                setBlock(4 * mbX + x, 4 * mbY + y, want.kind == Intra ? -1 : want.ref, want.mvx, want.mvy);
    }
    // Coordinates are 4x4 blocks of the whole picture, 0 to 11, unchecked. Macroblock type and
    // slice stay as they were.
    void setBlock(int bx, int by, int ref, int mvx, int mvy)
    {
        const int i = bx * cc_->blockColumnStride + by;
        refs_[i] = ref;
        mvs_[2 * i] = mvx;
        mvs_[2 * i + 1] = mvy;
    }
    // Reference list 0 with n pictures (only their presence matters here).
    void setReferences(int n)
    {
        refPictures_.assign(static_cast<size_t>(n), TrovPicture());
        // Clears every entry, since the assign above may have moved or dropped the pictures that
        // an earlier call pointed to.
        for (int i = 0; i < TROV_MAX_REFS; ++i)
            cc_->refPictures[i] = nullptr;
        for (int i = 0; i < n; ++i) {
            refPictures_[i].lumaPlane = &dummySample_;
            cc_->refPictures[i] = &refPictures_[i];
        }
        cc_->refCount = n;
    }
    int refAt(int bx, int by) const { return refs_[bx * cc_->blockColumnStride + by]; }
    int mvAt(int bx, int by, int c) const { return mvs_[2 * (bx * cc_->blockColumnStride + by) + c]; }
    // The current macroblock with its availability set.
    TrovMacroblock *current(int mbX, int mbY)
    {
        TrovMacroblock *m = &mbs_[mbY * kW + mbX];
        // Undoes an earlier OtherSlice on this macroblock before availability is worked out.
        m->sliceNumber = kSlice;
        trovSetMbAvailability(cc_, m);
        return m;
    }

private:
    // Declared before cc_, which is initialised from it.
    std::unique_ptr<TrovContext> ctx_;
    TrovCodingContext *cc_;
    std::vector<TrovMacroblock> mbs_;
    std::vector<int32_t> refs_;
    std::vector<int32_t> mvs_;
    std::vector<TrovPicture> refPictures_;
    uint8_t dummySample_ = 0;
};

} // namespace pfix
