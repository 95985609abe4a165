/*
 * Starts a program as a forked child and gathers its exit status and output into one result. The
 * parent prepares the environment, the argument strings and the output files before forking, so
 * the child only has to open descriptors, build pointer arrays and exec. From then on the parent
 * polls for the exit against a deadline, while a thread drains standard output if it was asked for
 * as a pipe. The temporary folders are locals of the call, so the files are read back before it
 * returns.
 */
#include "support/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace skq::test {

std::filesystem::path buildDir() {
    return SKQ_BUILD_DIR;
}
std::filesystem::path sourceDir() {
    return SKQ_SOURCE_DIR;
}

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and path_ is taken only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "skq-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << bytes;
    return p;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
    TempDir home;  // XDG folders of the child, so nothing of the user's is read or written
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq);
        if (k.rfind("SKQ_", 0) == 0 || k.rfind("XDG_", 0) == 0) continue;
        env[k] = kv.substr(eq + 1);
    }
    env["SKQ_CLOCK"] = "virtual";
    env["SKQ_OUTPUT"] = "none";  // the synthesizer renders nothing unless a test asks for audio
    env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    env["XDG_STATE_HOME"] = (home.path() / "state").string();
    env["XDG_RUNTIME_DIR"] = (home.path() / "run").string();
    std::filesystem::create_directories(home.path() / "run");
    // Applied last, so a test can replace the defaults above and also pass SKQ_ or XDG_ variables
    // that the loop filtered out.
    for (auto& [k, v] : options.env) env[k] = v;

    std::string path =
        program.find('/') == std::string::npos ? (buildDir() / program).string() : program;
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);

    // Output goes to files, so a chatty child never blocks on a full pipe.
    TempDir io;
    auto out_path = io / "out", err_path = io / "err";
    int piped[2] = {-1, -1};
    // Close-on-exec drops the child's original pipe ends at execve. The copy that dup2 puts on
    // descriptor 1 does not inherit the flag, so it stays open for the program.
    if (options.stdout_to == StdoutTo::Pipe && pipe2(piped, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = -1;
        if (options.stdout_to == StdoutTo::ClosedPipe) {
            int ends[2];
            if (pipe(ends) != 0) _exit(126);
            close(ends[0]);
            out = ends[1];
        } else if (options.stdout_to == StdoutTo::Pipe) {
            out = piped[1];
        } else {
            out = open(options.stdout_to == StdoutTo::FullDisk ? "/dev/full" : out_path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        // The chdir comes before execve, so a relative program path containing a slash is resolved
        // against options.cwd, not the parent's folder.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> av, ev;
        for (auto& s : argv_s) av.push_back(s.data());
        av.push_back(nullptr);
        for (auto& s : env_s) ev.push_back(s.data());
        ev.push_back(nullptr);
        execve(path.c_str(), av.data(), ev.data());
        // Reached only if execve fails. _exit skips the parent's atexit handlers and stdio
        // buffers, which the fork duplicated.
        _exit(127);
    }
    RunResult r;
    std::thread reader;
    if (options.stdout_to == StdoutTo::Pipe) {
        // The parent must give up its own write end, or the reader would never see end of file.
        close(piped[1]);
        reader = std::thread([&r, fd = piped[0]] {
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) != 0) {
                if (n > 0) r.out.append(buf, size_t(n));
                if (n < 0 && errno != EINTR) break;
            }
            close(fd);
        });
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(int64_t(options.timeout_s * 1000));
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child and fills status; death by SIGKILL (9) is then reported as
            // 128 + 9 = 137.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (reader.joinable()) {
        // The thread appends to r.out through a reference, so it must finish before r is read or
        // returned.
        reader.join();
    } else {
        r.out = readFile(out_path);
    }
    r.err = readFile(err_path);
    return r;
}

}  // namespace skq::test
