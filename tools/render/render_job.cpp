#include "tools/render/render_job.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "devices/audio/sound_file.h"
#include "files/audio_stdout.h"
#include "tools/render/song_claim.h"
#include "tools/render/sound_check.h"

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

std::vector<std::string> childEnvironment(const std::vector<std::string>& entries,
                                          const RenderJob& job) {
    std::vector<std::string> env;
    for (const std::string& entry : entries)
        if (!Replaced.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    const std::string& f = job.folder;
    env.push_back("SKQ_CLOCK=virtual");
    env.push_back(std::string("SKQ_OUTPUT=") + devices::soundFormatName(job.format).name + ":" +
                  job.temp);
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

}  // namespace

std::optional<WorkFolder> WorkFolder::make(const std::filesystem::path& temp_dir,
                                           std::string& error) {
    std::string pattern = (temp_dir / "skq-render.XXXXXX").string();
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

namespace {

constexpr const char* PartSuffix = ".part";
constexpr size_t MaxPidDigits = 10;

// ".NAME." of output's parts, in its folder: the number and ".part" follow.
fs::path partStem(const std::string& output) {
    std::error_code ec;
    const fs::path out = fs::absolute(output, ec);
    const size_t suffix = 1 + MaxPidDigits + std::strlen(PartSuffix);
    return out.parent_path() / ("." + besideName(out.filename().string(), suffix) + ".");
}

// The parts of output in its folder, by the number their names carry.
std::vector<std::pair<pid_t, fs::path>> partsOf(const std::string& output) {
    const fs::path stem = partStem(output);
    const std::string prefix = stem.filename().string(), suffix = PartSuffix;
    std::vector<std::pair<pid_t, fs::path>> parts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(stem.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.empty() || digits.size() > MaxPidDigits ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        parts.emplace_back(pid_t(std::stoll(digits)), entry.path());
    }
    return parts;
}

}  // namespace

std::string partPath(const std::string& output, pid_t pid) {
    return partStem(output).string() + std::to_string(pid) + PartSuffix;
}

void removeOthersParts(const std::string& output) {
    for (const auto& [pid, path] : partsOf(output)) {
        std::error_code ec;
        if (pid != ::getpid()) fs::remove(path, ec);
    }
}

void removeStaleParts(const std::vector<std::string>& outputs) {
    for (const std::string& output : outputs) {
        if (partsOf(output).empty()) continue;
        // Held by nobody once this run holds it; held by another run, its parts are live.
        std::string error;
        if (auto claim = SongClaim::take(output, error)) removeOthersParts(output);
    }
}

bool startRender(const std::string& tuneplay, const std::string& device_text,
                 const std::vector<std::string>& entries, RenderJob& job, std::string& error) {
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
    std::vector<std::string> env = childEnvironment(entries, job);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = tuneplay;
    std::string song_arg = song;
    char* argv[] = {program.data(), song_arg.data(), nullptr};

    const std::string out = job.folder + "/stdout.txt", err = job.folder + "/stderr.txt";
    const pid_t parent = ::getpid();
    // A stream goes to skq-render's own standard output, which tuneplay then keeps for the audio.
    const bool stream = job.temp == devices::StandardOutputPath;
    const int audio = files::audioStandardOutput();
    // The child tells why it could not start through a pipe that its exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot start tuneplay: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("cannot start tuneplay: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec. The render ends with skq-render,
        // however that ends (also by SIGKILL): SIGTERM ends tuneplay through its shutdown.
        ::close(report[0]);
        int failure = 0;
        auto on = [&](const char* path, int flags, int fd) {
            const int at = ::open(path, flags, 0644);
            if (at < 0 || ::dup2(at, fd) < 0) failure = errno;
            if (at >= 0 && at != fd) ::close(at);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) failure = ESRCH;
        if (failure == 0) on("/dev/null", O_RDONLY, STDIN_FILENO);
        if (failure == 0 && stream && ::dup2(audio, STDOUT_FILENO) < 0) failure = errno;
        if (failure == 0 && !stream) on(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
        if (failure == 0) on(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        if (failure == 0 && ::chdir(job.folder.c_str()) != 0) failure = errno;
        if (failure == 0) {
            // skq-render holds these signals blocked or ignored; tuneplay starts with none
            // blocked and the default actions.
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) ::signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program.c_str(), argv, envp.data());
            failure = errno;
        }
        [[maybe_unused]] auto n = ::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);
    int failure = 0;
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == ssize_t(sizeof failure)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        error = tuneplay + ": cannot be started: " + std::strerror(failure);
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

// Whether the pipe that fd writes into has no reader any more.
bool readerGone(int fd) {
    pollfd out{fd, 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR);
}

}  // namespace

bool playedNothingForNoFile(const RenderJob& job, int status) {
    std::error_code ec;
    return job.format == devices::SoundFormat::Flac && job.temp != devices::StandardOutputPath &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0 && !fs::exists(job.temp, ec);
}

std::optional<std::string> finishRender(const RenderJob& job, int status) {
    std::error_code ec;
    const bool stream = job.temp == devices::StandardOutputPath;
    auto failed = [&](std::string why) -> std::optional<std::string> {
        if (!stream) fs::remove(job.temp, ec);
        return why;
    };
    if (WIFSIGNALED(status))
        return failed(std::string("tuneplay was ended by signal ") + strsignal(WTERMSIG(status)));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The stream's reader went away: said so, rather than the last of the program's text.
    if (code != 0 && stream && readerGone(files::audioStandardOutput()))
        return failed(
            "standard output was closed by its reader; the rest of the audio is lost "
            "(exit status " +
            std::to_string(code) + ")");
    if (code != 0) {
        std::string why = lastLine(job.folder + "/stderr.txt");
        if (why.empty()) why = lastLine(job.folder + "/stdout.txt");
        if (why.empty()) why = "tuneplay failed";
        return failed(why + " (exit status " + std::to_string(code) + ")");
    }
    if (stream) return std::nullopt;  // gone out as it was written
    if (!fs::exists(job.temp, ec)) {
        // A song that plays nothing: tuneplay made no file, as none is made before the first
        // audio. Its file holds no frames.
        devices::SoundFile empty;
        std::string why;
        if (!empty.open(job.temp, job.format, job.rate_hz, job.output, why) || !empty.finish())
            return failed(why.empty() ? job.output + ": cannot be written: " + std::strerror(errno)
                                      : why);
    }
    if (!soundIsWhole(job.temp, job.format)) {
        std::string why = lastLine(job.folder + "/stderr.txt");
        return failed(std::string("the ") + devices::soundFormatName(job.format).title +
                      " file is not whole" + (why.empty() ? "" : ": " + why));
    }
    // On the disk before it takes its final name, so that a crash after the rename never
    // leaves a WAV there that is not whole.
    if (!flushToDisk(job.temp))
        return failed(job.output + ": cannot be written: " + std::strerror(errno));
    fs::rename(job.temp, job.target, ec);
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
    if (job.temp != devices::StandardOutputPath) fs::remove(job.temp, ec);
}

}  // namespace skq::render
