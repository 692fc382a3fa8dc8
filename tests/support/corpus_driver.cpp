// The mutations of the text corpus driver: among them the hostile shapes a
// parser of outside input must bear: deep nesting, long runs, cut ends.
#include "corpus_driver.h"

#include "bounded_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Skipping names with a leading dot also drops the . and .. entries. A folder that cannot be
// opened gives an empty list, the same as one without files.
std::vector<Bytes> corpus(const std::string &folder)
{
    std::vector<Bytes> seeds;
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorted names put the same seed at the same index, so a fixed
    // generator seed repeats the same inputs.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::ifstream f(folder + "/" + n, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// With 4 extra kinds the draw in mutateBytes is below 7: 0 to 2 are its general edits, 3 to 6
// arrive here as 0 to 3. It stops once the input is empty, so the place is a valid index here.
Bytes mutate(Bytes input, std::mt19937 &rng)
{
    return fuzzsupport::mutateBytes(std::move(input), rng, 6, 4, [&rng](Bytes &in, size_t at, int kind) {
        switch (kind) {
        case 0: fuzzsupport::eraseRun(in, at, 16, rng); break;
        case 1: {
            // Repeat a run of bytes many times: deep nesting, long texts.
            const size_t n = std::min<size_t>(in.size() - at, 1 + rng() % 8);
            // Copied out first, because inserting into the vector invalidates iterators into it.
            // With n = 8 and times = 2000 one edit adds 16000 bytes.
            const Bytes run(in.begin() + long(at), in.begin() + long(at + n));
            const int times = 1 + int(rng() % 2000);
            Bytes repeated;
            for (int i = 0; i < times; ++i)
                repeated.insert(repeated.end(), run.begin(), run.end());
            in.insert(in.begin() + long(at), repeated.begin(), repeated.end());
            break;
        }
        case 2: {
            static const char *const tokens[] = {"<a>",    "</a>", "<!--", "-->",     "<![CDATA[", "]]>",
                                                 "&#287;", "&lt;", "[",    "]",       "{",         "}",
                                                 "\"",     ",",    ":",    "\\u0000", "%",         "%C3"};
            const std::string t = tokens[rng() % (sizeof tokens / sizeof *tokens)];
            in.insert(in.begin() + long(at), t.begin(), t.end());
            break;
        }
        default: in.insert(in.begin() + long(at), uint8_t(rng())); break;
        }
    });
}

} // namespace

void runTextCorpus(const std::string &folder)
{
    const std::vector<Bytes> seeds = corpus(folder);
    // On an empty list runBounded would run nothing, and the test would pass without having tested
    // anything.
    ASSERT_FALSE(seeds.empty()) << "no corpus in " << folder;
    fuzzsupport::runBounded(seeds, "KORVALIN_FUZZ", 20000, mutate);
}
