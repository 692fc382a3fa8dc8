// Damaged P slices: a truncated P slice is reported as an error (never shown
// as a good picture), and P slices with flipped bits are refused or decoded
// without any read or write outside the decoder's memory (the suite runs
// under AddressSanitizer). Streams come from libx264 (CAVLC and CABAC, all
// partition shapes, three references).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nal_scan.h"
#include "stream_decode.h"

namespace {

struct Unit {
    size_t offset;
    size_t size;
    int type;
};

std::vector<Unit> unitsOf(const std::vector<uint8_t> &s)
{
    std::vector<Unit> units;
    size_t at = 0;
    while (at < s.size()) {
        int type = 0, sc = 0, last = 0;
        const size_t n = nalNextUnit(s.data() + at, s.size() - at, &type, &sc, &last);
        if (n == 0)
            break;
        units.push_back({at, n, type});
        at += n;
    }
    return units;
}

class DamagedPSlices : public ::testing::TestWithParam<const char *> {
protected:
    std::vector<uint8_t> makeStream()
    {
        std::vector<std::vector<uint8_t>> pictures;
        for (int t = 0; t < 6; ++t)
            pictures.push_back(pslice::movingPicture(96, 64, t));
        // Baseline is CAVLC, High is CABAC.
        std::vector<uint8_t> s = pslice::x264Stream(GetParam(), pictures, 96, 64, GetParam(),
                                                    "bframes=0:weightp=0:ref=3:partitions=all:qp=24");
        return s;
    }
};

TEST_P(DamagedPSlices, TruncatedSliceIsAnError)
{
    const std::vector<uint8_t> stream = makeStream();
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ(pslice::decodeWithTrov(stream).failedUnits, 0);
    int truncated = 0;
    for (const Unit &u : unitsOf(stream)) {
        if (u.type != 1 || u.size < 40 || truncated >= 3)
            continue;
        std::vector<uint8_t> damaged(stream.begin(), stream.begin() + static_cast<long>(u.offset + u.size / 2));
        damaged.insert(damaged.end(), stream.begin() + static_cast<long>(u.offset + u.size), stream.end());
        const pslice::TrovDecodeResult r = pslice::decodeWithTrov(damaged);
        EXPECT_GT(r.failedUnits, 0) << "unit at " << u.offset;
        ++truncated;
    }
    EXPECT_GT(truncated, 0);
}

TEST_P(DamagedPSlices, FlippedBitsNeverOverrun)
{
    const std::vector<uint8_t> stream = makeStream();
    ASSERT_FALSE(stream.empty());
    std::vector<Unit> pUnits;
    for (const Unit &u : unitsOf(stream))
        if (u.type == 1 && u.size > 12)
            pUnits.push_back(u);
    ASSERT_FALSE(pUnits.empty());
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> damaged = stream;
        const Unit &u = pUnits[next() % pUnits.size()];
        // Past the start code, the NAL header and the first header bytes.
        for (int k = 0; k < 1 + round % 4; ++k) {
            const size_t at = u.offset + 8 + next() % (u.size - 8);
            damaged[at] ^= static_cast<uint8_t>(1u << (next() % 8));
        }
        pslice::decodeWithTrov(damaged);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, DamagedPSlices, ::testing::Values("baseline", "high"));

} // namespace
