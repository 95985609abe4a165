#include "devices/capture/capture_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace skq::devices {

using namespace skq::files;

namespace {

constexpr uint16_t ErrorOutputFailed = 1;  // lastError: a file could not be written

bool writeAll(int fd, const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

void putVarLen(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t buf[5];
    int n = 0;
    buf[n++] = v & 0x7F;
    while (v >>= 7) buf[n++] = uint8_t(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(buf[--n]);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto where = std::filesystem::absolute(path, ec);
    return ec ? path : where.lexically_normal().string();
}

uint64_t countsToMs(uint64_t counts) {
    return counts / CountsPerSecond * 1000 +
           (counts % CountsPerSecond * 1000 + CountsPerSecond / 2) / CountsPerSecond;
}

// Tempo 500000 us per quarter note with 500 ticks per quarter note: one tick per ms.
constexpr uint8_t TempoEvent[] = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
constexpr uint8_t EndOfTrack[] = {0x00, 0xFF, 0x2F, 0x00};
// Where the track's length stands in the file.
constexpr off_t TrackLengthAt = 18;
// The MIDI file's bytes gather in memory up to this much before they go to disk.
constexpr size_t SmfWriteChunk = 64 * 1024;
// A track's length is 32 bits.
constexpr uint64_t MaxTrackBytes = 0xFFFFFFFFull;

// The file up to and with the track's length; the track follows.
std::vector<uint8_t> fileHead(uint32_t track_bytes) {
    std::vector<uint8_t> head = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xF4};
    head.insert(head.end(), {'M', 'T', 'r', 'k'});
    put32(head, track_bytes);
    return head;
}

// One message as a track event after the one at last_tick. Real-time bytes are left out,
// system exclusive goes as an F0 event with its length, other system messages as F7 escapes.
void putEvent(std::vector<uint8_t>& track, uint64_t& last_tick, uint64_t time_counts,
              std::span<const uint8_t> msg) {
    if (msg.empty() || msg[0] >= 0xF8 || msg[0] < 0x80) return;
    uint64_t tick = std::max(countsToMs(time_counts), last_tick);
    putVarLen(track, static_cast<uint32_t>(std::min<uint64_t>(tick - last_tick, 0x0FFFFFFF)));
    last_tick = tick;
    uint8_t status = msg[0];
    if (status < 0xF0) {
        track.insert(track.end(), msg.begin(), msg.end());
    } else {
        // F0 events carry the bytes after F0; anything else travels as an F7 escape.
        bool sysex = status == 0xF0;
        track.push_back(sysex ? 0xF0 : 0xF7);
        auto from = msg.begin() + (sysex ? 1 : 0);
        putVarLen(track, static_cast<uint32_t>(msg.end() - from));
        track.insert(track.end(), from, msg.end());
    }
}

}  // namespace

std::string captureLine(std::span<const uint8_t> bytes, uint64_t now_counts) {
    uint64_t seconds = now_counts / CountsPerSecond;
    uint64_t micros =
        (now_counts % CountsPerSecond * 1000000 + CountsPerSecond / 2) / CountsPerSecond;
    if (micros == 1000000) ++seconds, micros = 0;
    char head[48];
    std::snprintf(head, sizeof head, "%llu.%06llu\t", static_cast<unsigned long long>(seconds),
                  static_cast<unsigned long long>(micros));
    std::string line = head;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) line += ' ';
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 15];
    }
    line += '\n';
    return line;
}

