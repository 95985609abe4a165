/*
 * Records what a MIDI device is sent, as a text log written call by call and as a MIDI file built
 * in memory and written at close. Raw calls go to the log and whole messages to the list for the
 * MIDI file; either output is off when its path is empty. Opening checks that both can be written
 * but leaves existing contents alone. The first call or reset empties the log and allows the MIDI
 * file to be replaced, so a device that is opened and closed unused changes neither.
 */
#include "driver/capture_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "machine/pit.h"

namespace skq::driver {

namespace {

// Goes on after a short write or an interrupted one until all bytes are out. A write that returns
// 0 counts as a failure, or the loop could spin forever.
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

// Writes v in groups of 7 bits, highest first, with the top bit set on each byte but the last. The
// groups are collected lowest first and pushed in reverse: 500 gives 0x74, then 0x83, and goes out
// as 83 74. Zero still gives one byte.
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

// Whole seconds and the remainder are converted apart, so that a large count is not multiplied by
// 1000 and overflowed. The remainder is rounded to the nearest millisecond.
uint64_t countsToMs(uint64_t counts) {
    return counts / PitInputHz * 1000 + (counts % PitInputHz * 1000 + PitInputHz / 2) / PitInputHz;
}

}  // namespace

std::string captureLine(std::span<const uint8_t> bytes, uint64_t now_counts) {
    uint64_t seconds = now_counts / PitInputHz;
    uint64_t micros = (now_counts % PitInputHz * 1000000 + PitInputHz / 2) / PitInputHz;
    // A fraction that rounds up to a full second is carried, since it would otherwise print as
    // seven digits after the point.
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

// Gives a complete file with one track, whose header holds 500 ticks per quarter note (01 F4) to
// match the tempo event. With no messages the track has just the tempo and the end marker.
std::vector<uint8_t> buildMidiFile(const std::vector<CapturedMessage>& messages) {
    std::vector<uint8_t> track;
    // Tempo 500000 us per quarter note with 500 ticks per quarter note: one tick per ms.
    const uint8_t tempo[] = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    track.insert(track.end(), std::begin(tempo), std::end(tempo));
    uint64_t lastTick = 0;
    for (const auto& m : messages) {
        // Real-time bytes are left out, and so is anything that does not begin with a status byte.
        if (m.bytes.empty() || m.bytes[0] >= 0xF8 || m.bytes[0] < 0x80) continue;
        // A time earlier than the previous event's is raised to it, because the unsigned
        // difference below would wrap round.
        uint64_t tick = std::max(countsToMs(m.time_counts), lastTick);
        // 0x0FFFFFFF is the largest delta time a MIDI file can hold, in four bytes; a longer gap
        // is cut to it.
        putVarLen(track, static_cast<uint32_t>(std::min<uint64_t>(tick - lastTick, 0x0FFFFFFF)));
        lastTick = tick;
        uint8_t status = m.bytes[0];
        if (status < 0xF0) {
            track.insert(track.end(), m.bytes.begin(), m.bytes.end());
        } else {
            // F0 events carry the bytes after F0; anything else travels as an F7 escape.
            bool sysex = status == 0xF0;
            track.push_back(sysex ? 0xF0 : 0xF7);
            auto from = m.bytes.begin() + (sysex ? 1 : 0);
            // The length counts the bytes that follow it: F0 7E F7 becomes F0 02 7E F7, and a lone
            // F6 becomes F7 01 F6.
            putVarLen(track, static_cast<uint32_t>(m.bytes.end() - from));
            track.insert(track.end(), from, m.bytes.end());
        }
    }
    const uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
    track.insert(track.end(), std::begin(end), std::end(end));

    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xF4};
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    put32(file, static_cast<uint32_t>(track.size()));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

CaptureBackend::~CaptureBackend() {
    close();
}

bool CaptureBackend::open(std::string& error) {
    // Opening again first finishes the earlier session, including its MIDI file.
    close();
    if (!settings_.log_path.empty()) {
        // Opened now so that a log that cannot be written fails the open; emptied at first use.
        logFd_ = ::open(settings_.log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (logFd_ < 0) {
            error = "capture: cannot write " + settings_.log_path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!settings_.smf_path.empty()) {
        // Checked now so that a file that cannot be written fails the open, not the close.
        namespace fs = std::filesystem;
        fs::path smf(settings_.smf_path);
        fs::path dir = smf.has_parent_path() ? smf.parent_path() : fs::path(".");
        std::error_code ec;
        const bool exists = fs::exists(smf, ec);
        // The filesystem call reports through ec, so its code is copied to errno for the message
        // below. An existing file must itself be writable; a new one needs a folder that can be
        // written and searched.
        bool ok = ec       ? (errno = ec.value(), false)
                  : exists ? ::access(smf.c_str(), W_OK) == 0
                           : ::access(dir.c_str(), W_OK | X_OK) == 0;
        if (!ok) {
            error = "capture: cannot write " + settings_.smf_path + ": " + std::strerror(errno);
            // open_ is still false here, so close() would return early and leave the log's
            // descriptor open.
            if (logFd_ >= 0) ::close(logFd_), logFd_ = -1;
            return false;
        }
    }
    messages_.clear();
    called_ = false;
    open_ = true;
    return true;
}

void CaptureBackend::close() {
    if (!open_) return;
    open_ = false;
    if (logFd_ >= 0) ::close(logFd_), logFd_ = -1;
    // messages_ may be empty at this point: called_ decides whether the file is written, not the
    // number of messages.
    if (settings_.smf_path.empty() || !called_) return;
    std::vector<uint8_t> file = buildMidiFile(messages_);
    int fd = ::open(settings_.smf_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && writeAll(fd, file.data(), file.size());
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok)
        std::fprintf(stderr, "capture: cannot write %s: %s\n", settings_.smf_path.c_str(),
                     std::strerror(errno));
    messages_.clear();
}

// Runs its body once per open. The log is emptied here and the offset set back to 0, before the
// first line is written.
void CaptureBackend::markUsed() {
    if (called_) return;
    called_ = true;
    if (logFd_ >= 0 && (::ftruncate(logFd_, 0) != 0 || ::lseek(logFd_, 0, SEEK_SET) != 0))
        std::fprintf(stderr, "capture: cannot empty %s: %s\n", settings_.log_path.c_str(),
                     std::strerror(errno));
}

void CaptureBackend::rawCall(std::span<const uint8_t> bytes, uint64_t now_counts) {
    // Comes before the log check because called_ also governs the MIDI file, which may be the only
    // output.
    markUsed();
    if (logFd_ < 0) return;
    std::string line = captureLine(bytes, now_counts);
    writeAll(logFd_, line.data(), line.size());
}

// A reset counts as use but adds no event, so a session with nothing else still writes a MIDI file
// without messages.
void CaptureBackend::globalReset(uint64_t) {
    markUsed();
}

void CaptureBackend::message(std::span<const uint8_t> msg, uint64_t now_counts) {
    markUsed();
    if (settings_.smf_path.empty() || msg.empty() || msg[0] >= 0xF8) return;
    // The bytes are copied, as the list keeps them until the file is built at close.
    messages_.push_back({now_counts, {msg.begin(), msg.end()}});
}

}  // namespace skq::driver
