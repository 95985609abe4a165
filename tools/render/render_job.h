// One song's render: tuneplay in a child process on the virtual clock, writing the song's sound
// file (or the stream on standard output) through a device of its own, in a private folder.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devices/audio/sound_format.h"

namespace skq::render {

// A private folder for the renders of one run, removed with everything in it at the end.
class WorkFolder {
  public:
    // Nothing, and one line in error, when no folder can be made.
    // temp_dir: the folder it is made in (TMPDIR's).
    static std::optional<WorkFolder> make(const std::filesystem::path& temp_dir,
                                          std::string& error);
    WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    WorkFolder& operator=(WorkFolder&&) = delete;
    WorkFolder(const WorkFolder&) = delete;
    ~WorkFolder();
    const std::string& path() const { return path_; }

  private:
    explicit WorkFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Where the renders of the skq-render process pid write output until it is whole: beside it,
// ".NAME.wav.PID.part" (NAME shortened as besideName says when the whole would be too long).
std::string partPath(const std::string& output, pid_t pid);

// Removes the parts of output that no run is writing: the parts that carry another number than
// this process's. Only for a caller that holds output's claim, as then no other run holds it.
void removeOthersParts(const std::string& output);

// Removes the parts of these outputs that runs which no longer hold them left behind (ended by
// SIGKILL or a crash, on this host or another): the lock of each output decides, not whether a
// process of the number in the part's name exists here. The parts of outputs held stay.
void removeStaleParts(const std::vector<std::string>& outputs);

struct RenderJob {
    std::string song;    // as the user named it
    std::string output;  // the sound file at its final name; "-": standard output
    devices::SoundFormat format = devices::SoundFormat::Wav;
    uint32_t rate_hz = 44100;  // the device's, for the empty file of a song that plays nothing
    std::string target;        // the file the output replaces: output, or where its links lead
    std::string temp;    // where tuneplay writes it, beside the target; "-" for standard output
    std::string folder;  // the render's own folder: device file, state, locks, output logs
    double length_s = 0;
    pid_t pid = -1;
};

// Sets out the job's folder (device file holding device_text, state and lock folders) and
// starts tuneplay on the song, with the environment of entries (NAME=VALUE, their paths
// absolute) but for what the render sets itself. False, and one line in error, when it cannot
// start.
[[nodiscard]] bool startRender(const std::string& tuneplay, const std::string& device_text,
                               const std::vector<std::string>& entries, RenderJob& job,
                               std::string& error);

// Whether the render ended well having played nothing, in a format that has no file of no audio
// (FLAC: its length 0 means "not known"): then there is no file to write.
bool playedNothingForNoFile(const RenderJob& job, int status);

// After the child ended with wait status: moves the sound file to its target when the render
// succeeded and libsndfile reads it whole. Nothing on success, else the reason it failed.
std::optional<std::string> finishRender(const RenderJob& job, int status);

// Stops a running render and removes its temporary file.
void abandonRender(RenderJob& job);

}  // namespace skq::render