std::vector<uint8_t> buildMidiFile(const std::vector<CapturedMessage>& messages) {
    std::vector<uint8_t> track(std::begin(TempoEvent), std::end(TempoEvent));
    uint64_t lastTick = 0;
    for (const auto& m : messages) putEvent(track, lastTick, m.time_counts, m.bytes);
    track.insert(track.end(), std::begin(EndOfTrack), std::end(EndOfTrack));
    std::vector<uint8_t> file = fileHead(static_cast<uint32_t>(track.size()));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

CaptureBackend::~CaptureBackend() {
    close();
}

bool CaptureBackend::open(std::string& error) {
    close();
    if (!settings_.log_path.empty()) {
        // Opened now so that a log that cannot be written fails the open; emptied at first use.
        logFd_.reset(::open(settings_.log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!logFd_) {
            error = "capture: cannot write " + settings_.log_path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!settings_.smf_path.empty()) {
        // Checked now so that a file that cannot be written fails the open, not the first use
        // or the close: the new file is made in the folder of the file it replaces (where a
        // link leads) and put in that file's place. No device or FIFO is replaced.
        std::string why;
        auto smf = replacementTarget(settings_.smf_path, why);
        if (smf) {
            const std::filesystem::path dir = smf->has_parent_path() ? smf->parent_path() : ".";
            if (::access(dir.c_str(), W_OK | X_OK) != 0 ||
                (::access(smf->c_str(), F_OK) == 0 && ::access(smf->c_str(), W_OK) != 0)) {
                why = "cannot write " + settings_.smf_path + ": " + std::strerror(errno);
                smf.reset();
            }
        }
        if (!smf) {
            error = "capture: " + why;
            logFd_.reset();
            return false;
        }
    }
    called_ = false;
    smfStarted_ = false;
    open_ = true;
    if (hostClock()) openedAt_ = clock_.host_now();
    return true;
}

void CaptureBackend::close() {
    if (!open_) return;
    open_ = false;
    logFd_.reset();
    if (!smf_.active()) return;
    pending_.insert(pending_.end(), std::begin(EndOfTrack), std::end(EndOfTrack));
    trackBytes_ += sizeof EndOfTrack;
    flushTrack();
    if (!smf_.active()) return;
    std::vector<uint8_t> length;
    put32(length, static_cast<uint32_t>(trackBytes_));
    std::string error;
    if (!smf_.writeAt(length.data(), length.size(), TrackLengthAt))
        failMidiFile(std::strerror(errno));
    else if (!smf_.commit(error))
        failOutput("capture: " + error);
}

uint16_t CaptureBackend::lastError() {
    return std::exchange(error_, uint16_t(0));
}

void CaptureBackend::failOutput(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    error_ = ErrorOutputFailed;
    failed_ = true;
}

void CaptureBackend::markUsed() {
    if (called_) return;
    called_ = true;
    sayRecording();
    // A log that is no plain file (a device, a pipe) has nothing to empty.
    struct stat st {};
    if (logFd_ && ::fstat(logFd_.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        (::ftruncate(logFd_.get(), 0) != 0 || ::lseek(logFd_.get(), 0, SEEK_SET) != 0)) {
        failOutput("capture: cannot empty " + settings_.log_path + ": " + std::strerror(errno));
        logFd_.reset();
    }
}

void CaptureBackend::startMidiFile() {
    if (smfStarted_ || settings_.smf_path.empty()) return;
    smfStarted_ = true;
    std::string error;
    if (!smf_.begin(settings_.smf_path, 0644, error)) {
        failOutput("capture: " + error);
        return;
    }
    // The track's length is put in at close.
    pending_ = fileHead(0);
    pending_.insert(pending_.end(), std::begin(TempoEvent), std::end(TempoEvent));
    trackBytes_ = sizeof TempoEvent;
    lastTick_ = 0;
}

void CaptureBackend::flushTrack() {
    if (!smf_.active()) return;
    if (!smf_.write(pending_.data(), pending_.size())) failMidiFile(std::strerror(errno));
    pending_.clear();
}

void CaptureBackend::failMidiFile(const std::string& why) {
    failOutput("capture: cannot write " + settings_.smf_path + ": " + why);
    smf_.abandon();
    pending_.clear();
}

void CaptureBackend::sayRecording() {
    std::string files;
    if (!settings_.smf_path.empty()) files = "the MIDI file " + absolutePath(settings_.smf_path);
    if (!settings_.log_path.empty())
        files += (files.empty() ? "the log " : " and the log ") + absolutePath(settings_.log_path);
    if (!files.empty()) sayWhereSoundGoes("capture: recording what it receives into " + files);
}

void CaptureBackend::rawCall(std::span<const uint8_t> bytes, uint64_t now_counts) {
    markUsed();
    if (!logFd_) return;
    std::string line = captureLine(bytes, stamp(now_counts));
    if (!writeAll(logFd_.get(), line.data(), line.size())) {
        failOutput("capture: cannot write " + settings_.log_path + ": " + std::strerror(errno) +
                   "; the rest of the log is lost");
        logFd_.reset();
    }
}

void CaptureBackend::globalReset(uint64_t) {
    markUsed();
}

void CaptureBackend::message(std::span<const uint8_t> msg, uint64_t now_counts) {
    markUsed();
    // Real-time bytes are not recorded: they alone make no file.
    if (msg.empty() || msg[0] >= 0xF8 || msg[0] < 0x80) return;
    startMidiFile();
    if (!smf_.active()) return;
    size_t before = pending_.size();
    putEvent(pending_, lastTick_, stamp(now_counts), msg);
    if (trackBytes_ + (pending_.size() - before) + sizeof EndOfTrack > MaxTrackBytes) {
        failMidiFile("more than a MIDI track can hold");
        return;
    }
    trackBytes_ += pending_.size() - before;
    if (pending_.size() >= SmfWriteChunk) flushTrack();
}

std::unique_ptr<MidiBackend> CaptureSettings::make(const DeviceClock& clock,
                                                   const CaptureSettings& settings, std::string&) {
    return std::make_unique<CaptureBackend>(settings, clock);
}

}  // namespace skq::devices
