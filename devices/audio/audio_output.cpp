#include "devices/audio/audio_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "devices/audio/audio_thread.h"
#include "devices/audio/fluid_driver_output.h"
#include "devices/audio/live_feed.h"
#include "devices/audio/live_log.h"
#include "devices/audio/pulse_stream.h"
#include "devices/backend.h"
#include "devices/jack/jack_audio.h"
#include "files/audio_stdout.h"
#include "files/unique_fd.h"
#include "text/shown_text.h"

namespace skq::devices {

using namespace skq::files;

namespace {

// A file that can be written where it is, or made in its folder (errno says why not).
bool writableFile(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p(path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        errno = EISDIR;
        return false;
    }
    if (fs::exists(p, ec)) return ::access(p.c_str(), W_OK) == 0;
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// JACK audio's latency beyond what the server holds and the ring's lead.
constexpr int64_t JackMarginNs = 10'000'000;

// Live audio that has taken nothing for this long while the ring was full has stopped.
constexpr int64_t LiveStallNs = 2'000'000'000;

// Audio libraries probed for a device that is not there print their own complaints (ALSA's and
// JACK's, some from threads of their own); while the drivers are tried, standard error goes
// nowhere, for the whole process. Only the machine thread writes the kit's lines, and it is the
// one probing; what other threads print meanwhile (FluidSynth's workers) is the libraries'.
class QuietStderr {
  public:
    QuietStderr() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
        std::fflush(stderr);
        const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (saved_ && null) dup2(null.get(), STDERR_FILENO);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_) dup2(saved_.get(), STDERR_FILENO);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    UniqueFd saved_;  // standard error as it was
};

}  // namespace

// Live audio and what its thread shares with the machine thread: a PulseAudio stream of our
// own, else one of FluidSynth's audio drivers, playing the feed.
struct AudioOutput::Live {
    Live(uint32_t frames_per_second, int64_t target_ns, const std::string& log_path)
        : rate(frames_per_second),
          log(log_path),
          feed(frames_per_second, target_ns),
          openedNs(monotonicNs()) {}

