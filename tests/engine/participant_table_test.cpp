/*
 * Exercises the process-wide participant table and the video window table through their free
 * functions. Slot 0 belongs to the own user and slots 1 to 99 to members; a join takes the lowest
 * free slot and a leave gives it back. Names are looked up directly or through their hash, which
 * serves as the participant id. Because the tables outlive a single test, the fixture resets both
 * before each one. The last test runs joins and leaves from several threads and expects the table
 * to end as it began.
 */
#include "ParticipantTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(NameHash, IsTheComplementOfStandardCrc32)
{
    // The standard CRC-32 of "abc" is 0x352441C2, and its complement is 0xCADBBE3D. A null name
    // gives 0, which is also the id of a free slot.
    EXPECT_EQ(0xCADBBE3Du, nameHash("abc"));
    EXPECT_EQ(0xFFFFFFFFu, nameHash(""));
    EXPECT_EQ(0u, nameHash(nullptr, 3));
    // CRC-32 of "123456789" is 0xCBF43926.
    EXPECT_EQ(~0xCBF43926u, nameHash("123456789"));
}

class Participants : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetParticipants("me");
        clearVideoWindows();
    }
};

TEST_F(Participants, ResetKeepsOnlyTheOwnUser)
{
    EXPECT_EQ(nameHash("me"), participantId(0));
    EXPECT_EQ("me", participantName(0));
    EXPECT_EQ(99, freeParticipantSlots());
    EXPECT_EQ(1, firstFreeParticipantSlot());
    // Slots outside 0 to 99 answer like free ones, with id 0 and an empty name, so callers may
    // pass on the -1 of a failed lookup.
    EXPECT_EQ(0u, participantId(-1));
    EXPECT_EQ("", participantName(-1));
    EXPECT_EQ(0u, participantId(100));
}

TEST_F(Participants, AddFindRemove)
{
    int a = addParticipant("alice");
    EXPECT_EQ(1, a);
    // Adding a present name returns its slot and takes no second one, which is why 98 slots are
    // still free afterwards.
    EXPECT_EQ(a, addParticipant("alice"));
    EXPECT_EQ(98, freeParticipantSlots());
    int b = addParticipant("bob");
    EXPECT_EQ(2, b);
    EXPECT_EQ(b, findParticipant("bob"));
    EXPECT_EQ(b, findParticipantById(nameHash("bob")));
    EXPECT_EQ(-1, findParticipant("Bob"));
    EXPECT_EQ(-1, findParticipant(static_cast<const char *>(nullptr)));
    // Free slots have id 0, so a lookup of 0 has to be refused or it would report an empty slot as
    // a member.
    EXPECT_EQ(-1, findParticipantById(0));
    // An empty name equals a free slot's name.
    EXPECT_EQ(3, findParticipant(""));
    EXPECT_EQ(a, removeParticipant("alice"));
    EXPECT_EQ(-1, removeParticipant("alice"));
    EXPECT_EQ(0u, participantId(a));
    // Slot 1 was freed by alice's removal and is below bob's 2, so the next member gets it.
    EXPECT_EQ(1, addParticipant("carol"));
}

TEST_F(Participants, TableHoldsNinetyNineMembers)
{
    for (int i = 0; i < 99; ++i)
        ASSERT_EQ(i + 1, addParticipant("m" + std::to_string(i)));
    EXPECT_EQ(-1, addParticipant("one-too-many"));
    EXPECT_EQ(0, freeParticipantSlots());
    EXPECT_EQ(-1, firstFreeParticipantSlot());
}

TEST_F(Participants, LongNamesAreCutConsistently)
{
    // Adding, finding and removing must all cut to the same 255 bytes. If one of them compared the
    // full 400, the member could be neither found nor removed.
    std::string longName(400, 'x');
    int s = addParticipant(longName);
    ASSERT_GE(s, 1);
    EXPECT_EQ(255u, participantName(s).size());
    EXPECT_EQ(s, findParticipant(longName));
    EXPECT_EQ(s, addParticipant(longName));
    EXPECT_EQ(s, removeParticipant(longName));
}

TEST_F(Participants, VideoWindows)
{
    EXPECT_EQ(0, usedVideoWindows());
    // Windows are keyed by both arguments: i = 3 puts the pair (4, 1) in window 3, so (4, 0) finds
    // nothing. With all 16 taken the next request gets -1, and a released window is handed out
    // again.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(i, assignVideoWindow(i + 1, i % 2));
    EXPECT_EQ(-1, assignVideoWindow(50, 0));
    EXPECT_EQ(16, usedVideoWindows());
    EXPECT_EQ(3, findVideoWindow(4, 1));
    EXPECT_EQ(-1, findVideoWindow(4, 0));
    EXPECT_EQ(-1, findVideoWindow(-1, 0));
    EXPECT_EQ(3, releaseVideoWindow(4, 1));
    EXPECT_EQ(-1, releaseVideoWindow(4, 1));
    EXPECT_EQ(3, assignVideoWindow(60, 0));
}

// Joins and leaves come from the network thread and the GUI thread at once.
// With several threads adding, finding and removing their own members, every
// member keeps one slot of its own, no two names share a slot, and the table
// ends as it began.
TEST_F(Participants, ConcurrentJoinsAndLeavesKeepOneSlotPerMember)
{
    // Four threads with 20 names each need at most 80 of the 99 slots, so a failed add is a fault
    // and not a full table.
    constexpr int kThreads = 4, kNames = 20, kRounds = 200;
    // Threads only count faults here; the expectations run on the main thread after the joins.
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // run. The counter may be a reference, since it outlives the joins.
        threads.emplace_back([t, &faults] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<int> slots;
                for (int i = 0; i < kNames; ++i) {
                    const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                    int slot = addParticipant(name);
                    // The table has room for every thread's names at once.
                    if (slot < 1 || findParticipant(name) != slot || findParticipantById(nameHash(name)) != slot ||
                        participantName(slot) != name)
                        ++faults;
                    slots.push_back(slot);
                }
                // Removal starts once all 20 names of the round are in, and each must come back
                // from the slot recorded for it, so a member that moved in between is noticed.
                for (int i = 0; i < kNames; ++i) {
                    const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                    if (removeParticipant(name) != slots[size_t(i)] || findParticipant(name) != -1)
                        ++faults;
                }
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(0, faults.load());
    EXPECT_EQ(99, freeParticipantSlots());
    EXPECT_EQ("me", participantName(0));
}
