// The NAL-list walk: packing a frame's units behind their records, reading
// them back, and walking units by list or by start-code scan, with damaged
// and cut-short lists refused rather than read past.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "nal_list.h"

namespace {

// Three units: an SPS-like unit with a 4-byte start code, a PPS-like one
// with a 3-byte start code, an IDR slice with a 4-byte one.
const std::vector<uint8_t> kUnits = {0,    0,    0, 1, 0x67, 0x42, 0x00, 0x1e, 0,    0,    1,
                                     0x68, 0xce, 0, 0, 0,    1,    0x65, 0x88, 0x84, 0x21, 0xa0};
// The sizes include the start codes and end with a 0: 8 + 5 + 9 = 22, the length of kUnits.
const int kSizes[] = {8, 5, 9, 0};
// The type is the low five bits of the byte after the start code: 0x67 gives 7, 0x68 gives 8 and
// 0x65 gives 5.
const int kTypes[] = {7, 8, 5};

std::unique_ptr<TrovNalWalk> newWalk() { return std::make_unique<TrovNalWalk>(); }

std::vector<uint8_t> packed()
{
    // Sixteen extra bytes hold four 4-byte records, one for each of the three units and the
    // closing zero record.
    std::vector<uint8_t> out(kUnits.size() + 16);
    size_t length = 0;
    EXPECT_EQ(trovPackNalList(out.data(), out.size(), &length, kUnits.data(), kSizes, 3), long(out.size()));
    EXPECT_EQ(length, out.size());
    return out;
}

// Walks to the end; the types and sizes met.
void walkAll(TrovNalWalk *w, std::vector<int> *types, std::vector<int> *sizes)
{
    // Finding a unit does not step past it. The loop has to advance after each one, or it would
    // meet the same unit again; a negative type ends the walk.
    for (int type = trovFindNextNal(w); type >= 0; trovAdvanceNal(w), type = trovFindNextNal(w)) {
        const uint8_t *data = nullptr;
        int size = 0;
        ASSERT_TRUE(trovGetCurrentNal(w, &data, &size));
        types->push_back(type);
        sizes->push_back(size);
    }
}

TEST(NalList, PackedLayoutIsRecordsZeroRecordThenUnits)
{
    const std::vector<uint8_t> p = packed();
    const std::vector<uint8_t> head(p.begin(), p.begin() + 16);
    // Each record is two little-endian 16-bit numbers, the unit's index and then its size, so 1,
    // 0, 5, 0 reads as unit 1 of 5 bytes.
    EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 8, 0, 1, 0, 5, 0, 2, 0, 9, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.end()), kUnits);
}

TEST(NalList, UnpackWalksTheUnitsOfTheRecords)
{
    const std::vector<uint8_t> p = packed();
    auto w = newWalk();
    ASSERT_EQ(trovUnpackNalList(w.get(), p.data(), p.size()), long(p.size()));
    EXPECT_EQ(w->count, 3);
    std::vector<int> types, sizes;
    walkAll(w.get(), &types, &sizes);
    EXPECT_EQ(types, std::vector<int>(kTypes, kTypes + 3));
    EXPECT_EQ(sizes, std::vector<int>(kSizes, kSizes + 3));
    EXPECT_EQ(w->index, 3);
    // With no current unit the call returns false, and null outputs are accepted.
    EXPECT_FALSE(trovGetCurrentNal(w.get(), nullptr, nullptr));
    EXPECT_EQ(trovAdvanceNal(w.get()), 3); // past the end it stays
}

TEST(NalList, ScanFindsTheSameUnitsAsTheList)
{
    for (const bool listed : {false, true}) {
        auto w = newWalk();
        // A null size list selects the start-code scan. To agree with the list, the scan has to
        // give the leading zero of a 4-byte start code to the unit it opens: the third unit has 9
        // bytes, and the second stays at 5.
        ASSERT_EQ(trovStartNalWalk(w.get(), kUnits.data(), kUnits.size(), listed ? kSizes : nullptr), 0);
        std::vector<int> types, sizes;
        walkAll(w.get(), &types, &sizes);
        EXPECT_EQ(types, std::vector<int>(kTypes, kTypes + 3)) << listed;
        EXPECT_EQ(sizes, std::vector<int>(kSizes, kSizes + 3)) << listed;
    }
}

TEST(NalList, ScanPassesOverBytesBeforeAStartCode)
{
    // The lone zero before 0x56 is not a start code, so the unit begins at offset 4, with its size
    // still 8.
    std::vector<uint8_t> s = {0x12, 0x34, 0x00, 0x56};
    s.insert(s.end(), kUnits.begin(), kUnits.end());
    auto w = newWalk();
    trovStartNalWalk(w.get(), s.data(), s.size(), nullptr);
    EXPECT_EQ(trovFindNextNal(w.get()), 7);
    const uint8_t *data = nullptr;
    int size = 0;
    ASSERT_TRUE(trovGetCurrentNal(w.get(), &data, &size));
    EXPECT_EQ(data, s.data() + 4);
    EXPECT_EQ(size, 8);
}

