#include "devices/audio/audio_output.h"

#include <fcntl.h>
#include <fluidsynth.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "devices/audio/fluid_handles.h"
#include "devices/backend.h"
#include "files/unique_fd.h"
#include "text/shown_text.h"

static_assert(std::endian::native == std::endian::little, "WAV samples are written as they lie");

namespace skq::driver {

namespace {

// Audio drivers are tried in this order, then any others FluidSynth offers; the file driver
// is never one of them (a WAV is written by the output itself).
constexpr std::array<const char*, 7> PreferredAudioDrivers = {
    "pipewire", "pulseaudio", "alsa", "sdl3", "sdl2", "jack", "oss",
};

constexpr size_t RingFrames = 1 << 16;  // live audio: about 1.5 s
// The audio driver takes a period at a time. FluidSynth gives PulseAudio a buffer of one period,
// and its default 64 frames (1.5 ms) run dry under any load; two periods stay below the
// prebuffer, so a driver that fills its whole buffer at the start (ALSA, OSS) finds it waiting.
constexpr int AudioPeriodFrames = 1024;
constexpr int AudioPeriods = 2;
static_assert(size_t(AudioPeriodFrames) * AudioPeriods < LivePrebufferFrames);
constexpr uint64_t MaxWavDataBytes = 0xFFFFFFFFull - 64;

std::mutex logMutex;
std::string lastFluidError;

void keepFluidError(int, const char* message, void*) {
    std::lock_guard lock(logMutex);
    lastFluidError = message ? message : "";
}
void dropFluidMessage(int, const char*, void*) {}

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

// Probing audio drivers must not start a JACK server: the JACK client library reads this when a
// driver connects. Set before the first driver is tried, unless the user has set it.
void keepJackServerDown() {
    if (!std::getenv("JACK_NO_START_SERVER")) ::setenv("JACK_NO_START_SERVER", "1", 0);
}

// Swapping standard error is safe only while no other thread can be writing to it.
bool onlyThread() {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/self/task", ec);
    return !ec && std::distance(tasks, std::filesystem::directory_iterator{}) == 1;
}

// Audio libraries probed for a device that is not there print their own complaints; while the
// drivers are tried, standard error goes nowhere.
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

std::optional<OutputChoice> outputChoice(const std::string& configured, const std::string& who,
                                         std::string& error) {
    OutputChoice o;
    std::string output = configured;
    if (const char* env = std::getenv("SKQ_OUTPUT"); env && *env) output = env;
    if (output.empty() || output == "auto") {
        o.mode = OutputMode::Auto;
    } else if (output == "audio") {
        o.mode = OutputMode::Audio;
    } else if (output == "none") {
        o.mode = OutputMode::None;
    } else if (output.rfind("wav:", 0) == 0 && output.size() > 4) {
        o.mode = OutputMode::Wav;
        o.wav_path = output.substr(4);
    } else {
        error =
            who + ": output \"" + shownText(output) + "\" is none of auto, audio, wav:PATH, none";
        return std::nullopt;
    }
    return o;
}

void routeFluidLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        fluid_set_log_function(FLUID_PANIC, keepFluidError, nullptr);
        fluid_set_log_function(FLUID_ERR, keepFluidError, nullptr);
        fluid_set_log_function(FLUID_WARN, dropFluidMessage, nullptr);
        fluid_set_log_function(FLUID_INFO, dropFluidMessage, nullptr);
        fluid_set_log_function(FLUID_DBG, dropFluidMessage, nullptr);
    });
}

std::string takeFluidError() {
    std::lock_guard lock(logMutex);
    std::string e;
    e.swap(lastFluidError);
    return e;
}

// ---- WAV file ----

bool WavFile::open(const std::string& path, uint32_t rate, const std::string& who,
                   std::string& error) {
    finish();
    // rw-r--r-- at most, however lax the umask.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_) {
        error = who + ": cannot write " + shownText(path, std::string::npos) + ": " +
                std::strerror(errno);
        return false;
    }
    rate_ = rate;
    frames_ = headerFrames_ = 0;
    failed_ = false;
    // A header that cannot be written fails the first write of audio, as any write does.
    const auto header = headerBytes();
    failed_ = writeAll(header.data(), header.size()) != header.size();
    return true;
}

