// The recording tests run in a home of their own, so the recordings folder
// ("Documents/My Korvalin Recordings") is made inside the test's scratch
// folder and never in the user's documents, and with the fake screen.
#include "colorconv.h"
#include "test_folders.h"

#include <QDir>
#include <QGuiApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    const QString home = testSubfolder("home");
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
    qputenv("KORVALIN_SCREEN", "fake");
    initColorTables(); // as the client's main does
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
