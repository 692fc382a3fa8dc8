#include "data_collector.h"

#include <QDateTime>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

namespace {
std::atomic<int> recorders{0};
std::atomic<bool> logOpen{false};
QMutex folderMutex;
std::string folder;
} // namespace

data_collector::data_collector(bool self) : m_self(self) { ++recorders; }
data_collector::~data_collector() { --recorders; }
int data_collector::alive() { return recorders.load(); }
// Nothing is recorded yet, so contributions are not kept.
void data_collector::mixAudio(const int16_t *, int, int) {}

bool isLogOpen() { return logOpen.load(); }

void openLog()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QString sub = QDateTime::currentDateTime().toString("yyyy-MM-dd_hh-mm-ss");
    {
        QMutexLocker lock(&folderMutex);
        folder = QDir(base).filePath("My Korvalin Recordings/" + sub).toStdString() + "/";
    }
    logOpen.store(true);
}

void closeLog() { logOpen.store(false); }

std::string recordingFolder()
{
    QMutexLocker lock(&folderMutex);
    return folder;
}
