// Where a rendering backend's audio goes: live (a PulseAudio stream of our own, else one of
// FluidSynth's audio drivers, or two ports of a JACK client, fed from a ring that the machine
// thread fills), into a 16-bit stereo
// sound file (WAV, FLAC or Ogg Vorbis; a stream on standard output), or nowhere. The rendering
// backends share all of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/audio/frames.h"
#include "devices/audio/output_choice.h"
#include "devices/audio/sound_file.h"

namespace skq::devices {

// lastError of a backend whose sound file could not be written.
constexpr uint16_t ErrorOutputFailed = 1;

// The path made absolute and normal, or as given when it cannot be.
std::string absolutePath(const std::string& path);

// One backend's output. open settles what auto means; the backend renders 16-bit frames for
// File (and None) and float frames for Audio. When the first audio is rendered after an
// open, one line on standard error says where it goes and what sounds.
class JackAudio;

// Live audio through JACK: where the client goes and what it is called.
struct JackPlace {
    std::string product;               // the client's name
    std::string server;                // as lines name it
    std::vector<std::string> connect;  // ports or clients to connect to
};

class AudioOutput {
  public:
    // who begins every message ("synth", "fm"); auto_file_name is the WAV file that `auto` writes
    // in the current folder when there is no live audio; rate is the frames per second of both
    // the sound file and live audio.
    // live_log: the file that live audio writes its timing to at close (empty: none);
    // pulse_sink: the PulseAudio sink that PULSE_SINK names (empty: the server's choice).
    // jack: where JACK audio goes, when the output is jack.
    AudioOutput(std::string who, std::string auto_file_name, uint32_t rate,
                std::string live_log = {}, std::string pulse_sink = {}, JackPlace jack = {});
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Auto goes live unless the clock is virtual or no live audio opens; then to the auto WAV.
    // Jack opens its client now, so that rate() is the server's; it plays on the real clock
    // only.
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

    // Live (audio or jack), a sound file, or none.
    OutputMode mode() const { return mode_; }
    // The frames per second to render at: the server's with jack, else the one given.
    uint32_t rate() const { return rate_; }
    // Whether the output failed (said once on standard error).
    bool failed() const { return outputFailed_; }
    // The backend's lastError: reading it clears it, so that a failure is reported once.
    uint16_t takeError();

    // 16-bit frames into the sound file.
    void writeFile(const int16_t* interleaved, size_t frames);
    // Float frames for live audio; the last of them stands for host time at_ns (the monotonic
    // clock in ns): the feed holds each frame a constant time behind it.
    void playLive(const float* interleaved, size_t frames, int64_t at_ns);
    // The music has ended; what is rendered from now on is its release tail, rendered at once:
    // live audio plays it out as it comes (see LiveFeed::startDraining).
    void endOfMusic();
    // Audio that has nowhere to go: with the output none it is said once, as the others are.
    void discard();

  private:
    struct Live;

    bool openLive();
    bool openJack();
    // Whether live audio has stopped for good: the sound server went away, or the audio driver
    // took nothing for LiveStallNs while the ring was full. Said once; then the output is none
    // (the music goes on without sound) or, when it was chosen as audio, it has failed.
    bool liveLost(bool ring_full);
    void sayOutput(const std::string& where);
    // The sound file failed (errno says why; stream: it was a stream).
    void failOutput(bool stream);
    std::string shownPath() const;
    void noteFailure();

    std::string who_;
    std::string autoFileName_;
    uint32_t rate_;
    std::string liveLog_;
    std::string pulseSink_;
    JackPlace jackPlace_;
    uint32_t givenRate_;
    OutputMode mode_ = OutputMode::None;
    std::string filePath_;
    std::string autoReason_;
    std::string whatSounds_;
    bool fileLazy_ = false;
    bool liveLazy_ = false;     // live audio waits for start()
    bool liveAuto_ = false;     // and, failing, the output falls back to the auto WAV
    bool said_ = false;         // this open has said where its audio goes
    bool chosenNone_ = false;   // this open's output is none (not none after a failure)
    bool chosenAudio_ = false;  // this open's output is audio (not auto that went live)
    bool liveLost_ = false;     // live audio stopped for good, and said so
    bool opened_ = false;
    uint16_t error_ = 0;
    bool outputFailed_ = false;  // said on standard error
    SoundFormat format_ = SoundFormat::Wav;
    SoundFile file_;
    std::unique_ptr<Live> live_;
    std::unique_ptr<JackAudio> jack_;  // opened with the output; the live audio's once started
    std::string triedDrivers_;
    std::string pulseWhy_;  // why PulseAudio did not open, when there was a server to say so
};

}  // namespace skq::devices
