// The encoder's kernel table walked slot by slot at every feature level the
// machine can give: each slot the picture coder reads whose kernel differs
// from the portable table's is run against the portable one on random and
// extreme inputs. Every indexed slot of a family the picture coder reads is
// covered, so a new twin there, or a selector that picks a kernel for the
// wrong level, is caught without naming the kernels. (The other slots'
// families keep their own checkasm tests.)
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "intra_pred.h"
#include "kernel_select.h"
#include "kernel_table.h"
#include "trov_types.h"

namespace {

struct Table {
    std::unique_ptr<TrovCodingContext> cc = std::make_unique<TrovCodingContext>();
    std::unique_ptr<TrovKernelTable> kt = std::make_unique<TrovKernelTable>();
    explicit Table(TrovCpuFeatures features)
    {
        cc->yuvFormat = TROV_YUV420;
        cc->yuv444 = 0;
        cc->chromaMbSize = 8;
        cc->chromaShift = 1;
        trovSetCodingFeatures(cc.get(), features);
        trovSelectEncoderKernels(cc.get(), kt.get());
    }
};

// The feature levels in the order the processor adds them, each with every
// bit below it, limited to what this machine has.
std::vector<TrovCpuFeatures> featureLevels()
{
    const TrovCpuFeatures machine = trovGetMachineCpuFeatures();
    const TrovCpuFeatures order[] = {TROV_CPU_MMX,   TROV_CPU_SSE,   TROV_CPU_SSE2, TROV_CPU_SSE3,  TROV_CPU_SSSE3,
                                     TROV_CPU_SSE41, TROV_CPU_SSE42, TROV_CPU_AVX2, TROV_CPU_AVX512};
    std::vector<TrovCpuFeatures> levels;
    TrovCpuFeatures f = 0;
    for (TrovCpuFeatures bit : order) {
        if (!(machine & bit))
            break;
        f |= bit;
        levels.push_back(f);
    }
    if (levels.empty() || levels.back() != machine)
        levels.push_back(machine);
    return levels;
}

// Sample buffers of 32 x 32 with a stride of 48: random, or only 0 and 255.
struct Samples {
    static constexpr int kStride = 48;
    bool extremes;
    std::vector<uint8_t> a, b;
    Samples(std::mt19937 &rng, bool extremes) : extremes(extremes), a(kStride * 40), b(kStride * 40)
    {
        std::uniform_int_distribution<int> byte(0, 255), bit(0, 1);
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<uint8_t>(extremes ? 255 * bit(rng) : byte(rng));
            b[i] = static_cast<uint8_t>(extremes ? 255 * bit(rng) : byte(rng));
        }
    }
    const uint8_t *pa() const { return a.data() + 4 * kStride + 8; }
    const uint8_t *pb() const { return b.data() + 4 * kStride + 8; }
};

// Runs `check` on random inputs and on the extremes.
void withInputs(const std::function<void(const Samples &, std::mt19937 &)> &check)
{
    std::mt19937 rng(2718);
    for (int round = 0; round < 24; ++round) {
        const Samples s(rng, round % 3 == 2);
        check(s, rng);
    }
}

std::string slotName(int slot) { return "slot " + std::to_string(slot); }

