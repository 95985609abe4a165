// skq-render: renders Standard MIDI Files to WAV, FLAC or Ogg Vorbis files (or one song to
// standard output as a stream) through tuneplay on the virtual clock, a child process per song
// and several at a time, each with a device of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "devices/backend_settings.h"
#include "files/audio_stdout.h"
#include "files/file_identity.h"
#include "files/replace_file.h"
#include "host/console.h"
#include "host/environment.h"
#include "midi/smf_length.h"
#include "text/shown_text.h"
#include "tools/render/device_file.h"
#include "tools/render/options.h"
#include "tools/render/progress.h"
#include "tools/render/render_job.h"
#include "tools/render/song_claim.h"
#include "tools/render/sound_check.h"

#ifndef SKQ_VERSION
#define SKQ_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using namespace skq::render;
using skq::midi::songFileLength;
using skq::midi::SongLength;
using skq::midi::SongVerdict;

namespace {

constexpr int ExitFailed = 1, ExitUsage = 2;

int usageError(const std::string& what) {
    std::fprintf(stderr, "skq-render: %s\nTry 'skq-render --help' for more information.\n",
                 skq::shownText(what, std::string::npos).c_str());
    return ExitUsage;
}

int setupError(const std::string& what) {
    std::fprintf(stderr, "skq-render: %s\n", skq::shownText(what, std::string::npos).c_str());
    return ExitUsage;
}

// tuneplay beside this program.
std::string tuneplayBeside() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ((ec ? fs::path(".") : exe.parent_path()) / "tuneplay").string();
}

