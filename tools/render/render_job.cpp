#include "tools/render/render_job.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "tools/render/wav_check.h"

extern char** environ;

namespace skq::render {

namespace fs = std::filesystem;

namespace {

constexpr int AbandonWaitMs = 5000;

// The variables the child gets from skq-render, and those it must not inherit: a screen file
// or a key script of the caller's would be shared by every render, or would cut it short.
const std::set<std::string> Replaced = {
    "SKQ_CLOCK",       "SKQ_OUTPUT",     "SKQ_DRIVER_CONFIG", "SKQ_STATE",  "SKQ_LOCK_DIR",
    "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",   "SKQ_SCREEN", "SKQ_KEYS",
};

std::vector<std::string> childEnvironment(const RenderJob& job) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!Replaced.count(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
    }
    const std::string& f = job.folder;
    env.push_back("SKQ_CLOCK=virtual");
    env.push_back("SKQ_OUTPUT=wav:" + job.temp);
    env.push_back("SKQ_DRIVER_CONFIG=" + f + "/driver.toml");
    env.push_back("SKQ_STATE=" + f + "/preferences");
    env.push_back("SKQ_LOCK_DIR=" + f + "/locks");
    env.push_back("XDG_CONFIG_HOME=" + f + "/config");
    env.push_back("XDG_STATE_HOME=" + f + "/state");
    env.push_back("XDG_RUNTIME_DIR=" + f + "/run");
    return env;
}

// The last line of a file that holds more than white space.
std::string lastLine(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    }
    while (!last.empty() && (last.back() == '\r' || last.back() == ' ')) last.pop_back();
    return last;
}

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

std::optional<WorkFolder> WorkFolder::make(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/skq-render.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        error = pattern + ": cannot make a work folder: " + std::strerror(errno);
        return std::nullopt;
    }
    return WorkFolder(buf.data());
}

WorkFolder::~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

bool startRender(const std::string& tuneplay, const std::string& device_text, RenderJob& job,
                 std::string& error) {
    std::error_code ec;
    for (const char* sub : {"locks", "config", "state", "run"}) {
        fs::create_directories(fs::path(job.folder) / sub, ec);
        if (ec) {
            error = job.folder + ": cannot be made: " + ec.message();
            return false;
        }
    }
    {
        std::ofstream out(job.folder + "/driver.toml", std::ios::binary);
        out << device_text;
        if (!out.flush()) {
            error = job.folder + "/driver.toml: cannot be written";
            return false;
        }
    }
    // The song by its absolute name: the child runs in the render's folder.
    const std::string song = fs::absolute(job.song, ec).string();
    std::vector<std::string> env = childEnvironment(job);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = tuneplay;
    std::string song_arg = song;
    char* argv[] = {program.data(), song_arg.data(), nullptr};

    SpawnSetup s;
    const std::string out = job.folder + "/stdout.txt", err = job.folder + "/stderr.txt";
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&s.actions, job.folder.c_str());
    // skq-render holds these signals blocked; tuneplay starts with none blocked and the
    // default actions.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv, envp.data());
    if (rc != 0) {
        error = tuneplay + ": cannot be started: " + std::strerror(rc);
        return false;
    }
    job.pid = pid;
    return true;
}

namespace {

// The file or folder at path on the disk (fsync); false with errno set.
bool flushToDisk(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r == 0;
}

}  // namespace

std::optional<std::string> finishRender(const RenderJob& job, int status) {
    std::error_code ec;
    auto failed = [&](std::string why) -> std::optional<std::string> {
        fs::remove(job.temp, ec);
        return why;
    };
    if (WIFSIGNALED(status))
        return failed(std::string("tuneplay was ended by signal ") + strsignal(WTERMSIG(status)));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) {
        std::string why = lastLine(job.folder + "/stderr.txt");
        if (why.empty()) why = lastLine(job.folder + "/stdout.txt");
        if (why.empty()) why = "tuneplay failed";
        return failed(why + " (exit status " + std::to_string(code) + ")");
    }
    if (!fs::exists(job.temp, ec)) {
        std::string why = lastLine(job.folder + "/stderr.txt");
        return failed(why.empty() ? "tuneplay wrote no audio" : why);
    }
    if (!wavIsWhole(job.temp)) {
        std::string why = lastLine(job.folder + "/stderr.txt");
        return failed("the WAV is not whole" + (why.empty() ? "" : ": " + why));
    }
    // On the disk before it takes its final name, so that a crash after the rename never
    // leaves a WAV there that is not whole.
    if (!flushToDisk(job.temp))
        return failed(job.output + ": cannot be written: " + std::strerror(errno));
    fs::rename(job.temp, job.output, ec);
    if (ec) return failed(job.output + ": cannot be written: " + ec.message());
    const fs::path folder = fs::path(job.output).parent_path();
    (void)flushToDisk(folder.empty() ? fs::path(".") : folder);  // the rename, where it can be
    return std::nullopt;
}

void abandonRender(RenderJob& job) {
    if (job.pid > 0) {
        // tuneplay ends at its next poll point on SIGTERM; one that does not is killed.
        ::kill(job.pid, SIGTERM);
        int status = 0;
        for (int waited_ms = 0; ::waitpid(job.pid, &status, WNOHANG) == 0; waited_ms += 10) {
            if (waited_ms == AbandonWaitMs) ::kill(job.pid, SIGKILL);
            ::usleep(10'000);
        }
        job.pid = -1;
    }
    std::error_code ec;
    fs::remove(job.temp, ec);
}

}  // namespace skq::render