    // Let the audio thread play what is still in the ring before the output goes.
    void drain() {
        feed.startDraining();
        auto limit = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(1000 * feed.waiting() / rate + 500);
        while (feed.waiting() > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (pulse) pulse->finish();
        if (jack) jack->finish();
    }

    uint32_t rate;
    std::string driverName;
    LiveLog log;
    uint64_t pushed = 0;
    LiveFeed feed;
    int64_t openedNs;
    // The audio threads play from feed: they go first.
    std::unique_ptr<PulseStream> pulse;
    std::unique_ptr<FluidDriverOutput> fluid;
    std::unique_ptr<JackAudio> jack;
};

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto where = std::filesystem::absolute(path, ec);
    return ec ? path : where.lexically_normal().string();
}

AudioOutput::AudioOutput(std::string who, std::string auto_file_name, uint32_t rate,
                         std::string live_log, std::string pulse_sink, JackPlace jack)
    : who_(std::move(who)),
      autoFileName_(std::move(auto_file_name)),
      rate_(rate),
      liveLog_(std::move(live_log)),
      pulseSink_(std::move(pulse_sink)),
      jackPlace_(std::move(jack)),
      givenRate_(rate) {}

AudioOutput::~AudioOutput() {
    close();
}

bool AudioOutput::open(const OutputChoice& choice, bool virtual_clock,
                       const std::string& what_sounds, std::string& error) {
    close();
    fileLazy_ = liveLazy_ = liveAuto_ = false;
    said_ = false;
    whatSounds_ = what_sounds;
    autoReason_.clear();
    error_ = 0;
    outputFailed_ = false;
    mode_ = choice.mode;
    chosenNone_ = mode_ == OutputMode::None;
    chosenAudio_ = mode_ == OutputMode::Audio;
    liveLost_ = false;
    filePath_ = choice.file_path;
    format_ = choice.format;
    rate_ = givenRate_;
    if (mode_ == OutputMode::Jack) {
        if (virtual_clock) {
            error = who_ + ": JACK audio plays on the real clock only (SKQ_CLOCK=real)";
            mode_ = OutputMode::None;
            return false;
        }
        // The client now, for the server's rate; its ports when the first audio comes.
        auto jack = std::make_unique<JackAudio>();
        if (!jack->open(jackPlace_.product, {}, jackPlace_.server, who_, error)) {
            mode_ = OutputMode::None;
            return false;
        }
        rate_ = jack->rate();
        jack_ = std::move(jack);
        mode_ = OutputMode::Audio;
        chosenAudio_ = true;
        liveLazy_ = true;
    } else if (mode_ == OutputMode::Auto) {
        if (virtual_clock) {
            // Live audio cannot keep pace with a virtual clock: the music goes to a file.
            autoReason_ = "virtual clock";
            mode_ = OutputMode::File;
            filePath_ = autoFileName_;
            format_ = SoundFormat::Wav;
        } else {
            mode_ = OutputMode::Audio;
            liveLazy_ = liveAuto_ = true;
        }
    } else if (mode_ == OutputMode::Audio) {
        liveLazy_ = true;
    }
    if (mode_ == OutputMode::File && filePath_ == StandardOutputPath) {
        if (::isatty(audioStandardOutput())) {
            error = who_ + ": standard output is a terminal, which takes no " +
                    soundFormatName(format_).title + " audio; send it into a pipe or a file";
            mode_ = OutputMode::None;
            return false;
        }
        fileLazy_ = true;
    } else if (mode_ == OutputMode::File) {
        if (!writableFile(filePath_)) {
            error = who_ + ": cannot write " + shownText(filePath_, std::string::npos) + ": " +
                    std::strerror(errno);
            mode_ = OutputMode::None;
            return false;
        }
        fileLazy_ = true;
    }
    opened_ = true;
    return true;
}

bool AudioOutput::start() {
    if (!opened_ || !liveLazy_) return false;
    liveLazy_ = false;
    if (jack_) {
        if (!openJack()) {
            noteFailure();
            mode_ = OutputMode::None;
        }
        return true;
    }
    if (openLive()) return true;
    if (!liveAuto_) {
        std::fprintf(stderr, "%s: no live audio output could be opened (%stried %s)\n",
                     who_.c_str(), pulseWhy_.empty() ? "" : (pulseWhy_ + "; ").c_str(),
                     triedDrivers_.c_str());
        noteFailure();
        mode_ = OutputMode::None;
        return true;
    }
    autoReason_ = "no live audio output";
    if (!pulseWhy_.empty()) autoReason_ += " (" + pulseWhy_ + ")";
    mode_ = OutputMode::File;
    filePath_ = autoFileName_;
    format_ = SoundFormat::Wav;
    fileLazy_ = true;  // a file that cannot be made is said at the first audio
    return true;
}

void AudioOutput::close() {
    if (opened_) {
        if (mode_ == OutputMode::Audio && live_) live_->drain();
        const bool stream = file_.isStream();
        if (!file_.finish()) failOutput(stream);
    }
    opened_ = false;
    jack_.reset();  // opened, and never started
    if (live_ && liveLost_) {
        live_.reset();  // what went wrong has been said
    } else if (live_) {
        const uint64_t underruns = live_->feed.underruns();
        const uint64_t server = live_->pulse ? live_->pulse->serverUnderruns() : 0;
        const uint64_t dropped = live_->feed.dropped();
        live_.reset();
        // Ours (the ring ran dry: the machine rendered too late), the server's (it found the
        // stream empty: the audio thread wrote too late), and frames that found the ring full.
        if (underruns != 0 || server != 0 || dropped != 0)
            std::fprintf(stderr,
                         "Audio output: %llu underruns, %llu in the sound server, %llu frames "
                         "dropped\n",
                         static_cast<unsigned long long>(underruns),
                         static_cast<unsigned long long>(server),
                         static_cast<unsigned long long>(dropped));
    }
    mode_ = OutputMode::None;
}

bool AudioOutput::openLive() {
    triedDrivers_.clear();
    pulseWhy_.clear();
    QuietStderr quiet;
    bool pastPulse = false;
    {
        // PulseAudio first, through a stream of our own.
        auto live = std::make_unique<Live>(rate_, LiveTargetNs, liveLog_);
        live->pulse = std::make_unique<PulseStream>();
        triedDrivers_ = "pulseaudio";
        if (live->pulse->open(rate_, &live->feed, &live->log, pulseSink_)) {
            live->driverName = "pulseaudio";
            live_ = std::move(live);
            return true;
        }
        pulseWhy_ = live->pulse->why();
        pastPulse = live->pulse->unanswered();
    }
    auto live = std::make_unique<Live>(rate_, FluidDriverOutput::targetNs(rate_), liveLog_);
    live->fluid = std::make_unique<FluidDriverOutput>(rate_, live->feed, live->log);
    if (live->fluid->open(triedDrivers_, pastPulse)) {
        live->driverName = live->fluid->driverName();
        live_ = std::move(live);
        return true;
    }
    return false;
}

// The JACK client's ports, started and connected, playing a feed whose latency is held above
// what waits downstream of it; or false, said on standard error.
bool AudioOutput::openJack() {
    std::unique_ptr<JackAudio> jack = std::move(jack_);
    std::string error;
    if (!jack->start(jackPlace_.connect, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    // The ring's lead beyond what the server holds, and room for the machine's lead.
    const int64_t target =
        std::max(LiveTargetNs, jack->downstreamNs() + MinRingLeadNs + JackMarginNs);
    auto live = std::make_unique<Live>(rate_, target, liveLog_);
    live->driverName = jack->where();
    jack->play(&live->feed, &live->log);
    live->jack = std::move(jack);
    live_ = std::move(live);
    return true;
}

void AudioOutput::playLive(const float* interleaved, size_t frames, int64_t at_ns) {
    if (mode_ != OutputMode::Audio || !live_ || liveLost(false)) return;
    // Only the release tail, rendered at once, or an audio thread that has stopped fills the
    // ring: the tail waits for room, for a second at most, while the audio thread plays.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (live_->feed.room() < frames && std::chrono::steady_clock::now() < limit) {
        if (liveLost(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    live_->feed.push(interleaved, frames, at_ns);
    live_->pushed += frames;
    live_->log.pushed(live_->pushed, at_ns);
    if (!said_)
        sayOutput("playing live audio through " + live_->driverName +
                  (pulseWhy_.empty() ? "" : " (" + pulseWhy_ + ")"));
}

bool AudioOutput::liveLost(bool ring_full) {
    std::string why;
    if (live_->pulse && live_->pulse->gone()) {
        why = live_->pulse->why();
    } else if (live_->jack && live_->jack->gone()) {
        why = live_->jack->why();
    } else if (ring_full &&
               monotonicNs() - std::max(live_->feed.lastPullNs(), live_->openedNs) > LiveStallNs) {
        why = "the audio driver " + live_->driverName + " stopped taking audio";
    } else {
        return false;
    }
    liveLost_ = true;
    mode_ = OutputMode::None;
    if (chosenAudio_) {
        std::fprintf(stderr, "%s: %s; the rest of the audio is lost\n", who_.c_str(), why.c_str());
        noteFailure();
    } else {
        std::fprintf(stderr, "%s: %s; the music goes on without sound\n", who_.c_str(),
                     why.c_str());
    }
    return true;
}

void AudioOutput::endOfMusic() {
    if (mode_ == OutputMode::Audio && live_) live_->feed.startDraining();
}

void AudioOutput::discard() {
    if (chosenNone_ && !said_) sayOutput("discarding the audio (output none)");
}

// Says where the audio goes and what sounds, when the first audio is rendered.
void AudioOutput::sayOutput(const std::string& where) {
    if (said_) return;
    said_ = true;
    sayWhereSoundGoes(who_ + ": " + where + ", " + whatSounds_);
}

uint16_t AudioOutput::takeError() {
    return std::exchange(error_, uint16_t(0));
}

void AudioOutput::writeFile(const int16_t* interleaved, size_t frames) {
    if (mode_ != OutputMode::File) return;
    if (fileLazy_) {
        fileLazy_ = false;
        std::string error;
        if (!file_.open(filePath_, format_, rate_, who_, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            noteFailure();
            mode_ = OutputMode::None;
            return;
        }
    }
    if (!said_ && file_.isOpen()) {
        std::string where =
            "writing the audio to " +
            (filePath_ == StandardOutputPath ? shownPath() : absolutePath(filePath_));
        sayOutput(autoReason_.empty() ? where : autoReason_ + ", " + where);
    }
    if (file_.isOpen() && !file_.write(interleaved, frames)) failOutput(file_.isStream());
}

void AudioOutput::failOutput(bool stream) {
    const int why = errno;
    if (!outputFailed_) {
        if (why == EPIPE && stream) {
            std::fprintf(stderr, "%s: %s was closed by its reader; the rest of the audio is lost\n",
                         who_.c_str(), shownPath().c_str());
        } else {
            const std::string reason = why != 0 ? std::string(": ") + std::strerror(why) : "";
            std::fprintf(stderr, "%s: writing %s failed%s; the rest of the audio is lost\n",
                         who_.c_str(), shownPath().c_str(), reason.c_str());
        }
        noteFailure();
    }
    file_.finish();
    mode_ = OutputMode::None;
}

// The sound file as the lines name it: standard output, or its path as given.
std::string AudioOutput::shownPath() const {
    if (filePath_ == StandardOutputPath)
        return std::string("standard output (") + soundFormatName(format_).title + ")";
    return shownText(filePath_, std::string::npos);
}

// A failure said on standard error: the error is set and the run ends with 1.
void AudioOutput::noteFailure() {
    outputFailed_ = true;
    error_ = ErrorOutputFailed;
}

}  // namespace skq::devices
