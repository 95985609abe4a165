// The raw MIDI port backend. Writes never block the machine: what the port does not take at
// once waits in order and goes at the next call or timer tick, and at close for a little while.
#include "devices/port/port_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "files/unique_fd.h"
#include "records/codes.h"
#include "records/midi.h"

namespace skq::devices {

using namespace skq::files;

namespace {

// Bytes allowed to wait for a port that does not take them; beyond this they are dropped.
constexpr size_t MaxPendingBytes = 1 << 20;
constexpr int CloseDrainMs = 2000;

constexpr uint16_t ErrorOutputFailed = 1;  // lastError: bytes could not be written

class PortBackend final : public MidiBackend {
  public:
    explicit PortBackend(const PortSettings& settings) : path_(settings.port) {}
    ~PortBackend() override { close(); }

    bool open(std::string& error) override {
        close();
        if (path_.empty()) {
            error = "port: no port named (port = PATH)";
            return false;
        }
        struct stat st {};
        if (stat(path_.c_str(), &st) != 0) return fail(error);
        if (S_ISCHR(st.st_mode)) {
            fd_.reset(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            readable_ = bool(fd_);
            if (!fd_)
                fd_.reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        } else if (S_ISFIFO(st.st_mode)) {
            // Bytes into a FIFO that no process reads would only fill the pipe and vanish at
            // close: a write-only open that does not wait fails with ENXIO then.
            UniqueFd probe(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!probe && errno == ENXIO) {
                error = "port " + path_ + ": no process reads this FIFO";
                return false;
            }
            if (!probe) return fail(error);
            // Holding the read end too: a reader that goes away does not end the process with
            // SIGPIPE. Nothing is read from it. The probe closes after this open, so the reader
            // never sees the FIFO without a writer.
            fd_.reset(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            fifo_ = true;
        } else if (S_ISREG(st.st_mode)) {
            // Emptied at the first byte, so that a look at the device keeps an earlier run's.
            fd_.reset(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
            emptyAtFirstByte_ = true;
        } else {
            error = "port " + path_ + ": not a device file or FIFO";
            return false;
        }
        if (!fd_) return fail(error);
        return true;
    }

    void close() override {
        if (!fd_) return;
        // Give the port a moment to take what is still waiting.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(CloseDrainMs);
        flush();
        while (!pending_.empty() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_.get(), POLLOUT, 0};
            ::poll(&p, 1, 20);
            flush();
        }
        fd_.reset();
        readable_ = fifo_ = emptyAtFirstByte_ = false;
        pending_.clear();
        running_ = 0;
        injected_ = false;
        said_ = false;
    }

    void rawCall(std::span<const uint8_t> bytes, uint64_t) override {
        if (!fd_ || bytes.empty()) return;
        sayPort();
        for (uint8_t b : bytes) {
            if (b < 0x80) {
                // After messages of our own, data bytes that lean on the caller's running status
                // need its status byte again. Real-time bytes before them change nothing.
                if (injected_ && running_ != 0) queue(running_);
                injected_ = false;
            } else if (b < 0xF8) {
                running_ = b < 0xF0 ? b : 0;
                injected_ = false;
            }
            queue(b);
        }
        flush();
    }

    void message(std::span<const uint8_t>, uint64_t) override {}

    void timerTick(uint64_t) override { flush(); }

    void globalReset(uint64_t) override {
        if (fd_) sayPort();
        for (uint8_t ch = 0; ch < MidiChannels; ++ch) {
            inject({uint8_t(midi::ControlChange | ch), midi::CcAllSoundOff, 0});
            inject({uint8_t(midi::ControlChange | ch), midi::CcResetControllers, 0});
            inject({uint8_t(midi::ProgramChange | ch), 0});    // program 0
            inject({uint8_t(midi::PitchBend | ch), 0, 0x40});  // pitch bend centred
        }
        flush();
    }

    void allNotesOff(uint64_t) override {
        for (uint8_t ch = 0; ch < MidiChannels; ++ch) {
            inject({uint8_t(midi::ControlChange | ch), midi::CcAllNotesOff, 0});
            inject({uint8_t(midi::ControlChange | ch), midi::CcAllSoundOff, 0});
        }
        flush();
    }

    // Reading the error clears it: a failure is reported once.
    uint16_t lastError() override { return std::exchange(error_, uint16_t(0)); }
    bool outputFailed() const override { return failureSaid_; }

    std::optional<int32_t> deviceCheck(uint16_t code, uint32_t) override {
        switch (code) {
            case DC_FIFOSIZES: {
                // Input size in the high word, output in the low word, in bytes.
                int out = 4096;
                if (fifo_ && fd_) out = std::max(fcntl(fd_.get(), F_GETPIPE_SZ), 0);
                int in = readable_ ? int(ReceiveChunkBytes) : 0;
                return (std::min(in, 0xFFFF) << 16) | std::min(out, 0xFFFF);
            }
            case DC_DMAIRQ:
            case DC_IOADDRESS:
                return 0;
            default:
                return std::nullopt;
        }
    }

    std::vector<uint8_t> receive() override {
        std::vector<uint8_t> bytes;
        if (!readable_) return bytes;
        uint8_t buf[ReceiveChunkBytes];
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n > 0) bytes.assign(buf, buf + n);
        // A device at its end (one that has gone, or /dev/null) would poll as ready for ever.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            readable_ = false;
        return bytes;
    }

    int inputFd() const override { return readable_ ? fd_.get() : -1; }

  private:
    // Names the port when the first bytes go to it.
    void sayPort() {
        if (said_) return;
        said_ = true;
        sayWhereSoundGoes("port: sending MIDI to " + path_);
    }

    // The first failure has been said on standard error; later ones are only counted.
    void failed() {
        failureSaid_ = true;
        error_ = ErrorOutputFailed;
    }

    bool fail(std::string& error) {
        error = "port " + path_ + ": " + std::strerror(errno);
        return false;
    }

    void queue(uint8_t b) {
        if (emptyAtFirstByte_) {
            emptyAtFirstByte_ = false;
            if (::ftruncate(fd_.get(), 0) != 0 && !failureSaid_) {
                std::fprintf(stderr, "port %s: cannot empty: %s\n", path_.c_str(),
                             std::strerror(errno));
                failed();
            }
        }
        if (pending_.size() >= MaxPendingBytes) {
            if (!failureSaid_)
                std::fprintf(stderr, "port %s: not taking bytes; output dropped\n", path_.c_str());
            failed();
            pending_.clear();
        }
        pending_.push_back(b);
    }

    void inject(std::initializer_list<uint8_t> msg) {
        for (uint8_t b : msg) queue(b);
        injected_ = true;
    }

    void flush() {
        size_t done = 0;
        while (done < pending_.size()) {
            ssize_t n = ::write(fd_.get(), pending_.data() + done, pending_.size() - done);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (!failureSaid_)
                std::fprintf(stderr, "port %s: %s; output dropped\n", path_.c_str(),
                             n < 0 ? std::strerror(errno) : "write failed");
            failed();
            done = pending_.size();
        }
        pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(done));
    }

    std::string path_;
    UniqueFd fd_;
    bool readable_ = false;
    bool fifo_ = false;
    bool emptyAtFirstByte_ = false;  // a regular file not yet written in this open
    std::vector<uint8_t> pending_;
    uint8_t running_ = 0;  // the caller's running status, as its bytes went out
    bool injected_ = false;
    bool said_ = false;  // this open has named the port
    uint16_t error_ = 0;
    bool failureSaid_ = false;
};

}  // namespace

std::unique_ptr<MidiBackend> makePortBackend(const PortSettings& settings, std::string& error) {
    (void)error;
    return std::make_unique<PortBackend>(settings);
}

std::unique_ptr<MidiBackend> PortSettings::make(const DeviceClock&, const PortSettings& settings,
                                                std::string& error) {
    return makePortBackend(settings, error);
}

}  // namespace skq::devices
