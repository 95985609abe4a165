// The software synthesizer backend. Everything that touches the synth runs on the machine
// thread: before each message and at each timer tick the synth is rendered up to the machine's
// present time, so the audio follows the machine clock whether it is real or virtual. Live
// audio goes through a ring of rendered frames that the audio driver's thread only drains.
#include "driver/synth_backend.h"

#include <fcntl.h>
#include <fluidsynth.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "machine/machine.h"
#include "machine/pit.h"
#include "records/records.h"

static_assert(std::endian::native == std::endian::little, "WAV samples are written as they lie");

namespace skq::driver {

namespace {

constexpr std::array<const char*, 3> SystemSoundFonts = {
    "/usr/share/sounds/sf2/default-GM.sf2",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
};

// Audio drivers are tried in this order, then any others FluidSynth offers; the file driver
// is never one of them (a WAV is written by the backend itself).
constexpr std::array<const char*, 7> PreferredAudioDrivers = {
    "pipewire", "pulseaudio", "alsa", "sdl3", "sdl2", "jack", "oss",
};

constexpr size_t RenderChunkFrames = 1024;
constexpr size_t TailBlockFrames = SynthSampleRate / 100;  // 10 ms
// Live audio: the ring holds about 1.5 s, and playing starts (again, after running dry) once
// this much is waiting, which covers the gaps between the machine's timer ticks.
constexpr size_t RingFrames = 1 << 16;
constexpr size_t PrebufferFrames = SynthSampleRate * 80 / 1000;
// The audio driver takes a period at a time. FluidSynth gives PulseAudio a buffer of one period,
// and its default 64 frames (1.5 ms) run dry under any load; two periods stay below the
// prebuffer, so a driver that fills its whole buffer at the start (ALSA, OSS) finds it waiting.
constexpr int AudioPeriodFrames = 1024;
constexpr int AudioPeriods = 2;
// Below this level a 16-bit sample is dither, not sound.
constexpr int SilentS16 = 4;
constexpr float SilentFloat = 4.0f / 32768.0f;
constexpr uint64_t MaxWavDataBytes = 0xFFFFFFFFull - 64;

constexpr uint16_t ErrorOutputFailed = 1;  // lastError: the WAV could not be written

constexpr uint8_t CcAllSoundOff = 120;
constexpr uint8_t CcResetControllers = 121;
constexpr int PitchBendCentre = 8192;

// FluidSynth reports through a global log; its errors are kept for our own one-line messages
// instead of going to standard error.
std::mutex logMutex;
std::string lastFluidError;

void keepFluidError(int, const char* message, void*) {
    std::lock_guard lock(logMutex);
    lastFluidError = message ? message : "";
}
void dropFluidMessage(int, const char*, void*) {}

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

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto where = std::filesystem::absolute(path, ec);
    return ec ? path : where.lexically_normal().string();
}

// The SoundFont as said: the file that is loaded, links resolved (Debian's default-GM.sf2 is a
// choice of the system, TimGM6mb or FluidR3), and who named it.
std::string soundFontSaid(const SynthOptions& o) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(o.soundfont, ec);
    const std::string loaded = ec ? o.soundfont : real.string();
    std::string said = "SoundFont " + loaded + " (";
    if (o.soundfont_source == "system")
        said += "the system's General MIDI SoundFont";
    else if (o.soundfont_source == "soundfont")
        said += "the device's soundfont";
    else
        said += o.soundfont_source;
    if (loaded != absolutePath(o.soundfont)) said += ", through " + o.soundfont;
    return said + ")";
}

bool readableFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), R_OK) == 0;
}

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

// Probing audio drivers must not start a sound server. Set while the process loads, before any
// thread can read the environment.
[[maybe_unused]] const bool noJackServer = setenv("JACK_NO_START_SERVER", "1", 0) == 0;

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
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_ = -1;
};

void putLE(std::FILE* f, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(int((v >> (8 * i)) & 0xFF), f);
}

// A 16-bit stereo WAV file whose header is rewritten as it grows, so that a run that is killed
// still leaves a playable file with everything up to the last update.
class WavFile {
  public:
    ~WavFile() { finish(); }

    [[nodiscard]] bool open(const std::string& path, std::string& error) {
        // rw-r--r-- at most, however lax the umask.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0 && !(f_ = ::fdopen(fd, "wb"))) {
            int e = errno;
            ::close(fd);
            errno = e;
        }
        if (!f_) {
            error = "synth: cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        frames_ = headerFrames_ = 0;
        writeHeader();
        return !std::ferror(f_);
    }
    bool isOpen() const { return f_ != nullptr; }

