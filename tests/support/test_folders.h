// The folders a test writes to, as Qt paths: the folder of
// test_folder_path.h and folders inside it.
#pragma once

#include "test_folder_path.h"

#include <QDir>
#include <QString>

inline QString testFolder() { return QString::fromStdString(testsupport::testFolderPath()); }

// A folder of that name inside it, made when it is missing; what it holds
// stays.
inline QString testSubfolder(const QString &name)
{
    const QString dir = testFolder() + QLatin1Char('/') + name;
    QDir().mkpath(dir);
    return dir;
}

// A folder of that name inside it, made empty.
inline QString freshTestFolder(const QString &name)
{
    const QString dir = testFolder() + QLatin1Char('/') + name;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir;
}
