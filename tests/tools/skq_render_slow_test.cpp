// skq-render over the whole openmsx set, 8 songs at a time: every WAV whole and as long as its
// song, and a rerun that finds them all whole and renders none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "midi/smf_length.h"
#include "support/render_run.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using namespace skq::render;
using skq::test::OpenMsxFolder;
using skq::test::render;
using skq::test::RunResult;
using skq::test::TempDir;
using skq::test::wavIsWhole;
using skq::test::wavSeconds;
using ::testing::HasSubstr;

double songSeconds(const fs::path& song) {
    return skq::midi::songFileLength(song.string()).seconds;
}

TEST(SkqRenderSlow, TheOpenMsxSetInParallelAndARerunThatSkipsIt) {
    std::vector<fs::path> songs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(OpenMsxFolder, ec))
        if (e.path().extension() == ".mid") songs.push_back(e.path());
    if (songs.empty()) GTEST_SKIP() << "the openttd-openmsx package is not installed";
    std::sort(songs.begin(), songs.end());
    TempDir tmp;
    std::vector<std::string> args = {"-j", "8", "-d", "out/"};
    for (const auto& s : songs) args.push_back(s.string());
    const std::string count = std::to_string(songs.size());

    auto r = render(args, tmp.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(count + " rendered, 0 skipped, 0 failed"));
    for (const auto& s : songs) {
        const fs::path wav = tmp / "out" / (s.stem().string() + ".wav");
        ASSERT_TRUE(wavIsWhole(wav.string())) << wav;
        // The song's length as its tempo map gives it (some renders stop up to 30 ms short of
        // it), and at most the 2 s release tail more: never a song cut short.
        const double seconds = wavSeconds(wav.string()), length = songSeconds(s);
        EXPECT_GE(seconds, length - 0.1) << s;
        EXPECT_LE(seconds, length + 2.1) << s;
    }

    r = render(args, tmp.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("0 rendered, " + count + " skipped, 0 failed"));
}

}  // namespace
