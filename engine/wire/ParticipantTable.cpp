/*
 * Keeps the members' names and ids by slot, and which stream each video window shows, in one
 * process-wide table. An empty name marks a free slot; adding and removing a member change name
 * and id under one lock, so no reader sees half a member. Searches start at slot 1, so the own
 * user in slot 0 is never found by them. Results are copies or plain numbers, and a slot may
 * change hands once the call has returned.
 */
#include "ParticipantTable.h"

#include "globals.h"

#include <QMutex>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct Tables {
    char name[kParticipantSlots][kParticipantNameBytes] = {};
    uint32_t id[kParticipantSlots] = {};
    // -1 for a free window, else slot + 100 * stream: 205 is stream 2 of slot 5. Slots stay below
    // 100, so the two parts cannot mix.
    int window[kVideoWindows];
    Tables()
    {
        for (int &w : window)
            w = -1;
    }
};

// The process-wide participantMutex guards both tables; every function below
// holds it for its whole body.
PriorityInheritingMutex &tableMutex() { return participantMutex; }

Tables &tables()
{
    static Tables t;
    return t;
}

// Each entry is the effect of one byte value on the checksum, worked out bit by bit. nameHash also
// runs without the table lock, so call_once makes sure that no thread reads a half-filled table.
const uint32_t *crcTable()
{
    static uint32_t table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            table[i] = c;
        }
    });
    return table;
}

// Names longer than 255 bytes are cut at 255 bytes, both when stored and when
// compared, so a long name still finds its own slot.
void copyName(char *dst, const std::string &name)
{
    size_t n = name.size() < size_t(kParticipantNameBytes - 1) ? name.size() : size_t(kParticipantNameBytes - 1);
    std::memcpy(dst, name.data(), n);
    dst[n] = 0;
}

// Compares at most 255 bytes, so a longer name still equals its stored, cut form.
bool nameEquals(const char *stored, const char *name)
{
    return std::strncmp(stored, name, kParticipantNameBytes - 1) == 0;
}

// The caller must hold the table lock.
int findLocked(const char *name)
{
    Tables &t = tables();
    for (int s = 1; s < kParticipantSlots; ++s)
        if (nameEquals(t.name[s], name))
            return s;
    return -1;
}

} // namespace

bool peerNameAcceptable(const std::string &name, const char *where)
{
    if (name.size() <= kPeerNameBytes)
        return true;
    std::fprintf(stdout, "%s: a name of %zu bytes refused (at most %zu)\n", where, name.size(), kPeerNameBytes);
    std::fflush(stdout);
    return false;
}

uint32_t nameHash(const void *bytes, size_t length)
{
    if (!bytes)
        return 0;
    const uint32_t *table = crcTable();
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // Zero bytes leave this preset as the result. "123456789" gives 0x340BC6D9, the bitwise
    // complement of the usual CRC-32 0xCBF43926.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return crc;
}

uint32_t nameHash(const std::string &name) { return nameHash(name.data(), name.size()); }

// Forgets the members but leaves the video windows as they are; clearVideoWindows resets those.
void resetParticipants(const std::string &ownName)
{
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    Tables &t = tables();
    std::memset(t.name, 0, sizeof t.name);
    std::memset(t.id, 0, sizeof t.id);
    copyName(t.name[0], ownName);
    // Hashes the stored name, after any cut, as addParticipant does, so the same long name leads
    // to the same id on either path.
    t.id[0] = nameHash(t.name[0], std::strlen(t.name[0]));
}

uint32_t participantId(int slot)
{
    if (slot < 0 || slot >= kParticipantSlots)
        return 0;
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    return tables().id[slot];
}

std::string participantName(int slot)
{
    if (slot < 0 || slot >= kParticipantSlots)
        return std::string();
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    return std::string(tables().name[slot]);
}

int findParticipant(const char *name)
{
    if (!name)
        return -1;
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    return findLocked(name);
}

int findParticipant(const std::string &name)
{
    std::string cut = name.substr(0, kParticipantNameBytes - 1);
    return findParticipant(cut.c_str());
}

int findParticipantById(uint32_t id)
{
    // Free slots hold id 0, so a search for 0 would return one of them as a member.
    if (id == 0)
        return -1;
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    Tables &t = tables();
    for (int s = 1; s < kParticipantSlots; ++s)
        if (t.id[s] == id)
            return s;
    return -1;
}

int addParticipant(const std::string &name)
{
    std::string cut = name.substr(0, kParticipantNameBytes - 1);
    // The lock spans the search and the claim: two threads that add the same name get the same
    // slot, and two different names never share one. A name already present keeps its slot; -1
    // means all 99 are taken.
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    int slot = findLocked(cut.c_str());
    if (slot >= 0)
        return slot;
    Tables &t = tables();
    for (int s = 1; s < kParticipantSlots; ++s) {
        if (t.name[s][0] == 0) {
            copyName(t.name[s], cut);
            t.id[s] = nameHash(cut);
            return s;
        }
    }
    return -1;
}

// Returns the slot just freed, which the next addParticipant may hand out again. Windows assigned
// to the slot are not released here.
int removeParticipant(const std::string &name)
{
    std::string cut = name.substr(0, kParticipantNameBytes - 1);
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    int slot = findLocked(cut.c_str());
    if (slot < 0)
        return -1;
    Tables &t = tables();
    std::memset(t.name[slot], 0, kParticipantNameBytes);
    t.id[slot] = 0;
    return slot;
}

int freeParticipantSlots()
{
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    int n = 0;
    for (int s = 1; s < kParticipantSlots; ++s)
        if (tables().name[s][0] == 0)
            ++n;
    return n;
}

// Only a look at the table: nothing is reserved, and another thread may take the slot before the
// caller acts.
int firstFreeParticipantSlot()
{
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    for (int s = 1; s < kParticipantSlots; ++s)
        if (tables().name[s][0] == 0)
            return s;
    return -1;
}

void clearVideoWindows()
{
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    for (int &w : tables().window)
        w = -1;
}

// Takes the lowest free window: slot 7, stream 1 is stored as 107. There is no check for an
// earlier assignment, so a second call with the same pair occupies a second window;
// findVideoWindow gives the existing one.
int assignVideoWindow(int slot, int stream)
{
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    for (int i = 0; i < kVideoWindows; ++i) {
        if (tables().window[i] == -1) {
            tables().window[i] = slot + 100 * stream;
            return i;
        }
    }
    return -1;
}

// Frees one window per call, the lowest that matches, and returns its index.
int releaseVideoWindow(int slot, int stream)
{
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    for (int i = 0; i < kVideoWindows; ++i) {
        if (tables().window[i] == slot + 100 * stream) {
            tables().window[i] = -1;
            return i;
        }
    }
    return -1;
}

int findVideoWindow(int slot, int stream)
{
    // Slot -1 with stream 0 would make -1, the mark of a free window, and match one.
    if (slot < 0)
        return -1;
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    for (int i = 0; i < kVideoWindows; ++i)
        if (tables().window[i] == slot + 100 * stream)
            return i;
    return -1;
}

int usedVideoWindows()
{
    std::lock_guard<PriorityInheritingMutex> lock(tableMutex());
    int n = 0;
    for (int w : tables().window)
        if (w != -1)
            ++n;
    return n;
}
