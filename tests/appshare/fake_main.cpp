// The unit tests run on the fake screen, window system and injector.
#include "colorconv.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    setenv("KORVALIN_SCREEN", "fake", 1);
    // As the program's main does: the converters' tables first.
    initColorTables();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