    [[nodiscard]] bool write(const int16_t* interleaved, size_t frames) {
        if (!f_) return false;
        if ((frames_ + frames) * 4 > MaxWavDataBytes) return false;
        // The host is little-endian, as a WAV file is.
        std::fwrite(interleaved, sizeof(int16_t), frames * 2, f_);
        frames_ += frames;
        if (frames_ - headerFrames_ >= WavHeaderUpdateFrames) updateHeader();
        return !std::ferror(f_);
    }

    bool finish() {
        if (!f_) return true;
        updateHeader();
        bool ok = !std::ferror(f_);
        ok = std::fclose(f_) == 0 && ok;
        f_ = nullptr;
        return ok;
    }

  private:
    void writeHeader() {
        uint32_t data = uint32_t(frames_ * 4);
        std::fputs("RIFF", f_);
        putLE(f_, 36 + data, 4);
        std::fputs("WAVEfmt ", f_);
        putLE(f_, 16, 4);
        putLE(f_, 1, 2);  // PCM
        putLE(f_, 2, 2);  // stereo
        putLE(f_, SynthSampleRate, 4);
        putLE(f_, SynthSampleRate * 4, 4);
        putLE(f_, 4, 2);   // bytes per frame
        putLE(f_, 16, 2);  // bits per sample
        std::fputs("data", f_);
        putLE(f_, data, 4);
    }
    void updateHeader() {
        std::fseek(f_, 0, SEEK_SET);
        writeHeader();
        std::fseek(f_, 0, SEEK_END);
        std::fflush(f_);
        headerFrames_ = frames_;
    }

    std::FILE* f_ = nullptr;
    uint64_t frames_ = 0;
    uint64_t headerFrames_ = 0;
};

// Rendered stereo frames from the machine thread (the only writer) to the audio thread (the
// only reader).
class FrameRing {
  public:
    FrameRing() : buf_(RingFrames * 2) {}

