// Where a rendering backend's audio goes: live through the system's audio (FluidSynth's audio
// drivers, fed from a ring that the machine thread fills), into a 16-bit stereo sound file (WAV,
// FLAC or Ogg Vorbis; a stream on standard output), or nowhere; and the clock that tells a backend
// how many frames are due at a machine time. The software synthesizer and the FM synthesizer share
// all of it.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/audio/output_choice.h"
#include "devices/audio/sound_file.h"
#include "files/unique_fd.h"

namespace skq::driver {

// The sample rate of a backend whose `rate` is not set.
constexpr uint32_t OutputSampleRate = 44100;
// Below this level a 16-bit sample is dither, not sound.
constexpr int SilentS16 = 4;
constexpr float SilentFloat = 4.0f / 32768.0f;
// Live audio starts playing (again, after running dry) once this much is waiting: 80 ms.
constexpr size_t LivePrebufferFrames = OutputSampleRate * 80 / 1000;
// The same at another rate, and never less than the audio driver's buffer and a period more.
size_t livePrebufferFrames(uint32_t rate);
// lastError of a backend whose sound file could not be written.
constexpr uint16_t ErrorOutputFailed = 1;

// FluidSynth reports through a global log: its errors are kept for our own one-line messages,
// everything else is dropped.
void routeFluidLog();
std::string takeFluidError();

// Rendered stereo frames from the machine thread (the only writer) to the audio thread (the
// only reader).
class FrameRing {
  public:
    FrameRing();
    size_t available() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }
    // Frames that do not fit are dropped.
    void push(const float* interleaved, size_t frames);
    size_t pop(float* left, float* right, size_t frames);

  private:
    std::vector<float> buf_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

// What the audio thread plays from: the ring, filled by the machine thread. Playing starts
// (again, after running dry) once enough frames wait to cover the gaps between the machine's
// timer ticks; each time the ring runs dry while playing, the listener hears a gap, counted as
// an underrun. While draining at close, what is left plays out with no wait and no count.
class LiveFeed {
  public:
    explicit LiveFeed(size_t prebuffer_frames = LivePrebufferFrames)
        : prebuffer_(prebuffer_frames) {}
    // Audio thread: fills left and right with up to frames frames (the rest stays as it is).
    void playOut(float* left, float* right, size_t frames);
    void push(const float* interleaved, size_t frames) { ring_.push(interleaved, frames); }
    size_t waiting() const { return ring_.available(); }
    void startDraining() { draining_.store(true, std::memory_order_release); }
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }

  private:
    size_t prebuffer_;
    FrameRing ring_;
    std::atomic<bool> priming_{true};
    std::atomic<bool> draining_{false};
    std::atomic<uint64_t> underruns_{0};
};

// The machine time to frame count of one rendering run: frame positions are recomputed from
// the first time seen, so no rounding builds up.
class FrameClock {
  public:
    explicit FrameClock(uint32_t rate) : rate_(rate) {}
    // Frames due by machine time now (PIT counts), from the first time given.
    uint64_t target(uint64_t now_counts);
    bool started() const { return started_; }
    void reset() {
        started_ = false;
        rendered_ = 0;
    }

    // render(n) for chunks of at most max_chunk frames until the frames due by now are done.
    template <class Render>
    void renderTo(uint64_t now_counts, size_t max_chunk, Render render) {
        const uint64_t due = target(now_counts);
        while (rendered_ < due) {
            const size_t n = size_t(std::min<uint64_t>(due - rendered_, max_chunk));
            rendered_ += n;
            render(n);
        }
    }

    // The release tail after the last event: render(n) for blocks of 10 ms until quiet() says
    // the last block was silent with nothing sounding, at most 2 s.
    template <class Quiet, class Render>
    void renderTail(Quiet quiet, Render render) {
        const uint32_t block = rate_ / 100;
        for (uint32_t done = 0; done < 2 * rate_; done += block) {
            if (quiet()) break;
            rendered_ += block;
            render(block);
        }
    }

  private:
    uint32_t rate_;
    bool started_ = false;
    uint64_t originCounts_ = 0;
    uint64_t rendered_ = 0;
};

// The path made absolute and normal, or as given when it cannot be.
std::string absolutePath(const std::string& path);

// One backend's output. open decides where the audio goes; the backend renders 16-bit frames
// for Wav (and None) and float frames for Audio. When the first audio is rendered after an
// open, one line on standard error says where it goes and what sounds.
class AudioOutput {
  public:
    // who begins every message ("synth", "fm"); auto_wav_name is the WAV file that `auto` writes
    // in the current folder when there is no live audio; rate is the frames per second of both
    // the sound file and live audio.
    AudioOutput(std::string who, std::string auto_wav_name, uint32_t rate);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Auto goes live unless the clock is virtual or no live audio opens; then to the auto WAV.
    // A sound file (auto or FORMAT:PATH) is made when the first audio is written, so that a
    // device opened for a moment (a device report) leaves the file of an earlier run alone;
    // whether it can be written is checked now, so that it fails the open, not the song.
    // what_sounds ends the line that says where the sound goes ("SoundFont ...").
    [[nodiscard]] bool open(const OutputChoice& choice, bool virtual_clock,
                            const std::string& what_sounds, std::string& error);
    // Plays out what is still in the ring, finishes the sound file, lets the audio driver go and
    // says how often live audio ran dry.
    void close();

    OutputMode mode() const { return mode_; }
    // Whether the output failed (said once on standard error).
    bool failed() const { return outputFailed_; }
    // The backend's lastError: reading it clears it, so that a failure is reported once.
    uint16_t takeError();

    void writeWav(const int16_t* interleaved, size_t frames);
    void playLive(const float* interleaved, size_t frames);
    // Audio that has nowhere to go: with the output none it is said once, as the others are.
    void discard();

  private:
    struct Live;

    bool openLive();
    void sayOutput(const std::string& where);
    // The sound file failed (errno says why; stream: it was a stream).
    void failOutput(bool stream);
    std::string shownPath() const;
    void noteFailure();

    std::string who_;
    std::string autoWavName_;
    uint32_t rate_;
    OutputMode mode_ = OutputMode::None;
    std::string wavPath_;
    std::string autoReason_;
    std::string whatSounds_;
    bool wavLazy_ = false;
    bool said_ = false;        // this open has said where its audio goes
    bool chosenNone_ = false;  // this open's output is none (not none after a failure)
    bool opened_ = false;
    uint16_t error_ = 0;
    bool outputFailed_ = false;  // said on standard error
    SoundFormat format_ = SoundFormat::Wav;
    SoundFile wav_;
    std::unique_ptr<Live> live_;
    std::string triedDrivers_;
};

}  // namespace skq::driver
