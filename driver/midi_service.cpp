// The MIDI service: stream reassembly, active sensing and the device's MIDI input.
#include "driver/midi_service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace skq::driver {

namespace {

// A system exclusive longer than this is dropped whole: the stream is untrusted and a missing
// F7 must not make the buffer grow without end.
constexpr size_t MaxSysexBytes = 64 * 1024;

constexpr uint8_t SysexStart = 0xF0;
constexpr uint8_t SysexEnd = 0xF7;
constexpr uint8_t ActiveSensing = 0xFE;

// Length of a message, status byte included, for a status byte that starts one (0: undefined).
size_t messageLength(uint8_t status) {
    if (status < 0xF0) {
        uint8_t kind = status & 0xF0;
        return (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
    }
    switch (status) {
        case 0xF1:
            return 2;  // MTC quarter frame
        case 0xF2:
            return 3;  // song position pointer
        case 0xF3:
            return 2;  // song select
        case 0xF6:
            return 1;  // tune request
        default:
            return 0;  // F4, F5 undefined
    }
}

// Read what is there from a non-blocking fd; false when the source has ended (end of a regular
// file) or failed, so the caller can stop watching it.
bool readAvailable(int fd, std::vector<uint8_t>& out, bool& more) {
    uint8_t buf[ReceiveChunkBytes];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        if (size_t(n) == sizeof buf) more = true;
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
    sensing_ = false;
    nextInputCheck_ = 0;
    received_ = moreInput_ = false;
    if (!inputPath_.empty()) {
        inputFd_ = ::open(inputPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (inputFd_ < 0) {
            error = "input " + inputPath_ + ": " + std::strerror(errno);
            return false;
        }
        // A FIFO whose writers have all gone reads as ended and polls as ready for ever; holding
        // a write end of our own keeps it quiet until the next writer comes.
        struct stat st {};
        if (fstat(inputFd_, &st) == 0 && S_ISFIFO(st.st_mode))
            fifoHold_ = ::open(inputPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (!backend_->open(error)) {
        closeInput();
        return false;
    }
    opened_ = true;
    // Both the input and the backend's own input announce themselves through one fd.
    int theirs = backend_->inputFd();
    if (inputFd_ >= 0 && theirs >= 0) {
        pollFd_ = epoll_create1(EPOLL_CLOEXEC);
        for (int fd : {inputFd_, theirs}) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (pollFd_ >= 0 && epoll_ctl(pollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                // A regular file cannot be watched, and is always readable anyway.
                ::close(pollFd_);
                pollFd_ = -1;
            }
        }
    }
    return true;
}

void MidiService::closeInput() {
    for (int* fd : {&pollFd_, &inputFd_, &fifoHold_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void MidiService::close() {
    closeInput();
    if (opened_) backend_->close();
    opened_ = false;
    sensing_ = false;
}

void MidiService::midiMessage(std::span<const uint8_t> bytes, uint64_t now_counts) {
    if (bytes.empty()) return;
    // The silence that active sensing measures is counted from the last byte of any kind.
    poll(now_counts);
    lastByte_ = now_counts;
    backend_->rawCall(bytes, now_counts);
    parser_.feed(bytes, [&](std::span<const uint8_t> m) {
        if (m.size() == 1 && m[0] == ActiveSensing) sensing_ = true;
        backend_->message(m, now_counts);
    });
}

void MidiService::globalReset(uint64_t now_counts) {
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
        nextInputCheck_ = moreInput_ ? now_counts : now_counts + InputCheckCounts;
        moreInput_ = false;
    }
    // Once the timeout has struck, sensing stays off until the next FEh arrives.
    if (sensing_ && now_counts > lastByte_ + ActiveSensingTimeoutCounts) {
        sensing_ = false;
        backend_->allNotesOff(now_counts);
    }
}

std::optional<uint64_t> MidiService::nextEventCounts() const {
    std::optional<uint64_t> next;
    if (sensing_) next = lastByte_ + ActiveSensingTimeoutCounts + 1;
    // Input is read at poll time: the readiness of its fd only wakes the idle machine.
    if (opened_ && (inputFd_ >= 0 || backend_->inputFd() >= 0))
        next = next ? std::min(*next, nextInputCheck_) : nextInputCheck_;
    return next;
}

std::vector<uint8_t> MidiService::receive() {
    std::vector<uint8_t> bytes;
    received_ = true;
    if (inputFd_ >= 0 && !readAvailable(inputFd_, bytes, moreInput_)) {
        if (pollFd_ >= 0) ::close(pollFd_);
        pollFd_ = -1;
        ::close(inputFd_);
        inputFd_ = -1;
    }
    std::vector<uint8_t> theirs = backend_->receive();
    if (theirs.size() >= ReceiveChunkBytes) moreInput_ = true;
    if (pollFd_ >= 0 && backend_->inputFd() < 0) {
        ::close(pollFd_);  // the backend's input has ended
        pollFd_ = -1;
    }
    bytes.insert(bytes.end(), theirs.begin(), theirs.end());
    return bytes;
}

int MidiService::inputFd() const {
    if (pollFd_ >= 0) return pollFd_;
    if (inputFd_ >= 0) return inputFd_;
    return backend_->inputFd();
}

}  // namespace skq::driver