// Checks one indexed slot whose kernel differs; false for a slot outside
// the families the picture coder reads.
bool checkIndexedSlot(int slot, const TrovKernelTable &mine, const TrovKernelTable &portable, TrovCpuFeatures f)
{
    const TrovKernelSlotEntry &m = mine.slots[slot];
    const TrovKernelSlotEntry &p = portable.slots[slot];
    const std::string where = slotName(slot) + " at features " + std::to_string(f);
    if ((slot >= 1 && slot <= 31 && slot % 8 != 0) || slot == TROV_SLOT_SATD8X8_PRED) {
        withInputs([&](const Samples &s, std::mt19937 &) {
            for (int sign : {1, -1}) {
                const int st = sign * Samples::kStride;
                const uint8_t *a = sign > 0 ? s.pa() : s.pa() + 16 * Samples::kStride;
                const uint8_t *b = sign > 0 ? s.pb() : s.pb() + 16 * Samples::kStride;
                ASSERT_EQ(p.metric(a, st, b, st), m.metric(a, st, b, st)) << where << " stride sign " << sign;
            }
        });
        return true;
    }
    if (slot == TROV_SLOT_HADAMARD4X4 || slot == TROV_SLOT_SUM_ABS4X4) {
        withInputs([&](const Samples &, std::mt19937 &rng) {
            std::uniform_int_distribution<int> v(-510, 510);
            int16_t values[16];
            for (int16_t &x : values)
                x = static_cast<int16_t>(v(rng));
            ASSERT_EQ(p.sum16(values), m.sum16(values)) << where;
        });
        return true;
    }
    if (slot > TROV_SLOT_RESIDUAL16 && slot < TROV_SLOT_RESIDUAL16 + 8) {
        withInputs([&](const Samples &s, std::mt19937 &) {
            int16_t want[16 * 16] = {}, got[16 * 16] = {};
            p.residual16(s.pa(), Samples::kStride, s.pb(), Samples::kStride, want, 16);
            m.residual16(s.pa(), Samples::kStride, s.pb(), Samples::kStride, got, 16);
            ASSERT_EQ(0, std::memcmp(want, got, sizeof want)) << where;
        });
        return true;
    }
    if (slot > TROV_SLOT_RESIDUAL32 && slot < TROV_SLOT_RESIDUAL32 + 8) {
        withInputs([&](const Samples &s, std::mt19937 &) {
            int32_t want[16 * 16] = {}, got[16 * 16] = {};
            p.residual32(s.pa(), Samples::kStride, s.pb(), Samples::kStride, want, 16);
            m.residual32(s.pa(), Samples::kStride, s.pb(), Samples::kStride, got, 16);
            ASSERT_EQ(0, std::memcmp(want, got, sizeof want)) << where;
        });
        return true;
    }
    if (slot >= TROV_SLOT_LUMA_HALF_HORZ && slot <= TROV_SLOT_LUMA_CENTRE) {
        // Planes of 24 (no multiple of 16), 48 (three steps of 16, or one
        // of 32 and one of 16) and 64 columns, 24 rows, inside buffers whose
        // margins take the filters' reach of 2 samples back and 3 ahead.
        for (const int w : {24, 48, 64}) {
            withInputs([&](const Samples &s, std::mt19937 &rng) {
                const int st = 80, h = 24;
                std::vector<uint8_t> plane(st * 40);
                for (size_t i = 0; i < plane.size(); ++i)
                    plane[i] = s.a[(i * 7) % s.a.size()];
                std::vector<uint8_t> want(st * 40), got(st * 40);
                std::vector<int16_t> sumsWant(st * 40), sumsGot(st * 40);
                const uint8_t *src = plane.data() + 4 * st + 8;
                uint8_t *dw = want.data() + 4 * st + 8;
                uint8_t *dg = got.data() + 4 * st + 8;
                if (slot == TROV_SLOT_LUMA_HALF_HORZ) {
                    p.lumaHalfHorz(dw, sumsWant.data() + 4 * st + 8, src, st, w, h);
                    m.lumaHalfHorz(dg, sumsGot.data() + 4 * st + 8, src, st, w, h);
                    ASSERT_EQ(sumsWant, sumsGot) << where << " width " << w;
                } else if (slot == TROV_SLOT_LUMA_HALF_VERT) {
                    p.lumaHalfVert(dw, src, st, w, h);
                    m.lumaHalfVert(dg, src, st, w, h);
                } else {
                    // Unrounded horizontal sums span -10 x 255 .. 42 x 255.
                    std::vector<int16_t> sums(st * 40);
                    std::uniform_int_distribution<int> v(-2550, 10710);
                    for (int16_t &x : sums)
                        x = static_cast<int16_t>(v(rng));
                    p.lumaCentre(dw, sums.data() + 4 * st + 8, st, w, h);
                    m.lumaCentre(dg, sums.data() + 4 * st + 8, st, w, h);
                }
                ASSERT_EQ(want, got) << where << " width " << w;
            });
        }
        return true;
    }
    return false; // not a slot the picture coder reads
}

