// The file replacement: what it finds at the path decides what is replaced. A plain file or
// nothing is replaced at the path, a symlink is followed and its target replaced, and anything
// else is left as it was with one line naming it.
#include "files/replace_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using skq::files::FileReplacement;
using skq::test::readFile;
using skq::test::TempDir;
using ::testing::HasSubstr;

// Replace path with "new" through a FileReplacement; the error when it refuses.
std::string replace(const fs::path& path) {
    FileReplacement r;
    std::string error;
    // begin looks at the path and is where a refusal is expected. Nothing takes effect at the path
    // until commit, so an early return gives the replacement up, and the callers count the
    // folder's entries to see that nothing is left over.
    if (!r.begin(path, 0644, error)) return error;
    if (!r.write("new", 3)) return "write failed";
    if (!r.commit(error)) return error;
    return "";
}

// Counts files, folders and links at every depth. Links to folders are not entered, which is the
// iterator's default.
size_t entries(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) ++n;
    return n;
}

TEST(FileReplacement, APlainFileOrNothingIsReplacedAndALinkIsFollowed) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setUp;
        const char* replaced;  // the file that holds "new" afterwards
        size_t entries;        // what is in the folder afterwards: no temporary is left
    };
    // The counts include the links and folders made by the set-up: `sub`, `sub/real` and `out`
    // make 3, and so do `real`, `middle` and `out`. For the link to nothing, `out` was there and
    // `made` is new, which makes 2.
    const Case cases[] = {
        {"nothing there", [](const TempDir&) {}, "out", 1},
        {"a plain file", [](const TempDir& t) { t.write("out", "old contents"); }, "out", 1},
        {"a relative link to a file in a folder",
         [](const TempDir& t) {
             fs::create_directory(t / "sub");
             t.write("sub/real", "old");
             // The target is relative to the link's own folder, so a replacement that took it from
             // the working directory would miss the file.
             fs::create_symlink("sub/real", t / "out");
         },
         "sub/real", 3},
        {"a chain of links, one absolute",
         [](const TempDir& t) {
             t.write("real", "old");
             fs::create_symlink(t / "real", t / "middle");
             fs::create_symlink("middle", t / "out");
         },
         "real", 3},
        {"a link to nothing yet", [](const TempDir& t) { fs::create_symlink("made", t / "out"); },
         "made", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.setUp(tmp);
        EXPECT_EQ(replace(tmp / "out"), "");
        EXPECT_EQ(readFile(tmp / c.replaced), "new");
        EXPECT_EQ(fs::status(tmp / c.replaced).permissions() & fs::perms::mask, fs::perms(0644));
        if (std::string(c.replaced) != "out") {
            EXPECT_TRUE(fs::is_symlink(tmp / "out")) << "the link stays";
        }
        EXPECT_EQ(entries(tmp.path()), c.entries);
    }
}

TEST(FileReplacement, AnythingButAPlainFileIsRefusedInOneLineAndLeftAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setUp;
        // Only a part of the message, since the full text holds the path of the temporary folder,
        // which differs from run to run.
        const char* error;
        fs::path left;  // what must be there afterwards, unchanged
        fs::file_type type;
    };
    const Case cases[] = {
        {"a FIFO", [](const TempDir& t) { ASSERT_EQ(mkfifo((t / "out").c_str(), 0600), 0); },
         "out is not a plain file; not replaced", "out", fs::file_type::fifo},
        {"a folder", [](const TempDir& t) { fs::create_directory(t / "out"); },
         "out is not a plain file; not replaced", "out", fs::file_type::directory},
        {"a link to a FIFO",
         [](const TempDir& t) {
             ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
             fs::create_symlink("fifo", t / "out");
         },
         "out (a link to ", "fifo", fs::file_type::fifo},
        {"a link to a device", [](const TempDir& t) { fs::create_symlink("/dev/null", t / "out"); },
         "(a link to /dev/null) is not a plain file; not replaced", "/dev/null",
         fs::file_type::character},
        {"a loop of links",
         [](const TempDir& t) {
             // `out` leads to `b` and `b` back to `out`, so there is no target whose type could be
             // named; hence the more general error text.
             fs::create_symlink("b", t / "out");
             fs::create_symlink("out", t / "b");
         },
         "cannot write ", "b", fs::file_type::symlink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.setUp(tmp);
        const size_t before = entries(tmp.path());
        const std::string error = replace(tmp / "out");
        EXPECT_THAT(error, HasSubstr(c.error));
        // The message names the path the caller gave, even where a link leads elsewhere.
        EXPECT_THAT(error, HasSubstr((tmp / "out").string()));
        EXPECT_EQ(error.find('\n'), std::string::npos);
        // The device lies outside the temporary folder, so its absolute path is used as it is.
        const fs::path left = c.left.is_absolute() ? c.left : tmp / c.left.string();
        // Does not follow links: in the loop case `b` itself must still be a link, and following
        // it could never reach a file.
        EXPECT_EQ(fs::symlink_status(left).type(), c.type) << left;
        // The same count as before the attempt, so a refusal leaves no temporary behind either.
        EXPECT_EQ(entries(tmp.path()), before) << "nothing made";
    }
}

}  // namespace
