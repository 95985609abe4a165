// The programs copied out of the build tree find the kit's data folder (drive C:) beside
// themselves: "data" next to the program, or "../share/skq" as an installed tree lays it out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"

namespace skq::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

TEST(RelocatedPrograms, TuneplayLoadsAPatchLibraryFromTheDataFolderBesideIt) {
    struct Layout {
        const char* what;
        const char* programs;  // below the copy's root
        const char* data;
    };
    for (const Layout& l : {Layout{"build tree", "build", "build/data"},
                            Layout{"installed tree", "bin", "share/skq"}}) {
        SCOPED_TRACE(l.what);
        TempDir root;
        const fs::path bin = root / l.programs;
        const fs::path data = root / l.data;
        fs::create_directories(bin);
        fs::create_directories(data.parent_path());
        for (const char* program : {"tuneplay", "devrank", "mkpatchlib"}) {
            fs::copy_file(buildDir() / program, bin / program);
        }
        fs::copy(buildDir() / "data", data, fs::copy_options::recursive);

        // The library holds percussion patch 38 (128 + 38), which a device with a library is
        // asked to preload before the note that needs it.
        const auto desc = root.write("lib.txt", "patch 166 hex 03 04\n");
        const RunResult made =
            run((bin / "mkpatchlib").string(), {desc.string(), (data / "TEST.LIB").string()});
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

        const fs::path log = root / "capture.log";
        const auto config =
            root.write("driver.toml",
                       "[[device]]\nclass = \"midi\"\nproduct = \"Capture\"\npreference = 0\n"
                       "timer_ticks = 0\nbackend = \"capture\"\ncapture = \"" +
                           log.string() + "\"\nlibrary = 'C:\\TEST.LIB'\n");
        SmfBuilder smf;
        smf.track().tempo(0, 500000).event(1, {0x99, 0x26, 0x40}).event(1, {0x89, 0x26, 0}).end();
        const auto song = root.write("song.mid", smf.bytes());

        RunOptions options;
        options.env["SKQ_DRIVER_CONFIG"] = config.string();
        options.cwd = root.path();
        const RunResult r =
            run((bin / "tuneplay").string(), {song.string(), "-A-", "-V7"}, options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\n 38 Acoustic Snare  99 26 40 Note On \n"), std::string::npos)
            << r.out;
        EXPECT_EQ(messageBytes(reassemble(readCapture(log))),
                  (std::vector<Bytes>{{0x99, 0x26, 0x40}, {0x89, 0x26, 0x00}}));
    }
}

}  // namespace
}  // namespace skq::test