// The named slots the picture coder reads, checked the same way.
bool checkNamedSlot(const char *name, const TrovKernelTable &mine, const TrovKernelTable &portable, TrovCpuFeatures f)
{
    const std::string where = std::string(name) + " at features " + std::to_string(f);
    const std::string n = name;
    if (n == "inverseTransform4x4Add") {
        withInputs([&](const Samples &s, std::mt19937 &rng) {
            std::uniform_int_distribution<int> v(-2048, 2047);
            int16_t coef[16];
            for (int16_t &x : coef)
                x = static_cast<int16_t>(v(rng));
            uint8_t want[4 * 16], got[4 * 16];
            portable.inverseTransform4x4Add(coef, s.pb(), Samples::kStride, want, 16);
            mine.inverseTransform4x4Add(coef, s.pb(), Samples::kStride, got, 16);
            for (int r = 0; r < 4; ++r)
                ASSERT_EQ(0, std::memcmp(want + 16 * r, got + 16 * r, 4)) << where;
        });
        return true;
    }
    if (n == "inverseTransform8x8Add") {
        // The twin works in 16-bit lanes, exact while every intermediate
        // value fits 16 bits as in a conforming stream. Each pass gains at
        // most 7.375 times the largest coefficient, so blocks of
        // coefficients up to 590 in magnitude (random, or all at +/-590)
        // stay inside; so do a DC alone over the whole 16-bit range (the
        // rounding add saturates in the twin) and one +/-2047 coefficient
        // anywhere. Out at pred is the decoder's in-place add.
        withInputs([&](const Samples &s, std::mt19937 &rng) {
            std::uniform_int_distribution<int> dense(-590, 590), wide(-32768, 32767), pos(0, 63), bit(0, 1);
            for (int kind = 0; kind < 4; ++kind) {
                int32_t coef[64] = {};
                if (kind == 0)
                    for (int32_t &x : coef)
                        x = s.extremes ? (bit(rng) ? 590 : -590) : dense(rng);
                else if (kind == 1)
                    coef[0] = s.extremes ? (bit(rng) ? 32767 : -32768) : wide(rng);
                else if (kind == 2)
                    coef[pos(rng)] = bit(rng) ? 2047 : -2047;
                else
                    for (int32_t &x : coef)
                        x = bit(rng) ? 590 * (bit(rng) ? 1 : -1) : 0;
                uint8_t want[8 * 16], got[8 * 16];
                portable.inverseTransform8x8Add(coef, s.pb(), Samples::kStride, want, 16);
                mine.inverseTransform8x8Add(coef, s.pb(), Samples::kStride, got, 16);
                for (int r = 0; r < 8; ++r)
                    ASSERT_EQ(0, std::memcmp(want + 16 * r, got + 16 * r, 8)) << where << " kind " << kind;
                uint8_t inPlace[8 * 16];
                for (int r = 0; r < 8; ++r)
                    std::memcpy(inPlace + 16 * r, s.pb() + r * Samples::kStride, 8);
                mine.inverseTransform8x8Add(coef, inPlace, 16, inPlace, 16);
                for (int r = 0; r < 8; ++r)
                    ASSERT_EQ(0, std::memcmp(want + 16 * r, inPlace + 16 * r, 8))
                        << where << " in place, kind " << kind;
            }
        });
        return true;
    }
    if (n == "sad4x4Blocks16x16") {
        // The 4x4 blocks of a 16x16 against a compact prediction, in both
        // stride directions.
        withInputs([&](const Samples &s, std::mt19937 &) {
            for (int sign : {1, -1}) {
                const int st = sign * Samples::kStride;
                const uint8_t *src = sign > 0 ? s.pa() : s.pa() + 16 * Samples::kStride;
                uint8_t pred[256];
                for (int r = 0; r < 16; ++r)
                    std::memcpy(pred + 16 * r, s.pb() + r * Samples::kStride, 16);
                int32_t want[16] = {}, got[16] = {};
                portable.sad4x4Blocks16x16(src, st, pred, want);
                mine.sad4x4Blocks16x16(src, st, pred, got);
                ASSERT_EQ(0, std::memcmp(want, got, sizeof want)) << where << " stride sign " << sign;
            }
        });
        return true;
    }
    if (n == "forwardTransform16x16" || n == "forwardTransformChroma") {
        // The macroblock area (16x16 luma, 8x8 chroma) in both stride
        // directions, the prediction with a stride of its own.
        const bool luma = n == "forwardTransform16x16";
        const int size = luma ? 16 : 8;
        const TrovForwardAreaFn want = luma ? portable.forwardTransform16x16 : portable.forwardTransformChroma;
        const TrovForwardAreaFn got = luma ? mine.forwardTransform16x16 : mine.forwardTransformChroma;
        withInputs([&](const Samples &s, std::mt19937 &) {
            for (int sign : {1, -1}) {
                const int st = sign * Samples::kStride;
                const uint8_t *src = sign > 0 ? s.pa() : s.pa() + (size - 1) * Samples::kStride;
                const uint8_t *pred = s.pb() + 3;
                int16_t wanted[256] = {}, measured[256] = {};
                want(src, pred, st, Samples::kStride, wanted);
                got(src, pred, st, Samples::kStride, measured);
                ASSERT_EQ(0, std::memcmp(wanted, measured, sizeof wanted)) << where << " stride sign " << sign;
            }
        });
        return true;
    }
    if (n == "intra16x16Candidates") {
        // Every combination of neighbours, rows 16 bytes apart as in the
        // picture coder's buffers.
        withInputs([&](const Samples &s, std::mt19937 &) {
            auto cc = std::make_unique<TrovCodingContext>();
            TrovMacroblock mb;
            for (int bits = 0; bits < 8; ++bits) {
                mb.availTop = bits & 1;
                mb.availLeft = (bits >> 1) & 1;
                mb.availTopLeft = (bits >> 2) & 1;
                uint8_t wanted[4][256], measured[4][256];
                std::memset(wanted, 0x5a, sizeof wanted);
                std::memset(measured, 0x5a, sizeof measured);
                uint8_t *wantRows[4][16], *gotRows[4][16];
                for (int m = 0; m < 4; ++m)
                    for (int r = 0; r < 16; ++r) {
                        wantRows[m][r] = wanted[m] + 16 * r;
                        gotRows[m][r] = measured[m] + 16 * r;
                    }
                // The top line with its corner before it, the left column.
                const uint8_t *top = s.pa() + 1, *left = s.pb();
                portable.intra16x16Candidates(&mb, cc.get(), top, left, wantRows);
                mine.intra16x16Candidates(&mb, cc.get(), top, left, gotRows);
                ASSERT_EQ(0, std::memcmp(wanted, measured, sizeof wanted)) << where << " neighbours " << bits;
            }
        });
        return true;
    }
    if (n == "qpelSatd16x16" || n == "qpelSatd8x8") {
        // Four planes (integer, half horizontal, half vertical, centre) of
        // random samples or extremes, every quarter position of vectors
        // within 4 samples of the block; the 16x16 kernels' quadrants too.
        const bool wide = n == "qpelSatd16x16";
        withInputs([&](const Samples &s, std::mt19937 &rng) {
            const int st = Samples::kStride;
            std::uniform_int_distribution<int> byte(0, 255), bit(0, 1);
            std::vector<uint8_t> store[4];
            uint8_t *planes[4];
            for (int k = 0; k < 4; ++k) {
                store[k].resize(st * 40);
                for (uint8_t &v : store[k])
                    v = static_cast<uint8_t>(s.extremes ? 255 * bit(rng) : byte(rng));
                planes[k] = store[k].data() + 8 * st + 8;
            }
            for (int mvy = -16; mvy <= 16; ++mvy) {
                // The row's vectors in one call, and each alone.
                int mvs[33][2];
                for (int k = 0; k < 33; ++k) {
                    mvs[k][0] = k - 16;
                    mvs[k][1] = mvy;
                }
                if (!wide) {
                    int32_t want[33] = {}, got[33] = {};
                    portable.qpelSatd8x8(s.pa(), st, planes, st, mvs, 33, want);
                    mine.qpelSatd8x8(s.pa(), st, planes, st, mvs, 33, got);
                    for (int k = 0; k < 33; ++k) {
                        ASSERT_EQ(want[k], got[k]) << where << " vector " << mvs[k][0] << "," << mvy;
                        int32_t alone = 0;
                        mine.qpelSatd8x8(s.pa(), st, planes, st, mvs + k, 1, &alone);
                        ASSERT_EQ(want[k], alone) << where << " vector " << mvs[k][0] << "," << mvy << " alone";
                    }
                    continue;
                }
                int32_t want[33][4] = {}, got[33][4] = {};
                portable.qpelSatd16x16(s.pa(), st, planes, st, mvs, 33, want);
                mine.qpelSatd16x16(s.pa(), st, planes, st, mvs, 33, got);
                for (int k = 0; k < 33; ++k) {
                    ASSERT_EQ(0, std::memcmp(want[k], got[k], sizeof want[k]))
                        << where << " quadrants at vector " << mvs[k][0] << "," << mvy;
                    int32_t alone[1][4] = {};
                    mine.qpelSatd16x16(s.pa(), st, planes, st, mvs + k, 1, alone);
                    ASSERT_EQ(0, std::memcmp(want[k], alone[0], sizeof alone[0]))
                        << where << " quadrants at vector " << mvs[k][0] << "," << mvy << " alone";
                }
            }
        });
        return true;
    }
    if (n == "sad16x16Refs" || n == "sad8x8Refs") {
        // One to sixteen reference positions around the block, both stride
        // directions.
        const bool wide = n == "sad16x16Refs";
        const int size = wide ? 16 : 8;
        const TrovSadRefsFn want = wide ? portable.sad16x16Refs : portable.sad8x8Refs;
        const TrovSadRefsFn got = wide ? mine.sad16x16Refs : mine.sad8x8Refs;
        withInputs([&](const Samples &s, std::mt19937 &rng) {
            std::uniform_int_distribution<int> count(1, 16), offset(-4, 4);
            const int k = count(rng);
            for (int sign : {1, -1}) {
                const int st = sign * Samples::kStride;
                const uint8_t *src = sign > 0 ? s.pa() : s.pa() + (size - 1) * Samples::kStride;
                const uint8_t *ref = sign > 0 ? s.pb() : s.pb() + (size - 1) * Samples::kStride;
                const uint8_t *refs[16];
                for (int i = 0; i < k; ++i)
                    refs[i] = ref + offset(rng) * st + offset(rng);
                int32_t wanted[16] = {}, measured[16] = {};
                want(src, st, refs, st, k, wanted);
                got(src, st, refs, st, k, measured);
                ASSERT_EQ(0, std::memcmp(wanted, measured, sizeof wanted))
                    << where << " count " << k << " stride sign " << sign;
            }
        });
        return true;
    }
    return false;
}

} // namespace

