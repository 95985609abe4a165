// The MIDI service: stream reassembly, active sensing and the device's MIDI input.
#include "driver/midi_service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "records/midi.h"
#include "text/shown_text.h"

namespace skq::driver {

using namespace skq::devices;
using namespace skq::files;

namespace {

// A system exclusive longer than this is dropped whole: the stream is untrusted and a missing
// F7 must not make the buffer grow without end.
constexpr size_t MaxSysexBytes = 64 * 1024;

using midi::ActiveSensing;
using midi::CcAllNotesOff;
using midi::CcAllSoundOff;
using midi::CcResetControllers;
using midi::CcSostenuto;
using midi::CcSustain;
using midi::messageLength;
using midi::SysexEnd;
using midi::SysexStart;
using midi::SystemReset;

constexpr uint8_t NoteOffVelocity = 0x40;

// Read what is there from a non-blocking fd; false when the source has ended (end of a regular
// file) or failed, so the caller can stop watching it.
bool readAvailable(int fd, std::vector<uint8_t>& out, size_t most) {
    uint8_t buf[ReceiveChunkBytes];
    if (most == 0) return true;
    ssize_t n = ::read(fd, buf, std::min(most, sizeof buf));
    if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n == 0) {
        // A FIFO without a writer may get one again; a file or device has come to its end.
        struct stat st {};
        return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    }
    return false;
}

}  // namespace

void MidiStreamParser::feed(std::span<const uint8_t> bytes, const Emit& emit) {
    for (uint8_t b : bytes) {
        if (b >= 0xF8) {
            // Real-time: alone and at once, whatever is being collected stays as it is.
            if (b != 0xF9 && b != 0xFD) emit(std::span<const uint8_t>(&b, 1));
            continue;
        }
        if (b & 0x80) {
            // Any other status byte ends an unterminated system exclusive, which is handed on
            // as if its F7 had come; a message still short of its data is dropped.
            if (sysex_) {
                sysex_ = false;
                if (msg_.size() <= MaxSysexBytes) {
                    msg_.push_back(SysexEnd);
                    emit(msg_);
                }
                msg_.clear();
                if (b == SysexEnd) continue;
            }
            msg_.clear();
            expected_ = 0;
            if (b == SysexStart) {
                running_ = 0;
                sysex_ = true;
                msg_.push_back(b);
                continue;
            }
            if (b < 0xF0)
                running_ = b;  // channel messages set running status,
            else
                running_ = 0;  // system common (and undefined F4, F5, a lone F7) clear it
            size_t len = messageLength(b);
            if (len == 0) continue;
            if (len == 1) {
                emit(std::span<const uint8_t>(&b, 1));
                continue;
            }
            msg_.push_back(b);
            expected_ = len;
            continue;
        }
        // A data byte.
        if (sysex_) {
            if (msg_.size() <= MaxSysexBytes) msg_.push_back(b);
            continue;
        }
        if (expected_ == 0) {
            if (running_ == 0) continue;  // stray data
            msg_.assign(1, running_);
            expected_ = messageLength(running_);
        }
        msg_.push_back(b);
        if (msg_.size() == expected_) {
            emit(msg_);
            msg_.clear();
            expected_ = 0;
        }
    }
}

void MidiStreamParser::reset() {
    running_ = 0;
    msg_.clear();
    expected_ = 0;
    sysex_ = false;
}

MidiService::MidiService(std::unique_ptr<MidiBackend> backend, std::string input)
    : backend_(std::move(backend)), inputPath_(std::move(input)) {}

MidiService::~MidiService() {
    close();
}