TEST(NalList, ScanOfBytesWithoutAUnitFindsNone)
{
    // A start code with no byte after it is not a unit, since there is no header to take a type
    // from.
    const std::vector<std::vector<uint8_t>> inputs = {{}, {0, 0, 1}, {0, 0, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (const auto &s : inputs) {
        auto w = newWalk();
        trovStartNalWalk(w.get(), s.empty() ? nullptr : s.data(), s.size(), nullptr);
        EXPECT_EQ(trovFindNextNal(w.get()), -1) << s.size();
        EXPECT_FALSE(trovGetCurrentNal(w.get(), nullptr, nullptr));
    }
}

// A hostile list: each change is refused without a read past the buffer
// (the buffers are exactly as long as the list claims to be, so ASan sees
// any overrun).
TEST(NalList, DamagedOrCutShortListsAreRefused)
{
    struct Case {
        const char *name;
        void (*damage)(std::vector<uint8_t> &p);
    };
    // Records sit at offsets 0, 4, 8 and 12, index first and size two bytes later. So p[4] is the
    // second record's index, p[10] the third unit's size (40 where 9 bytes remain), and p[12] the
    // index in the closing record. Cutting to 14 bytes leaves three whole records and half of the
    // closing one.
    const Case cases[] = {
        {"records out of order", [](std::vector<uint8_t> &p) { p[4] = 2; }},
        {"zero size ends the list with a non-zero index", [](std::vector<uint8_t> &p) { p[12] = 3; }},
        {"unit runs past the end", [](std::vector<uint8_t> &p) { p[10] = 40; }},
        {"no zero record", [](std::vector<uint8_t> &p) { p.resize(14); }},
        {"units cut short", [](std::vector<uint8_t> &p) { p.pop_back(); }},
        {"only part of a record", [](std::vector<uint8_t> &p) { p.resize(2); }},
        {"empty", [](std::vector<uint8_t> &p) { p.clear(); }},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> p = packed();
        c.damage(p);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[p.size()]);
        std::copy(p.begin(), p.end(), exact.get());
        auto w = newWalk();
        EXPECT_EQ(trovUnpackNalList(w.get(), exact.get(), p.size()), -1) << c.name;
        // A refused list also leaves the walk empty, so a caller that goes on to search finds no
        // unit.
        EXPECT_EQ(trovFindNextNal(w.get()), -1) << c.name;
    }
}

TEST(NalList, AListedUnitWithoutAStartCodeEndsTheWalk)
{
    std::vector<uint8_t> p = packed();
    // The records take 16 bytes and the first unit 8, so this overwrites the first zero of 0, 0,
    // 1.
    p[16 + 8] = 0x55; // the second unit's start code
    auto w = newWalk();
    // Unpacking succeeds because the records are still consistent. The damage shows only when the
    // walk reaches the second unit, and the intact third unit is not reported either.
    ASSERT_GT(trovUnpackNalList(w.get(), p.data(), p.size()), 0);
    std::vector<int> types, sizes;
    walkAll(w.get(), &types, &sizes);
    EXPECT_EQ(types, std::vector<int>{7});
}

TEST(NalList, AnEmptyListPacksToTheZeroRecord)
{
    // Filled with nines, so the zeros that unpacking relies on must have been written by the
    // packer.
    uint8_t out[4] = {9, 9, 9, 9};
    const int none[] = {0};
    EXPECT_EQ(trovPackNalList(out, sizeof out, nullptr, nullptr, none, 0), 4);
    auto w = newWalk();
    EXPECT_EQ(trovUnpackNalList(w.get(), out, sizeof out), 4);
    EXPECT_EQ(w->count, 0);
    EXPECT_FALSE(trovGetCurrentNal(w.get(), nullptr, nullptr));
}

TEST(NalList, PackRefusesWhatARecordCannotHoldOrTheBufferCannotTake)
{
    std::vector<uint8_t> big(70000, 0);
    // 70000 does not fit in a record's 16-bit size, whose maximum is 65535. The output has room
    // for the unit and two records, so space is not the reason for the refusal.
    const int tooLarge[] = {70000, 0};
    std::vector<uint8_t> out(big.size() + 8);
    EXPECT_EQ(trovPackNalList(out.data(), out.size(), nullptr, big.data(), tooLarge, 1), -1);
    // A unit of size 0 would read back as the end of the list.
    const int zero[] = {0, 0};
    EXPECT_EQ(trovPackNalList(out.data(), out.size(), nullptr, big.data(), zero, 1), -1);
    // kSizes has only four entries, so the count has to be refused before the sizes are read that
    // far.
    EXPECT_EQ(trovPackNalList(out.data(), out.size(), nullptr, big.data(), kSizes, TROV_NAL_LIST_MAX + 1), -1);
    // One byte short: 22 + 15 = 37, where the packed list needs 38.
    std::vector<uint8_t> small(kUnits.size() + 15);
    EXPECT_EQ(trovPackNalList(small.data(), small.size(), nullptr, kUnits.data(), kSizes, 3), -1);
}

TEST(NalList, ASizeListLongerThanItsBufferIsRefused)
{
    auto w = newWalk();
    // The sizes add up to 22 but only 21 bytes are given.
    EXPECT_EQ(trovStartNalWalk(w.get(), kUnits.data(), kUnits.size() - 1, kSizes), -1);
    // TROV_NAL_LIST_MAX + 1 units of one byte and the closing 0. Their sum fits in the buffer, so
    // the number of units alone causes the refusal.
    std::vector<int> many(TROV_NAL_LIST_MAX + 2, 1);
    many.back() = 0;
    std::vector<uint8_t> bytes(many.size());
    EXPECT_EQ(trovStartNalWalk(w.get(), bytes.data(), bytes.size(), many.data()), -1);
}

} // namespace