TEST(CheckasmTableWalk, EverySlotThatDiffersEqualsThePortableKernel)
{
    const Table portable(0);
    for (TrovCpuFeatures f : featureLevels()) {
        const Table mine(f);
        int differing = 0;
        for (int slot = 0; slot < TROV_KERNEL_SLOT_COUNT; ++slot) {
            if (mine.kt->slots[slot].raw == portable.kt->slots[slot].raw)
                continue;
            if (checkIndexedSlot(slot, *mine.kt, *portable.kt, f))
                ++differing;
        }
        // The named slots the picture coder reads.
        const struct {
            const char *name;
            const void *mine;
            const void *portable;
        } named[] = {
#define TROV_NAMED(slot) \
    {#slot, reinterpret_cast<const void *>(mine.kt->slot), reinterpret_cast<const void *>(portable.kt->slot)}
            TROV_NAMED(inverseTransform4x4Add), TROV_NAMED(inverseTransform8x8Add),
            TROV_NAMED(qpelSatd16x16),          TROV_NAMED(qpelSatd8x8),
            TROV_NAMED(sad16x16Refs),           TROV_NAMED(sad8x8Refs),
            TROV_NAMED(sad4x4Blocks16x16),      TROV_NAMED(forwardTransform16x16),
            TROV_NAMED(forwardTransformChroma), TROV_NAMED(intra16x16Candidates),
#undef TROV_NAMED
        };
        for (const auto &s : named) {
            if (s.mine == s.portable)
                continue;
            ++differing;
            EXPECT_TRUE(checkNamedSlot(s.name, *mine.kt, *portable.kt, f)) << s.name;
        }
        if (f & TROV_CPU_SSE2) {
            EXPECT_GT(differing, 0) << "no SIMD kernel chosen at features " << f;
        }
    }
}
