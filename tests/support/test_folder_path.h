// The folder a test writes to, for tests without Qt: the build's folder of
// the test program (KORVALIN_TEST_TMP, which ctest sets, one per program)
// or, run by hand, a folder of the program's own name in the system's
// temporary folder, so that two programs run by hand never share one.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// The folder, made when it is missing.
inline std::string testFolderPath()
{
    const char *set = std::getenv("KORVALIN_TEST_TMP");
    std::filesystem::path dir;
    if (set && *set) {
        dir = set;
    } else {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec);
        if (ec)
            dir = "/tmp";
        dir /= std::string("korvalin-") + program_invocation_short_name;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir.string();
}

// A file or folder of that name inside it.
inline std::string testFilePath(const std::string &name) { return testFolderPath() + "/" + name; }

} // namespace testsupport