size_t WavFile::writeAll(const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_.get(), p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor that does not wait (a pipe made non-blocking): wait here.
            pollfd ready{fd_.get(), POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += size_t(n);
    }
    return done;
}

bool WavFile::write(const int16_t* interleaved, size_t frames) {
    if (!fd_ || failed_) return false;
    if ((frames_ + frames) * FrameBytes > MaxWavDataBytes) return false;
    // The host is little-endian, as a WAV file is.
    const size_t bytes = frames * FrameBytes;
    const size_t written = writeAll(interleaved, bytes);
    frames_ += written / FrameBytes;
    if (written < bytes) {
        // The header counts only the whole frames that are in the file, and a frame cut short
        // is taken off again where the file system lets it.
        failed_ = true;
        const int saved = errno;
        if (written % FrameBytes != 0) {
            (void)::ftruncate(fd_.get(), off_t(HeaderBytes + frames_ * FrameBytes));
        }
        (void)updateHeader();  // the failure is what the caller hears of
        errno = saved;
        return false;
    }
    if (frames_ - headerFrames_ >= rate_) return updateHeader();
    return true;
}

bool WavFile::finish() {
    if (!fd_) return true;
    bool ok = !failed_ && updateHeader();
    ok = fd_.close() && ok;
    return ok;
}

std::array<uint8_t, WavFile::HeaderBytes> WavFile::headerBytes() const {
    const uint32_t data = uint32_t(frames_ * FrameBytes);
    std::array<uint8_t, HeaderBytes> h{};
    size_t at = 0;
    auto text = [&](const char* four) {
        std::memcpy(h.data() + at, four, 4);
        at += 4;
    };
    auto le = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h[at++] = uint8_t((v >> (8 * i)) & 0xFF);
    };
    text("RIFF");
    le(36 + data, 4);
    text("WAVE");
    text("fmt ");
    le(16, 4);
    le(1, 2);  // PCM
    le(2, 2);  // stereo
    le(rate_, 4);
    le(rate_ * FrameBytes, 4);
    le(FrameBytes, 2);  // bytes per frame
    le(16, 2);          // bits per sample
    text("data");
    le(data, 4);
    return h;
}

bool WavFile::updateHeader() {
    headerFrames_ = frames_;
    const auto header = headerBytes();
    for (;;) {
        const ssize_t n = ::pwrite(fd_.get(), header.data(), header.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A stream (a pipe) keeps the header it began with.
        if (n < 0 && errno == ESPIPE) return true;
        return n == ssize_t(header.size());
    }
}

// ---- Ring and clock ----

FrameRing::FrameRing() : buf_(RingFrames * 2) {}

void FrameRing::push(const float* interleaved, size_t frames) {
    size_t head = head_.load(std::memory_order_relaxed);
    size_t room = RingFrames - (head - tail_.load(std::memory_order_acquire));
    frames = std::min(frames, room);
    for (size_t i = 0; i < frames; ++i) {
        size_t at = ((head + i) & (RingFrames - 1)) * 2;
        buf_[at] = interleaved[2 * i];
        buf_[at + 1] = interleaved[2 * i + 1];
    }
    head_.store(head + frames, std::memory_order_release);
}

size_t FrameRing::pop(float* left, float* right, size_t frames) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    frames = std::min(frames, head_.load(std::memory_order_acquire) - tail);
    for (size_t i = 0; i < frames; ++i) {
        size_t at = ((tail + i) & (RingFrames - 1)) * 2;
        left[i] = buf_[at];
        right[i] = buf_[at + 1];
    }
    tail_.store(tail + frames, std::memory_order_release);
    return frames;
}

