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
// Live audio: how long a frame waits from its hand-over by the machine to the speaker, held
// there whatever the sound server and the host do: 50 ms through PulseAudio (its stream holds
// about 15 of them), more through one of FluidSynth's audio drivers, whose buffer is larger.
constexpr int64_t LiveTargetNs = 50'000'000;
// How far live audio may play faster or slower than the machine renders to hold its latency:
// 0.5 %, under 9 cents of pitch; a clock drift of a sound card (about 0.01 %) takes a fiftieth.
constexpr double LiveMaxCorrection = 0.005;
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
    // The frames that fit; those that do not are dropped.
    size_t push(const float* interleaved, size_t frames);
    size_t pop(float* interleaved, size_t frames);

  private:
    std::vector<float> buf_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

// What the audio thread plays from: the ring that the machine thread fills, resampled so that
// every frame reaches the speaker a constant time after its hand-over (the target latency).
//
// The latency of the frame about to be played is measured at each pull: the host time of its
// hand-over, which the machine thread gives with each push (the earliest over the last second,
// so that a push the host ran late does not count as a late frame), against the time now plus
// what waits downstream (the sound server's latency for the stream, which the caller gives).
// Above the target the ring is played a little faster, below it a little slower, in proportion
// (10 ms off: 0.1 %, at most LiveMaxCorrection), so that a step of the latency anywhere (the
// server running dry or holding more, a late wake-up, a sound card whose clock differs from the
// host's) is taken back over seconds, with no jump and no frame dropped.
//
// Playing starts once the first frames have waited the target (silence that waited longer is
// let go). When the ring runs dry while playing, the listener hears a gap, counted as an
// underrun; playing starts again once the frames that come have waited the target, and what
// they waited beyond it is taken back as any step is. While draining at close, what is left
// plays out with no wait and no count. Host times are nanoseconds of the monotonic clock.
class LiveFeed {
  public:
    LiveFeed(uint32_t rate, int64_t target_ns);
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // Machine thread: frames rendered and handed over at host time now_ns.
    void push(const float* interleaved, size_t frames, int64_t now_ns);
    // Audio thread: frames interleaved stereo frames into out, to be played downstream_ns after
    // now_ns.
    void playOut(float* out, size_t frames, int64_t now_ns, int64_t downstream_ns);

    // Frames not yet played: in the ring and taken from it ahead of the resampler.
    size_t waiting() const {
        return ring_.available() + pendingShown_.load(std::memory_order_relaxed);
    }
    // Frames the ring has room for.
    size_t room() const;
    // The music has ended: what comes now (the release tail, rendered at once) and what is left
    // plays out with no wait and no count, at the speed of the moment.
    void startDraining() { draining_.store(true, std::memory_order_release); }
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // The latency as last measured (ns; 0 before playing) and, on the audio thread, the speed it
    // asked for (1 is the machine's rate).
    int64_t latencyNs() const { return latency_.load(std::memory_order_relaxed); }
    double speed() const { return speed_; }

  private:
    // Frames taken from the ring and not yet through the resampler.
    size_t pendingFrames() const { return pendingEnd_ - pendingAt_; }
    void fillPending(size_t wanted);
    // The silence let go before playing first starts, in ns of it.
    int64_t skipSilence(int64_t latency);

    uint32_t rate_;
    int64_t target_;
    FrameRing ring_;

    // Machine thread.
    uint64_t pushed_ = 0;
    int64_t windowStart_ = 0;
    int64_t windowEarliest_ = INT64_MAX;
    int64_t lastEarliest_ = INT64_MAX;
    // The host time of frame 0 by the pushes of the last second or two: their hand-over time
    // less their place in the stream.
    std::atomic<int64_t> origin_{INT64_MAX};
    std::atomic<uint64_t> dropped_{0};

    // Audio thread.
    struct Resampler;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> pending_;
    size_t pendingAt_ = 0, pendingEnd_ = 0;
    uint64_t taken_ = 0;  // frames taken from the ring
    bool playing_ = false;
    bool measured_ = false;
    int64_t lastPull_ = 0;
    double smoothed_ = 0;  // ns
    double smoothedDownstream_ = 0;
    double played_ = 0;  // the place in the ring's frames of the next frame played
    double speed_ = 1.0;
    double drift_ = 0;  // the lasting part of speed_ - 1
    std::atomic<bool> draining_{false};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<int64_t> latency_{0};
    std::atomic<size_t> pendingShown_{0};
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
    // Live audio likewise waits for start(): a report makes no stream on the sound server.
    // what_sounds ends the line that says where the sound goes ("SoundFont ...").
    [[nodiscard]] bool open(const OutputChoice& choice, bool virtual_clock,
                            const std::string& what_sounds, std::string& error);
    // Opens the live audio that the open left for the first render (auto falls back to its WAV,
    // audio that cannot open is a failure said once); true when it did, as the wait for the
    // stream to play is no music time.
    bool start();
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
    // The music has ended; what is rendered from now on is its release tail, rendered at once:
    // live audio plays it out as it comes (see LiveFeed::startDraining).
    void endOfMusic();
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
    bool liveLazy_ = false;    // live audio waits for start()
    bool liveAuto_ = false;    // and, failing, the output falls back to the auto WAV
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
