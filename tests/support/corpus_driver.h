// Bounded driver of a fuzz target of text replies (XML, JSON) over its
// checked-in corpus: mutations of the seeds by a fixed-seed generator for a
// bounded number of runs (KORVALIN_FUZZ_RUNS, 20000 by default;
// KORVALIN_FUZZ_SEED for another seed), then every seed as it is, so that
// every run is the same and short. The target is the program's own
// LLVMFuzzerTestOneInput.
#pragma once

#include <string>

// Runs the target over the corpus in that folder; a folder without seeds
// fails the calling test.
void runTextCorpus(const std::string &folder);
