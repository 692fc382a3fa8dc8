#include "CAudioIO.h"

CAudioIO::CAudioIO(QObject *parent, Costrel *engine) : QObject(parent), m_engine(engine) {}

bool CAudioIO::startInput()
{
    m_inRunning.store(true);
    emit isInRunningChanged(true);
    return true;
}

bool CAudioIO::startOutput()
{
    m_outRunning.store(true);
    emit isOutRunningChanged(true);
    return true;
}

// Stopping a device succeeds here; the real pipeline may fail and keep it running.
bool CAudioIO::stopInput() { return true; }
bool CAudioIO::stopOutput() { return true; }

void CAudioIO::markInStopped() { m_inRunning.store(false); }
void CAudioIO::markOutStopped() { m_outRunning.store(false); }