void LiveFeed::playOut(float* left, float* right, size_t frames) {
    bool draining = draining_.load(std::memory_order_acquire);
    if (priming_.load(std::memory_order_relaxed)) {
        if (!draining && ring_.available() < prebuffer_) return;
        priming_.store(false, std::memory_order_relaxed);
    }
    size_t got = ring_.pop(left, right, frames);
    if (got < frames && !draining) {
        priming_.store(true, std::memory_order_relaxed);
        underruns_.fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t FrameClock::target(uint64_t now_counts) {
    if (!started_) {
        started_ = true;
        originCounts_ = now_counts;
    }
    if (now_counts <= originCounts_) return 0;
    return (now_counts - originCounts_) * rate_ / CountsPerSecond;
}

// ---- Live audio ----

size_t livePrebufferFrames(uint32_t rate) {
    return std::max(size_t(rate) * 80 / 1000, size_t(AudioPeriodFrames) * (AudioPeriods + 1));
}

// SKQ_LIVE_LOG names a file that live audio writes its timing to when it closes, for measuring
// it: a line "push NS FRAMES" after each hand-over of frames to the audio thread (the host's
// monotonic clock in nanoseconds, the frames handed over in all). Kept in memory while playing,
// so that no file is written on the way.
class LiveLog {
  public:
    LiveLog() {
        if (const char* path = std::getenv("SKQ_LIVE_LOG"); path && *path) {
            path_ = path;
            pushes_.reserve(1 << 16);
        }
    }
    ~LiveLog() { write(); }
    LiveLog(const LiveLog&) = delete;
    LiveLog& operator=(const LiveLog&) = delete;

    void pushed(uint64_t frames) {
        if (!path_.empty()) pushes_.push_back({monotonicNs(), frames});
    }

  private:
    struct Push {
        int64_t ns;
        uint64_t frames;
    };
    static int64_t monotonicNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void write() {
        if (path_.empty()) return;
        std::FILE* f = std::fopen(path_.c_str(), "w");
        if (!f) return;
        for (const Push& p : pushes_)
            std::fprintf(f, "push %lld %llu\n", static_cast<long long>(p.ns),
                         static_cast<unsigned long long>(p.frames));
        std::fclose(f);
    }

    std::string path_;
    std::vector<Push> pushes_;
};

// The audio driver and what its thread shares with the machine thread.
struct AudioOutput::Live {
    explicit Live(uint32_t frames_per_second)
        : rate(frames_per_second), feed(livePrebufferFrames(frames_per_second)) {}

    // Audio thread: hand out what the machine thread rendered; the buffers come zeroed.
    static int playOut(void* data, int len, int, float*[], int nout, float* out[]) {
        if (nout >= 2 && len > 0)
            static_cast<Live*>(data)->feed.playOut(out[0], out[1], size_t(len));
        return FLUID_OK;
    }

    // Let the audio thread play what is still in the ring before the driver goes.
    void drain() {
        feed.startDraining();
        auto limit = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(1000 * feed.waiting() / rate + 500);
        while (feed.waiting() > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    uint32_t rate;
    std::string driverName;
    LiveLog log;
    uint64_t pushed = 0;
    LiveFeed feed;
    // The driver's thread plays from feed: it goes first, then its settings.
    FluidSettings settings;
    FluidAudioDriver driver;
};

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto where = std::filesystem::absolute(path, ec);
    return ec ? path : where.lexically_normal().string();
}

AudioOutput::AudioOutput(std::string who, std::string auto_wav_name, uint32_t rate)
    : who_(std::move(who)), autoWavName_(std::move(auto_wav_name)), rate_(rate) {}

AudioOutput::~AudioOutput() {
    close();
}

bool AudioOutput::open(const OutputChoice& choice, bool virtual_clock,
                       const std::string& what_sounds, std::string& error) {
    close();
    wavLazy_ = false;
    said_ = false;
    whatSounds_ = what_sounds;
    autoReason_.clear();
    error_ = 0;
    outputFailed_ = false;
    mode_ = choice.mode;
    chosenNone_ = mode_ == OutputMode::None;
    wavPath_ = choice.wav_path;
    if (mode_ == OutputMode::Auto) {
        if (virtual_clock) {
            // Live audio cannot keep pace with a virtual clock: the music goes to a file.
            autoReason_ = "virtual clock";
        } else if (openLive()) {
            mode_ = OutputMode::Audio;
        } else {
            autoReason_ = "no live audio output";
        }
        if (mode_ == OutputMode::Auto) {
            mode_ = OutputMode::Wav;
            wavPath_ = autoWavName_;
        }
    } else if (mode_ == OutputMode::Audio) {
        if (!openLive()) {
            error = who_ + ": no live audio output could be opened (tried " + triedDrivers_ + ")";
            mode_ = OutputMode::None;
            return false;
        }
    }
    if (mode_ == OutputMode::Wav) {
        if (!writableFile(wavPath_)) {
            error = who_ + ": cannot write " + shownText(wavPath_, std::string::npos) + ": " +
                    std::strerror(errno);
            mode_ = OutputMode::None;
            return false;
        }
        wavLazy_ = true;
    }
    opened_ = true;
    return true;
}

void AudioOutput::close() {
    if (opened_) {
        if (mode_ == OutputMode::Audio && live_) live_->drain();
        if (!wav_.finish()) failOutput();
    }
    opened_ = false;
    if (live_) {
        uint64_t underruns = live_->feed.underruns();
        live_.reset();
        if (underruns != 0)
            std::fprintf(stderr, "Audio output: %llu underruns\n",
                         static_cast<unsigned long long>(underruns));
    }
    mode_ = OutputMode::None;
}

bool AudioOutput::openLive() {
    routeFluidLog();
    auto live = std::make_unique<Live>(rate_);
    live->settings.reset(new_fluid_settings());
    fluid_settings_t* settings = live->settings.get();
    fluid_settings_setnum(settings, "synth.sample-rate", rate_);
    fluid_settings_setstr(settings, "audio.sample-format", "float");
    fluid_settings_setint(settings, "audio.period-size", AudioPeriodFrames);
    fluid_settings_setint(settings, "audio.periods", AudioPeriods);

    std::vector<std::string> offered;
    fluid_settings_foreach_option(
        settings, "audio.driver", &offered, [](void* data, const char*, const char* option) {
            static_cast<std::vector<std::string>*>(data)->push_back(option);
        });
    std::vector<std::string> order;
    for (const char* name : PreferredAudioDrivers)
        if (std::find(offered.begin(), offered.end(), name) != offered.end()) order.push_back(name);
    for (const std::string& name : offered)
        if (name != "file" && std::find(order.begin(), order.end(), name) == order.end())
            order.push_back(name);

    triedDrivers_.clear();
    keepJackServerDown();
    std::optional<QuietStderr> quiet;
    if (onlyThread()) quiet.emplace();
    for (const std::string& name : order) {
        if (!triedDrivers_.empty()) triedDrivers_ += ", ";
        triedDrivers_ += name;
        fluid_settings_setstr(settings, "audio.driver", name.c_str());
        live->driver.reset(new_fluid_audio_driver2(settings, &Live::playOut, live.get()));
        if (live->driver) {
            live->driverName = name;
            live_ = std::move(live);
            return true;
        }
    }
    takeFluidError();
    if (triedDrivers_.empty()) triedDrivers_ = "none offered";
    return false;
}

void AudioOutput::playLive(const float* interleaved, size_t frames) {
    if (mode_ != OutputMode::Audio || !live_) return;
    live_->feed.push(interleaved, frames);
    live_->pushed += frames;
    live_->log.pushed(live_->pushed);
    if (!said_) sayOutput("playing live audio through " + live_->driverName);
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

void AudioOutput::writeWav(const int16_t* interleaved, size_t frames) {
    if (mode_ != OutputMode::Wav) return;
    if (wavLazy_) {
        wavLazy_ = false;
        std::string error;
        if (!wav_.open(wavPath_, rate_, who_, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            noteFailure();
            mode_ = OutputMode::None;
            return;
        }
    }
    if (!said_ && wav_.isOpen()) {
        std::string where = "writing the audio to " + absolutePath(wavPath_);
        sayOutput(autoReason_.empty() ? where : autoReason_ + ", " + where);
    }
    if (wav_.isOpen() && !wav_.write(interleaved, frames)) failOutput();
}

void AudioOutput::failOutput() {
    if (!outputFailed_) {
        std::fprintf(stderr, "%s: writing %s failed; the rest of the audio is lost\n", who_.c_str(),
                     shownText(wavPath_, std::string::npos).c_str());
        noteFailure();
    }
    wav_.finish();
    mode_ = OutputMode::None;
}

// A failure said on standard error: the error is set and the run ends with 1.
void AudioOutput::noteFailure() {
    outputFailed_ = true;
    error_ = ErrorOutputFailed;
}

}  // namespace skq::driver
