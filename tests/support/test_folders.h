// The folders a test writes to: the build's folder of the test program
// (KORVALIN_TEST_TMP, which ctest sets, one per program) or, run by hand,
// the system's temporary folder.
#pragma once

#include <QDir>
#include <QString>

inline QString testFolder() { return qEnvironmentVariable("KORVALIN_TEST_TMP", QDir::tempPath()); }

// A folder of that name inside it, made empty.
inline QString freshTestFolder(const QString &name)
{
    const QString dir = testFolder() + QLatin1Char('/') + name;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir;
}
