// The members of the current conference by slot, and the video windows that
// show their streams. Slot 0 is the own user; slots 1..99 the other members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kParticipantSlots = 100;
constexpr int kParticipantNameBytes = 256;
constexpr int kVideoWindows = 16;
// The longest name of a user (bytes of UTF-8) taken anywhere: from a peer's
// message, a call link or the own identity. A slot of the table holds no more.
constexpr size_t kPeerNameBytes = kParticipantNameBytes - 1;

// Whether a name is within kPeerNameBytes; a longer one is refused with a
// line on standard output that names where (the caller).
bool peerNameAcceptable(const std::string &name, const char *where);

// Participant id: CRC-32 (reflected 0xEDB88320, preset all ones) without the
// final inversion. 0 for a null pointer.
uint32_t nameHash(const void *bytes, size_t length);
uint32_t nameHash(const std::string &name);

void resetParticipants(const std::string &ownName);
uint32_t participantId(int slot);
std::string participantName(int slot);
int findParticipant(const char *name);
int findParticipant(const std::string &name);
int findParticipantById(uint32_t id);
int addParticipant(const std::string &name);
int removeParticipant(const std::string &name);
int freeParticipantSlots();
int firstFreeParticipantSlot();

void clearVideoWindows();
int assignVideoWindow(int slot, int stream);
int releaseVideoWindow(int slot, int stream);
int findVideoWindow(int slot, int stream);
int usedVideoWindows();
