// trovdec, the command-line decoder, writes every picture it decoded before
// it meets a unit it refuses: a libx264 stream whose P pictures use weighted
// prediction gives its leading pictures, each as libavcodec decodes it, then
// a line per refused unit and a non-zero status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conformance_harness.h"
#include "test_folder_path.h"

namespace conformance {
namespace {

std::string tempPath(const std::string &name)
{
    return testsupport::testFilePath("trovdec_tool_" + std::to_string(getpid()) + "_" + name);
}

std::vector<uint8_t> readAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(TrovdecTool, WritesThePicturesDecodedBeforeARefusedUnit)
{
    X264Options o;
    // High with the 8x8 transform: without it libx264 writes Main, whose
    // SPS the decoder refuses before any picture.
    o.profile = "high";
    o.cabac = true;
    o.transform8x8 = true;
    o.weightp = 2;
    const int w = 176, h = 144, frames = 8;
    const Stream s = encodeX264(makeSequence(w, h, frames, Content::Gradient), o);
    ASSERT_TRUE(s.error.empty()) << s.error;
    const Decoded ref = decodeLibav(s);
    ASSERT_TRUE(ref.errors.empty());
    ASSERT_EQ(ref.pictures.size(), static_cast<size_t>(frames));

    const std::string in = tempPath("wp.h264"), out = tempPath("wp.yuv"), log = tempPath("log.txt");
    const std::vector<uint8_t> bytes = joinAccessUnits(s);
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string cmd = std::string("'") + TROVDEC_PATH + "' '" + in + "' '" + out + "' > '" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::vector<uint8_t> text = readAll(log);
    const std::string messages(text.begin(), text.end());
    ASSERT_TRUE(WIFEXITED(rc)) << messages;
    EXPECT_NE(WEXITSTATUS(rc), 0) << "the refused units must fail the run";
    EXPECT_NE(messages.find("trovdec: unit at byte"), std::string::npos) << messages;

    // Whole pictures only, at least the key picture, fewer than the stream
    // holds, each the one libavcodec shows in its place.
    const std::vector<uint8_t> decoded = readAll(out);
    const size_t picture = i420Bytes(w, h);
    ASSERT_EQ(decoded.size() % picture, 0u) << decoded.size() << " bytes";
    const size_t count = decoded.size() / picture;
    EXPECT_GE(count, 1u) << messages;
    EXPECT_LT(count, ref.pictures.size());
    for (size_t i = 0; i < count && i < ref.pictures.size(); ++i) {
        Picture p;
        p.width = w;
        p.height = h;
        p.planes.assign(decoded.begin() + static_cast<long>(i * picture),
                        decoded.begin() + static_cast<long>((i + 1) * picture));
        EXPECT_EQ(md5Hex(p), md5Hex(ref.pictures[i])) << "picture " << i;
    }
    for (const std::string &f : {in, out, log})
        std::remove(f.c_str());
}

} // namespace
} // namespace conformance