bool MidiService::open(std::string& error) {
    parser_.reset();
    forgetSounding();
    sensing_ = false;
    nextInputCheck_ = 0;
    received_ = false;
    inputIsFile_ = false;
    backlog_.clear();
    droppedBytes_ = 0;
    if (!inputPath_.empty()) {
        inputFd_.reset(::open(inputPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!inputFd_) {
            error = "input " + inputPath_ + ": " + std::strerror(errno);
            return false;
        }
        // A FIFO whose writers have all gone reads as ended and polls as ready for ever; holding
        // a write end of our own keeps it quiet until the next writer comes.
        struct stat st {};
        if (fstat(inputFd_.get(), &st) == 0 && S_ISFIFO(st.st_mode))
            fifoHold_.reset(::open(inputPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        inputIsFile_ = S_ISREG(st.st_mode);
    }
    if (!backend_->open(error)) {
        closeInput();
        return false;
    }
    opened_ = true;
    // Both the input and the backend's own input announce themselves through one fd.
    int theirs = backend_->inputFd();
    if (inputFd_ && theirs >= 0) {
        pollFd_.reset(epoll_create1(EPOLL_CLOEXEC));
        for (int fd : {inputFd_.get(), theirs}) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (pollFd_ && epoll_ctl(pollFd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
                pollFd_.reset();  // a regular file cannot be watched, and is always readable
        }
    }
    return true;
}

void MidiService::closeInput() {
    pollFd_.reset();
    inputFd_.reset();
    fifoHold_.reset();
}

void MidiService::close() {
    closeInput();
    if (droppedBytes_ != 0) {
        const std::string who =
            inputPath_.empty() ? "MIDI input" : "input " + shownText(inputPath_, std::string::npos);
        std::fprintf(stderr, "%s: %llu received bytes dropped, more than the program takes\n",
                     who.c_str(), static_cast<unsigned long long>(droppedBytes_));
        droppedBytes_ = 0;
    }
    backlog_.clear();
    if (opened_) backend_->close();
    opened_ = false;
    sensing_ = false;
}

void MidiService::silence(uint64_t now_counts) {
    if (!opened_) return;
    for (uint8_t ch = 0; ch < MidiChannels; ++ch) {
        for (uint8_t key = 0; key < 128; ++key) {
            if (!keysDown_[ch][key]) continue;
            const uint8_t off[] = {uint8_t(0x80 | ch), key, NoteOffVelocity};
            midiMessage(off, now_counts);
        }
        for (uint8_t cc : {CcSustain, CcSostenuto}) {
            if (!pedalsDown_[ch][cc == CcSustain ? 0 : 1]) continue;
            const uint8_t up[] = {uint8_t(0xB0 | ch), cc, 0};
            midiMessage(up, now_counts);
        }
    }
}

void MidiService::forgetSounding() {
    for (auto& keys : keysDown_) keys.reset();
    for (auto& pedals : pedalsDown_) pedals.reset();
}

void MidiService::track(std::span<const uint8_t> m) {
    if (m.size() == 1 && m[0] == SystemReset) forgetSounding();
    if (m.size() < 3 || m[0] >= 0xF0) return;
    const uint8_t ch = m[0] & 0x0F, d1 = m[1], d2 = m[2];
    switch (m[0] & 0xF0) {
        case 0x90:
            keysDown_[ch][d1] = d2 != 0;
            break;
        case 0x80:
            keysDown_[ch][d1] = false;
            break;
        case 0xB0:
            if (d1 == CcSustain || d1 == CcSostenuto)
                pedalsDown_[ch][d1 == CcSustain ? 0 : 1] = d2 >= 64;
            else if (d1 == CcResetControllers)
                pedalsDown_[ch].reset();
            else if (d1 == CcAllSoundOff || d1 >= CcAllNotesOff)
                keysDown_[ch].reset();
            break;
    }
}

void MidiService::midiMessage(std::span<const uint8_t> bytes, uint64_t now_counts) {
    if (bytes.empty()) return;
    // The silence that active sensing measures is counted from the last byte of any kind.
    poll(now_counts);
    lastByte_ = now_counts;
    backend_->rawCall(bytes, now_counts);
    parser_.feed(bytes, [&](std::span<const uint8_t> m) {
        if (m.size() == 1 && m[0] == ActiveSensing) sensing_ = true;
        track(m);
        backend_->message(m, now_counts);
    });
}

void MidiService::globalReset(uint64_t now_counts) {
    forgetSounding();  // all sound off and controllers reset on every channel
    backend_->globalReset(now_counts);
}

void MidiService::timerTick(uint64_t now_counts) {
    poll(now_counts);
    backend_->timerTick(now_counts);
}

uint16_t MidiService::lastError() {
    return backend_->lastError();
}

std::optional<int32_t> MidiService::deviceCheck(uint16_t code, uint32_t value) {
    return backend_->deviceCheck(code, value);
}

void MidiService::poll(uint64_t now_counts) {
    if (received_) {
        received_ = false;
        nextInputCheck_ = now_counts + InputCheckCounts;
    }
    // Once the timeout has struck, sensing stays off until the next FEh arrives.
    if (sensing_ && now_counts > lastByte_ + ActiveSensingTimeoutCounts) {
        sensing_ = false;
        for (auto& keys : keysDown_) keys.reset();
        backend_->allNotesOff(now_counts);
    }
}

std::optional<uint64_t> MidiService::nextEventCounts() const {
    std::optional<uint64_t> next;
    if (sensing_) next = lastByte_ + ActiveSensingTimeoutCounts + 1;
    // Input is read at poll time: the readiness of its fd only wakes the idle machine.
    if (opened_ && (inputFd_ || backend_->inputFd() >= 0 || !backlog_.empty()))
        next = next ? std::min(*next, nextInputCheck_) : nextInputCheck_;
    return next;
}

std::vector<uint8_t> MidiService::receive() {
    received_ = true;
    // A file waits to be read; a stream is read on, so that what is taken stays current.
    const size_t room = InputBacklogBytes - std::min(backlog_.size(), InputBacklogBytes);
    std::vector<uint8_t> fresh;
    if (inputFd_ &&
        !readAvailable(inputFd_.get(), fresh, inputIsFile_ ? room : ReceiveChunkBytes)) {
        pollFd_.reset();
        inputFd_.reset();
    }
    std::vector<uint8_t> theirs = backend_->receive();
    if (pollFd_ && backend_->inputFd() < 0) pollFd_.reset();  // the backend's input has ended
    fresh.insert(fresh.end(), theirs.begin(), theirs.end());
    const size_t kept = std::min(fresh.size(), room);
    droppedBytes_ += fresh.size() - kept;
    backlog_.insert(backlog_.end(), fresh.begin(), fresh.begin() + ptrdiff_t(kept));

    const size_t taken = std::min(backlog_.size(), InputBytesPerCheck);
    std::vector<uint8_t> bytes(backlog_.begin(), backlog_.begin() + ptrdiff_t(taken));
    backlog_.erase(backlog_.begin(), backlog_.begin() + ptrdiff_t(taken));
    return bytes;
}

int MidiService::inputFd() const {
    if (pollFd_) return pollFd_.get();
    if (inputFd_) return inputFd_.get();
    return backend_->inputFd();
}

}  // namespace skq::driver
