// P macroblock parsing from CAVLC bits: ref_idx with its fall-back to a
// present picture, P_8x8ref0, sub_mb_type and vector range refusals, and
// intra types handed to the intra reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mb_dec.h"
#include "parset.h"
#include "picture_fixture.h"
#include "slice_dec.h"
#include "vlc_dec.h"

namespace {

using namespace pfix;

// "0111 1" -> bytes, followed by the reader's zero slack.
std::vector<uint8_t> bitsOf(const std::string &bits)
{
    std::vector<uint8_t> out((bits.size() + 7) / 8 + TROV_RBSP_SLACK + 4, 0);
    size_t n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1')
            continue;
        if (c == '1')
            out[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

struct ParseCase {
    const char *name;
    int mbType; // the standard's P mb_type
    const char *bits; // from the first element after mb_type
    int activeRefs; // num_ref_idx_active
    int pictures; // pictures in list 0
    int rc; // expected result
    int ref; // expected reference of every block (rc 0)
};

// Neighbours all on reference 0 with vector (0, 0): every predictor is 0,
// so the vectors equal the mvd values (here 0: se "1").
const ParseCase kParseCases[] = {
    // ref_idx ue 1, mvd 0 0, cbp 0.
    {"16x16 reference 1 of 3", 0, "010 1 1 1", 3, 3, 0, 1},
    // ref_idx 2 with only two pictures falls back to index 1.
    {"16x16 reference 2 falls back", 0, "011 1 1 1", 3, 2, 0, 1},
    // ref_idx 12 is beyond any list.
    {"16x16 reference 12 refused", 0, "0001101 1 1 1", 13, 3, -1, 0},
    // Two active references: ref_idx is te(v), one inverted bit (0 -> 1).
    {"16x16 te reference 1", 0, "0 1 1 1", 2, 2, 0, 1},
    // No picture at all in list 0.
    {"16x16 without references", 0, "1 1 1", 1, 0, -1, 0},
    // 16x8: both ref_idx first, then both mvd pairs.
    {"16x8 two references", 1, "010 010 1 1 1 1 1", 3, 3, 0, 1},
    // P_8x8: four sub_mb_type 0, four ref_idx 1, four mvd pairs.
    {"8x8 quadrants on reference 1", 3, "1 1 1 1 010 010 010 010 11 11 11 11 1", 3, 3, 0, 1},
    // P_8x8ref0 carries no ref_idx.
    {"8x8ref0", 4, "1 1 1 1 11 11 11 11 1", 3, 3, 0, 0},
    // sub_mb_type 4 does not exist in P slices.
    {"sub_mb_type 4 refused", 3, "00101 1 1 1", 1, 1, -1, 0},
    // mvd 40000: beyond the vector range.
    {"vector out of range", 0, "0000000000000000 10011100010000000 1 1", 1, 1, -1, 0},
    // Bits ending inside the mvd.
    {"truncated mvd", 0, "1 0000000000000000000000000000000000000000", 1, 1, -1, 0},
};

class CavlcMacroblockP : public ::testing::TestWithParam<ParseCase> { };

TEST_P(CavlcMacroblockP, ReadsPartitionsAndReferences)
{
    const ParseCase &c = GetParam();
    Picture pic;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            pic.setMb(x, y, {Inter, 0, 0, 0});
    pic.setReferences(c.pictures);
    TrovMacroblock *mb = pic.current(1, 1);
    TrovPps pps;
    TrovSliceHeader hdr;
    hdr.pps = &pps;
    hdr.num_ref_idx_active = c.activeRefs;
    const std::vector<uint8_t> data = bitsOf(c.bits);
    TrovBitReader br;
    trovBitReaderInit(&br, data.data(), static_cast<int>(data.size() - TROV_RBSP_SLACK));
    TrovSliceDecState s;
    s.br = &br;
    s.hdr = &hdr;
    s.qp = 30;
    pic.cc()->sliceType = TROV_SLICE_P;
    pic.cc()->entropyMode = 0;

    const int rc = trovReadMacroblockP(pic.ctx(), &s, mb, c.mbType);
    EXPECT_EQ(rc, c.rc);
    if (c.rc != 0 || rc != 0)
        return;
    EXPECT_EQ(mb->isInter, 1);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) {
            EXPECT_EQ(pic.refAt(4 + x, 4 + y), c.ref) << "block " << x << "," << y;
            EXPECT_EQ(pic.mvAt(4 + x, 4 + y, 0), 0);
            EXPECT_EQ(pic.mvAt(4 + x, 4 + y, 1), 0);
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, CavlcMacroblockP, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// Vectors are the predictor plus mvd, partition by partition in decoding
// order, with the second 8x16 partition predicted from C.
TEST(CavlcMacroblockP, VectorsOfTwoPartitionsFollowTheirPredictors)
{
    Picture pic;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            pic.setMb(x, y, {Inter, 0, 8, -4});
    pic.setMb(2, 0, {Inter, 0, 40, 12}); // C
    pic.setReferences(1);
    TrovMacroblock *mb = pic.current(1, 1);
    TrovPps pps;
    TrovSliceHeader hdr;
    hdr.pps = &pps;
    hdr.num_ref_idx_active = 1;
    // 8x16: mvd (+1, -1) = se "010", "011"; mvd (+2, 0) = "00100", "1"; cbp 0.
    const std::vector<uint8_t> data = bitsOf("010 011 00100 1 1");
    TrovBitReader br;
    trovBitReaderInit(&br, data.data(), static_cast<int>(data.size() - TROV_RBSP_SLACK));
    TrovSliceDecState s;
    s.br = &br;
    s.hdr = &hdr;
    s.qp = 30;
    pic.cc()->sliceType = TROV_SLICE_P;
    ASSERT_EQ(trovReadMacroblockP(pic.ctx(), &s, mb, 2), 0);
    EXPECT_EQ(mb->mbType, TROV_MB_P8x16);
    // Left partition from A: (8, -4) + (1, -1).
    EXPECT_EQ(pic.mvAt(4, 4, 0), 9);
    EXPECT_EQ(pic.mvAt(5, 7, 1), -5);
    // Right partition from C: (40, 12) + (2, 0).
    EXPECT_EQ(pic.mvAt(6, 4, 0), 42);
    EXPECT_EQ(pic.mvAt(7, 7, 1), 12);
}

} // namespace
