// Running the kit's programs from tests: a fresh temporary folder per test and a child process
// with a controlled environment, its output captured.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace skq::test {

std::filesystem::path buildDir();  // where build/tuneplay and build/devrank are
std::filesystem::path sourceDir();

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Write a file in the folder and give its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

  private:
    std::filesystem::path path_;
};

struct RunResult {
    int exit_code = -1;  // the process's exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Where the child's standard output goes.
enum class StdoutTo {
    Captured,    // a file, read into RunResult::out
    ClosedPipe,  // a pipe whose read end is closed before the child starts
    FullDisk,    // /dev/full
    Pipe,        // a pipe read to its end into RunResult::out (a stream: no seeking back)
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (and overriding) the isolated base set
    std::filesystem::path cwd;               // empty: the test's temporary folder is not implied
    double timeout_s = 120;                  // the child is killed after this
    StdoutTo stdout_to = StdoutTo::Captured;
};

// Run a program of the kit (a name in the build folder, or a path) with arguments. The child's
// environment is the parent's without any SKQ_* or XDG_* variables, with SKQ_CLOCK=virtual,
// SKQ_OUTPUT=none and the XDG folders inside a temporary folder, plus options.env. Standard input
// is /dev/null.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

std::string readFile(const std::filesystem::path& path);

}  // namespace skq::test
