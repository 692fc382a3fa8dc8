// The bounded run of this folder's fuzz target over its corpus.
#include "corpus_driver.h"

#include <gtest/gtest.h>

TEST(FuzzCorpus, BoundedRunIsClean) { runTextCorpus(KORVALIN_FUZZ_CORPUS); }