    size_t available() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }
    // Frames that do not fit are dropped.
    void push(const float* interleaved, size_t frames) {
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
    size_t pop(float* left, float* right, size_t frames) {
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

  private:
    std::vector<float> buf_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

class SynthBackend final : public MidiBackend {
  public:
    SynthBackend(Machine& machine, SynthSettings settings)
        : machine_(machine), configured_(std::move(settings)) {}
    ~SynthBackend() override { close(); }

    bool open(std::string& error) override {
        close();
        wavLazy_ = false;
        said_ = false;
        autoReason_.clear();
        error_ = 0;
        outputFailed_ = false;
        lastSilent_ = true;
        routeFluidLog();
        std::optional<SynthOptions> options = synthOptions(configured_, error);
        if (!options) return false;
        options_ = *options;

        settings_ = new_fluid_settings();
        fluid_settings_setnum(settings_, "synth.sample-rate", SynthSampleRate);
        fluid_settings_setnum(settings_, "synth.gain", SynthGain);
        fluid_settings_setint(settings_, "synth.threadsafe-api", 0);
        fluid_settings_setstr(settings_, "audio.sample-format", "float");
        fluid_settings_setint(settings_, "audio.period-size", AudioPeriodFrames);
        fluid_settings_setint(settings_, "audio.periods", AudioPeriods);
        synth_ = new_fluid_synth(settings_);
        if (!synth_) {
            error = "synth: FluidSynth cannot start: " + takeFluidError();
            close();
            return false;
        }
        if (!fluid_is_soundfont(options_.soundfont.c_str()) ||
            fluid_synth_sfload(synth_, options_.soundfont.c_str(), 1) == FLUID_FAILED) {
            error = "synth: cannot load SoundFont " + options_.soundfont;
            if (std::string why = takeFluidError(); !why.empty()) error += ": " + why;
            close();
            return false;
        }

        mode_ = options_.output;
        if (mode_ == SynthOutput::Auto) {
            if (machine_.config().clock == ClockKind::Virtual) {
                // Live audio cannot keep pace with a virtual clock: the music goes to a file.
                autoReason_ = "virtual clock";
            } else if (openAudio()) {
                mode_ = SynthOutput::Audio;
            } else {
                autoReason_ = "no live audio output";
            }
            if (mode_ == SynthOutput::Auto) {
                mode_ = SynthOutput::Wav;
                options_.wav_path = AutoWavName;
            }
        } else if (mode_ == SynthOutput::Audio) {
            if (!openAudio()) {
                error = "synth: no live audio output could be opened (tried " + triedDrivers_ + ")";
                close();
                return false;
            }
        }
        if (mode_ == SynthOutput::Wav) {
            // The file is made when the first audio is rendered, so that opening the device for
            // a moment (a device report) leaves the file of an earlier run alone. Whether the
            // file can be written is checked now, so that it fails the open, not the song.
            if (!writableFile(options_.wav_path)) {
                error = "synth: cannot write " + options_.wav_path + ": " + std::strerror(errno);
                close();
                return false;
            }
            wavLazy_ = true;
        }
        opened_ = true;
        return true;
    }

    void close() override {
        if (opened_) {
            renderTail();
            if (mode_ == SynthOutput::Audio) drainAudio();
            if (!wav_.finish()) failOutput();
        }
        opened_ = false;
        if (audio_) delete_fluid_audio_driver(audio_);
        audio_ = nullptr;
        if (synth_) delete_fluid_synth(synth_);
        synth_ = nullptr;
        if (settings_) delete_fluid_settings(settings_);
        settings_ = nullptr;
        started_ = false;
        renderedFrames_ = 0;
    }

    void message(std::span<const uint8_t> msg, uint64_t now_counts) override {
        if (!opened_ || msg.empty()) return;
        renderTo(now_counts);
        uint8_t status = msg[0];
        if (status < 0xF0) {
            if (msg.size() < 2) return;
            int ch = status & 0x0F;
            int d1 = msg[1];
            int d2 = msg.size() > 2 ? msg[2] : 0;
            switch (status & 0xF0) {
                case 0x80:
                    fluid_synth_noteoff(synth_, ch, d1);
                    break;
                case 0x90:
                    if (d2 == 0)
                        fluid_synth_noteoff(synth_, ch, d1);
                    else
                        fluid_synth_noteon(synth_, ch, d1, d2);
                    break;
                case 0xA0:
                    fluid_synth_key_pressure(synth_, ch, d1, d2);
                    break;
                case 0xB0:
                    fluid_synth_cc(synth_, ch, d1, d2);
                    break;
                case 0xC0:
                    fluid_synth_program_change(synth_, ch, d1);
                    break;
                case 0xD0:
                    fluid_synth_channel_pressure(synth_, ch, d1);
                    break;
                case 0xE0:
                    fluid_synth_pitch_bend(synth_, ch, d1 | (d2 << 7));
                    break;
            }
        } else if (status == 0xF0 && msg.size() >= 2) {
            fluid_synth_sysex(synth_, reinterpret_cast<const char*>(msg.data()) + 1,
                              int(msg.size()) - 2, nullptr, nullptr, nullptr, 0);
        } else if (status == 0xFF) {
            fluid_synth_system_reset(synth_);  // System Reset
        }
    }

    void timerTick(uint64_t now_counts) override {
        if (opened_) renderTo(now_counts);
    }

    void globalReset(uint64_t now_counts) override {
        if (!opened_) return;
        renderTo(now_counts);
        for (int ch = 0; ch < MidiChannels; ++ch) {
            fluid_synth_cc(synth_, ch, CcAllSoundOff, 0);
            fluid_synth_cc(synth_, ch, CcResetControllers, 0);
            fluid_synth_program_change(synth_, ch, 0);
            fluid_synth_pitch_bend(synth_, ch, PitchBendCentre);
        }
    }

    void allNotesOff(uint64_t now_counts) override {
        if (!opened_) return;
        renderTo(now_counts);
        fluid_synth_all_sounds_off(synth_, -1);
    }

    // Reading the error clears it: a failure is reported once.
    uint16_t lastError() override { return std::exchange(error_, uint16_t(0)); }

    std::optional<int32_t> deviceCheck(uint16_t code, uint32_t value) override {
        (void)value;
        switch (code) {
            case DC_TONES:
                return synth_ ? fluid_synth_get_polyphony(synth_) : 256;
            case DC_PATCHTYPE:
                return 1;  // a built-in General MIDI set
            case DC_FIFOSIZES:
                // Output in the low word (frames the synth renders at a time), no input.
                return synth_ ? fluid_synth_get_internal_bufsize(synth_) : 64;
            case DC_DMAIRQ:
            case DC_IOADDRESS:
                return 0;  // no ISA resources: the synth is software
            default:
                return std::nullopt;
        }
    }

  private:
    bool openAudio() {
        std::vector<std::string> offered;
        fluid_settings_foreach_option(
            settings_, "audio.driver", &offered, [](void* data, const char*, const char* option) {
                static_cast<std::vector<std::string>*>(data)->push_back(option);
            });
        std::vector<std::string> order;
        for (const char* name : PreferredAudioDrivers)
            if (std::find(offered.begin(), offered.end(), name) != offered.end())
                order.push_back(name);
        for (const std::string& name : offered)
            if (name != "file" && std::find(order.begin(), order.end(), name) == order.end())
                order.push_back(name);

        triedDrivers_.clear();
        priming_ = true;
        draining_ = false;
        std::optional<QuietStderr> quiet;
        if (onlyThread()) quiet.emplace();
        for (const std::string& name : order) {
            if (!triedDrivers_.empty()) triedDrivers_ += ", ";
            triedDrivers_ += name;
            fluid_settings_setstr(settings_, "audio.driver", name.c_str());
            audio_ = new_fluid_audio_driver2(settings_, &SynthBackend::playOut, this);
            if (audio_) {
                liveDriver_ = name;
                return true;
            }
        }
        takeFluidError();
        if (triedDrivers_.empty()) triedDrivers_ = "none offered";
        return false;
    }

    // Audio thread: hand out what the machine thread rendered; the buffers come zeroed.
    static int playOut(void* data, int len, int, float*[], int nout, float* out[]) {
        auto* self = static_cast<SynthBackend*>(data);
        if (nout < 2 || len <= 0) return FLUID_OK;
        bool draining = self->draining_.load(std::memory_order_acquire);
        if (self->priming_.load(std::memory_order_relaxed)) {
            if (!draining && self->ring_.available() < PrebufferFrames) return FLUID_OK;
            self->priming_.store(false, std::memory_order_relaxed);
        }
        size_t got = self->ring_.pop(out[0], out[1], size_t(len));
        if (got < size_t(len) && !draining) self->priming_.store(true, std::memory_order_relaxed);
        return FLUID_OK;
    }

    // Render until the audio has reached machine time now. Frame positions are recomputed from
    // the first time seen, so no rounding builds up.
    void renderTo(uint64_t now_counts) {
        if (!started_) {
            started_ = true;
            originCounts_ = now_counts;
        }
        if (now_counts <= originCounts_) return;
        uint64_t target = (now_counts - originCounts_) * SynthSampleRate / PitInputHz;
        while (renderedFrames_ < target) {
            size_t n = size_t(std::min<uint64_t>(target - renderedFrames_, RenderChunkFrames));
            renderChunk(n);
        }
    }

    // Render n frames into the output; remembers whether they were silent.
    void renderChunk(size_t n) {
        renderedFrames_ += n;
        switch (mode_) {
            case SynthOutput::Wav: {
                s16_.resize(n * 2);
                fluid_synth_write_s16(synth_, int(n), s16_.data(), 0, 2, s16_.data(), 1, 2);
                lastSilent_ = std::all_of(s16_.begin(), s16_.end(),
                                          [](int16_t v) { return std::abs(v) <= SilentS16; });
                writeWav(n);
                break;
            }
            case SynthOutput::Audio: {
                f32_.resize(n * 2);
                fluid_synth_write_float(synth_, int(n), f32_.data(), 0, 2, f32_.data(), 1, 2);
                lastSilent_ = std::all_of(f32_.begin(), f32_.end(),
                                          [](float v) { return std::abs(v) <= SilentFloat; });
                ring_.push(f32_.data(), n);
                if (!said_) sayOutput("playing live audio through " + liveDriver_);
                break;
            }
            default:
                lastSilent_ = true;
                break;  // no output: nothing is rendered
        }
    }

    // Says where the audio goes and what SoundFont sounds, when the first audio is rendered.
    void sayOutput(const std::string& where) {
        if (said_) return;
        said_ = true;
        sayWhereSoundGoes("synth: " + where + ", " + soundFontSaid(options_));
    }

    void writeWav(size_t n) {
        if (wavLazy_) {
            wavLazy_ = false;
            std::string error;
            if (!wav_.open(options_.wav_path, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                error_ = ErrorOutputFailed;
                outputFailed_ = true;
                noteOutputFailure();
                mode_ = SynthOutput::None;
                return;
            }
        }
        if (!said_ && wav_.isOpen()) {
            std::string where = "writing the audio to " + absolutePath(options_.wav_path);
            sayOutput(autoReason_.empty() ? where : autoReason_ + ", " + where);
        }
        if (wav_.isOpen() && !wav_.write(s16_.data(), n)) failOutput();
    }

    void failOutput() {
        if (!outputFailed_) {
            std::fprintf(stderr, "synth: writing %s failed; the rest of the audio is lost\n",
                         options_.wav_path.c_str());
            outputFailed_ = true;
            error_ = ErrorOutputFailed;
            noteOutputFailure();
        }
        wav_.finish();
        mode_ = SynthOutput::None;
    }

    // The release tail after the last event: until a voiceless, silent block, at most 2 s.
    void renderTail() {
        if (!started_ || mode_ == SynthOutput::None) return;
        for (uint32_t done = 0; done < SynthMaxTailFrames; done += TailBlockFrames) {
            if (lastSilent_ && fluid_synth_get_active_voice_count(synth_) == 0) break;
            renderChunk(TailBlockFrames);
        }
    }

    // Let the audio thread play what is still in the ring before the driver goes.
    void drainAudio() {
        draining_.store(true, std::memory_order_release);
        auto limit = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(1000 * ring_.available() / SynthSampleRate + 500);
        while (ring_.available() > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    Machine& machine_;
    SynthSettings configured_;
    SynthOptions options_;
    SynthOutput mode_ = SynthOutput::None;
    std::string autoReason_;
    std::string liveDriver_;  // the audio driver that opened
    std::string triedDrivers_;
    bool wavLazy_ = false;
    bool said_ = false;  // this open has said where its audio goes
    bool opened_ = false;
    uint16_t error_ = 0;
    bool outputFailed_ = false;  // said on standard error

    fluid_settings_t* settings_ = nullptr;
    fluid_synth_t* synth_ = nullptr;
    fluid_audio_driver_t* audio_ = nullptr;

    bool started_ = false;
    uint64_t originCounts_ = 0;
    uint64_t renderedFrames_ = 0;
    bool lastSilent_ = true;
    std::vector<int16_t> s16_;
    std::vector<float> f32_;
    WavFile wav_;

    FrameRing ring_;
    std::atomic<bool> priming_{true};
    std::atomic<bool> draining_{false};
};

}  // namespace

std::optional<SynthOptions> synthOptions(const SynthSettings& settings, std::string& error) {
    SynthOptions o;
    std::string output = settings.output;
    if (const char* env = std::getenv("SKQ_OUTPUT"); env && *env) output = env;
    if (output.empty() || output == "auto") {
        o.output = SynthOutput::Auto;
    } else if (output == "audio") {
        o.output = SynthOutput::Audio;
    } else if (output == "none") {
        o.output = SynthOutput::None;
    } else if (output.rfind("wav:", 0) == 0 && output.size() > 4) {
        o.output = SynthOutput::Wav;
        o.wav_path = output.substr(4);
    } else {
        error = "synth: output \"" + output + "\" is none of auto, audio, wav:PATH, none";
        return std::nullopt;
    }

    std::string named = settings.soundfont;
    const char* source = "soundfont";
    if (named.empty()) {
        if (const char* env = std::getenv("SKQ_SOUNDFONT"); env && *env) {
            named = env;
            source = "SKQ_SOUNDFONT";
        }
    }
    if (!named.empty()) {
        if (!readableFile(named)) {
            error = std::string("synth: SoundFont ") + named + " (" + source + ") cannot be read";
            return std::nullopt;
        }
        o.soundfont = named;
        o.soundfont_source = source;
        return o;
    }
    for (const char* candidate : SystemSoundFonts) {
        if (readableFile(candidate)) {
            o.soundfont = candidate;
            o.soundfont_source = "system";
            return o;
        }
    }
    error =
        "synth: no General MIDI SoundFont found (set soundfont or SKQ_SOUNDFONT, or install "
        "timgm6mb-soundfont)";
    return std::nullopt;
}

std::unique_ptr<MidiBackend> makeSynthBackend(Machine& machine, const SynthSettings& settings,
                                              std::string& error) {
    (void)error;
    return std::make_unique<SynthBackend>(machine, settings);
}

}  // namespace skq::driver
