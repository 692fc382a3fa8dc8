/*
 * Keeps the current pair of semaphores in two slots behind one mutex. The getters hand out shared
 * ownership, so a waiter's semaphore outlives its replacement in the slot.
 */
#include "FrameSemaphores.h"

#include <mutex>

namespace {
std::mutex slotMutex;
FrameSemaphore audioSlot;
FrameSemaphore recordSlot;
} // namespace

FrameSemaphore audioFrameSemaphore()
{
    std::lock_guard<std::mutex> lock(slotMutex);
    return audioSlot;
}

FrameSemaphore recordFrameSemaphore()
{
    std::lock_guard<std::mutex> lock(slotMutex);
    return recordSlot;
}

void installFrameSemaphores()
{
    std::lock_guard<std::mutex> lock(slotMutex);
    // Closing comes before replacing: waiters still hold the old pair, which no later release
    // through the slots can reach.
    if (audioSlot)
        audioSlot->close();
    if (recordSlot)
        recordSlot->close();
    audioSlot = std::make_shared<CountingSemaphore>(0, 32);
    recordSlot = std::make_shared<CountingSemaphore>(0, 32);
}

void closeFrameSemaphores()
{
    std::lock_guard<std::mutex> lock(slotMutex);
    if (audioSlot)
        audioSlot->close();
    if (recordSlot)
        recordSlot->close();
}

void releaseFrameSemaphores()
{
    // These copies keep both semaphores alive once slotMutex is dropped, so the releases run
    // outside the lock.
    FrameSemaphore audio, record;
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        audio = audioSlot;
        record = recordSlot;
    }
    if (audio)
        audio->release();
    if (record)
        record->release();
}