// Why no file can be made in dir, or nothing when one can: a file is made and removed.
std::optional<std::string> unwritable(const fs::path& dir) {
    const fs::path probe = dir / (".skq-render." + std::to_string(getpid()) + ".probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::string seconds1(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

// The whole run; its exit status.
int render(int argc, char** argv) {
    std::string error;
    auto parsed = parseOptions(argc, argv, error);
    if (!parsed) return usageError(error);
    const Options& options = *parsed;
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("skq-render (SKQ audio kit) %s\n", SKQ_VERSION);
        return 0;
    }
    auto songs = selectSongs(options, error);
    if (!songs) return usageError(error);
    const skq::host::Environment environment = skq::host::readEnvironment();
    // The one song to standard output: the audio alone goes there, the notes to standard error.
    const bool stream = toStandardOutput(options);
    if (stream && isatty(STDOUT_FILENO))
        return setupError(
            "--output -: standard output is a terminal, which takes no audio; send "
            "it into a pipe or a file");
    if (stream && !skq::files::setStandardOutputAsideForAudio())
        return setupError(std::string("standard output cannot be kept for the audio: ") +
                          std::strerror(errno));

    const std::string tuneplay = tuneplayBeside();
    if (::access(tuneplay.c_str(), X_OK) != 0)
        return setupError(tuneplay + ": not found beside skq-render");
    if (!options.soundfont.empty() && ::access(options.soundfont.c_str(), R_OK) != 0)
        return setupError("--soundfont " + options.soundfont + ": cannot be read");
    // The renders run in folders of their own: the SoundFont by its absolute name.
    Options device_options = options;
    if (!device_options.soundfont.empty()) {
        std::error_code ec;
        device_options.soundfont = fs::absolute(options.soundfont, ec).string();
    }
    const std::string device = deviceFile(device_options);
    if (auto refused = driverRefuses(device)) {
        std::string what = options.rate_hz || options.gain ? "--rate/--gain"
                           : options.device != DeviceKind::Synth
                               ? "--device " + std::string(deviceKindName(options.device))
                               : "the synth device";
        return setupError(what + ": the driver refuses it: " + *refused);
    }
    std::error_code ec;
    const fs::path out_dir = options.output_file.empty()
                                 ? fs::path(options.output_dir.empty() ? "." : options.output_dir)
                                 : fs::absolute(options.output_file, ec).parent_path();
    if (!stream) {
        fs::create_directories(out_dir, ec);
        if (ec || !fs::is_directory(out_dir, ec))
            return setupError(out_dir.string() + ": cannot be made a folder");
        // Said once, before any song, rather than once for each.
        if (auto why = unwritable(out_dir))
            return setupError(out_dir.string() + ": no file can be made in it: " + *why);
    }
    // A stream's progress cannot be seen: no bars for it.
    Progress progress(!stream && isatty(STDOUT_FILENO) != 0, options.quiet);
    const auto start = std::chrono::steady_clock::now();
    int rendered = 0, skipped = 0, failed = 0;
    auto fail = [&](const std::string& song, const std::string& why) {
        progress.failure("skq-render: " + song + ": " + why);
        ++failed;
    };

    // The songs by the file they are, so that no output is written over one of them (by its own
    // name, through a link or a second name of the same file).
    std::map<skq::files::FileIdentity, std::string> inputs;
    for (const std::string& song : *songs)
        if (auto id = skq::files::fileIdentity(song)) inputs.emplace(*id, song);

    // The queue: each song once per output file, a whole one skipped unless --force. Only a
    // plain file or nothing is replaced (a link is followed): never a device or a FIFO.
    std::deque<RenderJob> queue;
    std::map<std::string, std::string> outputs;  // the file replaced -> song
    for (size_t i = 0; i < songs->size(); ++i) {
        const std::string& song = (*songs)[i];
        RenderJob job;
        job.song = song;
        job.output = outputPath(options, song);
        job.format = options.format;
        job.rate_hz = options.rate_hz.value_or(skq::devices::RenderSettings{}.rate);
        job.folder = std::to_string(i);  // in the work folder, made once the queue is known
        // Only a plain file is read: a FIFO would hold the open until a writer came, a device
        // would never end.
        if (struct stat st{}; ::stat(song.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            fail(song, "is not a plain file");
            continue;
        }
        if (stream) {
            const SongLength length = songFileLength(song);
            if (length.verdict == SongVerdict::Refused) {
                fail(song, length.why);
                continue;
            }
            job.length_s = length.seconds;
            job.temp = job.output;
            queue.push_back(std::move(job));
            continue;
        }
        const auto target = skq::files::replacementTarget(job.output, error);
        if (!target) {
            fail(song, error);
            continue;
        }
        job.target = target->string();
        if (auto id = skq::files::fileIdentity(job.target)) {
            if (auto in = inputs.find(*id); in != inputs.end()) {
                fail(song, skq::files::outputIsASong(job.output, in->second, in->second == song));
                continue;
            }
        }
        const std::string key = fs::absolute(job.target, ec).lexically_normal().string();
        if (auto [at, fresh] = outputs.emplace(key, song); !fresh) {
            fail(song, "would be written to " + job.output + " as " + at->second + " is");
            continue;
        }
        if (!options.force && soundIsWhole(job.output, job.format)) {
            progress.note(job.output + ": skipped, whole");
            ++skipped;
            continue;
        }
        const SongLength length = songFileLength(song);
        if (length.verdict == SongVerdict::Refused) {
            fail(song, length.why);
            continue;
        }
        job.length_s = length.seconds;
        // The child runs in its own folder: the temporary by its absolute name.
        job.temp = partPath(job.target, getpid());
        queue.push_back(std::move(job));
    }

    // What an earlier run that was killed left of these songs' files.
    std::vector<std::string> named;
    for (const auto& [output, song] : outputs) named.push_back(output);
    removeStaleParts(named);

    auto work = WorkFolder::make(environment.temp_dir, error);
    if (!work) return setupError(error);
    for (auto& job : queue) job.folder = work->path() + "/" + job.folder;

    // Signals are taken in the main loop, which waits in nothing else; the children start with
    // none blocked.
    sigset_t waited;
    sigemptyset(&waited);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&waited, sig);
    sigprocmask(SIG_BLOCK, &waited, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The longest songs first, so that the last renders to end are short ones.
    std::stable_sort(queue.begin(), queue.end(), [](const RenderJob& a, const RenderJob& b) {
        return a.length_s > b.length_s;
    });

    std::vector<RenderJob> running;
    // A song that another run renders into the same folder waits for it, and is then skipped
    // when that run made it whole.
    std::deque<RenderJob> waiting;
    std::set<std::string> waiting_said;       // the outputs said to wait
    std::map<std::string, SongClaim> claims;  // output -> this run's claim on it
    int stop_signal = 0;
    const timespec tick{0, 100'000'000};
    while ((!queue.empty() || !running.empty() || !waiting.empty()) && stop_signal == 0) {
        for (auto& job : waiting) queue.push_back(std::move(job));
        waiting.clear();
        while (!queue.empty() && running.size() < options.jobs) {
            RenderJob job = std::move(queue.front());
            queue.pop_front();
            // A stream has no file for another run to render: nothing to claim.
            auto claim = stream ? std::nullopt : SongClaim::take(job.target, error);
            if (!stream && !claim && !error.empty()) {
                fail(job.song, error);
                error.clear();
                continue;
            }
            if (!stream && !claim) {
                if (waiting_said.insert(job.output).second)
                    progress.note(job.output + ": waiting, another run renders it");
                waiting.push_back(std::move(job));
                continue;
            }
            // Another run may have made it whole since the queue was made.
            if (claim && !options.force && soundIsWhole(job.target, job.format)) {
                progress.note(job.output + ": skipped, whole");
                ++skipped;
                continue;
            }
            // No other run writes it now: what a run that held it before left goes.
            if (claim) removeOthersParts(job.target);
            if (!startRender(tuneplay, device, environment.entries, job, error)) {
                fail(job.song, error);
                continue;
            }
            if (claim) claims.emplace(job.output, std::move(*claim));
            running.push_back(std::move(job));
        }
        std::vector<BarState> bars;
        if (progress.terminal()) {
            for (const auto& j : running)
                bars.push_back(
                    {fs::path(j.song).filename().string(), soundSeconds(j.temp), j.length_s});
            progress.draw(bars);
        }
        const int sig = sigtimedwait(&waited, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) stop_signal = sig;
        // Reap whatever ended, whichever signal woke us.
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (::waitpid(it->pid, &status, WNOHANG) != it->pid) {
                ++it;
                continue;
            }
            it->pid = -1;
            if (playedNothingForNoFile(*it, status)) {
                progress.note(it->output +
                              ": skipped, the song plays nothing (no FLAC file holds no audio)");
                ++skipped;
            } else if (auto why = finishRender(*it, status)) {
                fail(it->song, *why);
            } else {
                ++rendered;
                const auto seconds = stream ? std::nullopt : soundSeconds(it->output);
                progress.note((stream ? std::string("standard output") : it->output) +
                              ": rendered" + (seconds ? ", " + clockText(*seconds) : ""));
            }
            claims.erase(it->output);
            std::error_code rm;
            fs::remove_all(it->folder, rm);
            it = running.erase(it);
        }
    }
    if (stop_signal != 0) {
        for (auto& j : running) abandonRender(j);
        progress.failure(std::string("skq-render: stopped by ") + strsignal(stop_signal) + "; " +
                         std::to_string(running.size() + queue.size() + waiting.size()) +
                         " song(s) not rendered");
        return 128 + stop_signal;
    }

    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.note(std::to_string(rendered) + " rendered, " + std::to_string(skipped) +
                  " skipped, " + std::to_string(failed) + " failed in " + seconds1(took));
    return failed == 0 ? 0 : ExitFailed;
}
}  // namespace

int main(int argc, char** argv) {
    const int code = render(argc, argv);
    // The usage, the version and the notes are lost when standard output fails: not a good end.
    return skq::host::standardOutputWritten("skq-render") || code != 0 ? code : 1;
}
