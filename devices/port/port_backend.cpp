// The raw MIDI port backend. Writes never block the machine. On the virtual clock the bytes of a
// call go out at once: what the port does not take waits in order and goes at the next call or
// timer tick, and at close for a little while. On the real clock a delivery thread of the
// device's own writes each call's bytes at the host time its machine time stands for, so the
// machine may hand them over ahead of it: it sleeps to that time (clock_nanosleep on the
// absolute time) and writes it with every later call due by then, waiting for a port that does
// not take them at once. A call already due when nothing waits before it is written at once by
// the machine's thread: waking the delivery thread for it, which at its priority takes the
// machine's core, would cost a switch there and back for each call of a machine that runs late.
#include "devices/port/port_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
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

// The delivery thread's real-time priority where the host grants one: low, as the audio
// thread's, below a sound server's. Other work on a busy host then does not hold a write back.
constexpr int DeliveryPriority = 10;

timespec monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec later(timespec t, int64_t ns) {
    constexpr int64_t Second = 1'000'000'000;
    const int64_t total = int64_t(t.tv_nsec) + ns;
    t.tv_sec += time_t(total / Second);
    t.tv_nsec = long(total % Second);
    if (t.tv_nsec < 0) {
        t.tv_nsec += Second;
        t.tv_sec -= 1;
    }
    return t;
}

// The delivery thread: the bytes of each call with the monotonic time to write them at, in the
// order they came (their times never go back). A write that fails ends the delivery; the failure
// waits for the machine thread to say it.
class Delivery {
  public:
    explicit Delivery(int fd) : fd_(fd) {
        // Signals are the machine thread's to take: this thread blocks them all.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ~Delivery() { finish(std::chrono::milliseconds(0)); }

    // False when the bytes waiting would pass MaxPendingBytes: these are dropped (as are all
    // after a failed write). Bytes due by now with nothing queued or being written before them
    // are written here; what the port does not take at once waits for the thread.
    bool send(std::vector<uint8_t> bytes, timespec at) {
        std::lock_guard lock(mutex_);
        if (failed_.load(std::memory_order_relaxed)) return true;
        if (waitingBytes_ == 0 && reached(at, monotonicNow())) {
            const size_t done = writeNow(bytes);
            if (done == bytes.size() || failed_.load(std::memory_order_relaxed)) return true;
            bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(done));
        }
        if (waitingBytes_ + bytes.size() > MaxPendingBytes) return false;
        waitingBytes_ += bytes.size();
        queue_.push_back({at, std::move(bytes)});
        wake_.notify_one();
        return true;
    }

    // The failure of a write, once: empty while there is none or once it has been taken.
    std::string takeFailure() {
        if (!failed_.load(std::memory_order_acquire)) return {};
        std::lock_guard lock(mutex_);
        return std::exchange(failure_, std::string());
    }

    // Writes what is still waiting, each at its time, for at most drain; then the thread ends.
    void finish(std::chrono::milliseconds drain) {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopAt_ = std::chrono::steady_clock::now() + drain;
            stopping_ = true;
            wake_.notify_one();
        }
        thread_.join();
    }

  private:
    struct Call {
        timespec at;
        std::vector<uint8_t> bytes;
    };

    bool pastStop() {
        std::lock_guard lock(mutex_);
        return stopping_ && std::chrono::steady_clock::now() >= stopAt_;
    }

    static bool reached(const timespec& at, const timespec& now) {
        return at.tv_sec < now.tv_sec || (at.tv_sec == now.tv_sec && at.tv_nsec <= now.tv_nsec);
    }

    void run() {
        pthread_setname_np(pthread_self(), "port delivery");
        // A sleep ends at its time, not up to the default 50 us slack later: the calls of one
        // tick come a few microseconds apart.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // Where the host refuses real-time scheduling the thread stays as it is.
        sched_param priority{};
        priority.sched_priority = DeliveryPriority;
        (void)sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &priority);
        std::vector<uint8_t> out;
        for (;;) {
            timespec at{};
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty() || (stopping_ && std::chrono::steady_clock::now() >= stopAt_))
                    return;
                at = queue_.front().at;
            }
            // Its time is at most the machine's lead away.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            // Every call due by now goes in one write: a sleep for each would put the bytes
            // that a tick sends a few microseconds apart tens of microseconds apart.
            out.clear();
            {
                std::lock_guard lock(mutex_);
                const timespec now = monotonicNow();
                // The first is due: it was slept for.
                while (!queue_.empty() && (out.empty() || reached(queue_.front().at, now))) {
                    const std::vector<uint8_t>& bytes = queue_.front().bytes;
                    out.insert(out.end(), bytes.begin(), bytes.end());
                    queue_.pop_front();
                }
            }
            if (!write(out)) return;
            std::lock_guard lock(mutex_);
            waitingBytes_ -= out.size();
        }
    }

    // Writes all of bytes, waiting for a port that does not take them at once; false once the
    // write failed (said later) or the drain at close ran out.
    bool write(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        for (;;) {
            std::string why;
            done = writeAvailable(bytes, done, why);
            if (!why.empty()) {
                fail(why);
                return false;
            }
            if (done == bytes.size()) return true;
            if (pastStop()) return false;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }

    // What of bytes the port takes without waiting; a failure is kept for the machine thread.
    // Called with the lock held.
    size_t writeNow(const std::vector<uint8_t>& bytes) {
        std::string why;
        const size_t done = writeAvailable(bytes, 0, why);
        if (!why.empty()) failLocked(why);
        return done;
    }

    // Writes bytes from done on as far as the port takes them without waiting; how far they
    // went, and why a write failed in why.
    size_t writeAvailable(const std::vector<uint8_t>& bytes, size_t done, std::string& why) {
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            why = n < 0 ? std::strerror(errno) : "write failed";
            break;
        }
        return done;
    }

    void fail(const std::string& why) {
        std::lock_guard lock(mutex_);
        failLocked(why);
    }

    void failLocked(const std::string& why) {
        failure_ = why;
        queue_.clear();
        failed_.store(true, std::memory_order_release);
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Call> queue_;
    size_t waitingBytes_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopAt_;
    std::atomic<bool> failed_{false};
    std::string failure_;
    std::thread thread_;
};

class PortBackend final : public MidiBackend {
  public:
    PortBackend(const PortSettings& settings, DeviceClock clock)
        : path_(settings.port), clock_(std::move(clock)) {}
    ~PortBackend() override { close(); }

    // Each call's bytes are delivered at the host time its machine time stands for.
    bool takesTimedMessages() const override { return true; }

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
        if (timed()) {
            try {
                delivery_ = std::make_unique<Delivery>(fd_.get());
            } catch (const std::system_error& e) {
                error = "port " + path_ + ": cannot start its delivery thread: " + e.what();
                fd_.reset();
                return false;
            }
        }
        return true;
    }

    void close() override {
        if (!fd_) return;
        if (delivery_) {
            delivery_->finish(std::chrono::milliseconds(CloseDrainMs));
            sayDeliveryFailure();
            delivery_.reset();
        }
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

    void rawCall(std::span<const uint8_t> bytes, uint64_t now_counts) override {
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
        send(now_counts);
    }

    void message(std::span<const uint8_t>, uint64_t) override {}

    void timerTick(uint64_t) override {
        if (delivery_) {
            sayDeliveryFailure();
        } else {
            flush();
        }
    }

    void globalReset(uint64_t now_counts) override {
        if (fd_) sayPort();
        for (uint8_t ch = 0; ch < MidiChannels; ++ch) {
            inject({uint8_t(midi::ControlChange | ch), midi::CcAllSoundOff, 0});
            inject({uint8_t(midi::ControlChange | ch), midi::CcResetControllers, 0});
            inject({uint8_t(midi::ProgramChange | ch), 0});    // program 0
            inject({uint8_t(midi::PitchBend | ch), 0, 0x40});  // pitch bend centred
        }
        send(now_counts);
    }

    void allNotesOff(uint64_t now_counts) override {
        for (uint8_t ch = 0; ch < MidiChannels; ++ch) {
            inject({uint8_t(midi::ControlChange | ch), midi::CcAllNotesOff, 0});
            inject({uint8_t(midi::ControlChange | ch), midi::CcAllSoundOff, 0});
        }
        send(now_counts);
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
    bool timed() const { return !clock_.virtual_clock && clock_.host_now && clock_.host_at; }

    // The bytes queued by this call go out: at once, or to the delivery thread with the time
    // to write them at (now, for a machine the host ran late).
    void send(uint64_t now_counts) {
        if (!delivery_) {
            flush();
            return;
        }
        sayDeliveryFailure();
        if (pending_.empty() || !delivery_) return;
        const uint64_t host = clock_.host_now();
        const uint64_t due = clock_.host_at(now_counts);
        const int64_t ahead_ns =
            due > host ? int64_t((due - host) * 1'000'000'000 / CountsPerSecond) : 0;
        if (!delivery_->send(std::move(pending_), later(monotonicNow(), ahead_ns))) {
            if (!failureSaid_)
                std::fprintf(stderr, "port %s: not taking bytes; output dropped\n", path_.c_str());
            failed();
        }
        pending_.clear();
        sayDeliveryFailure();  // a write made at once that failed
    }

    // A write of the delivery thread that failed, said once here, in the machine's thread.
    void sayDeliveryFailure() {
        if (!delivery_) return;
        const std::string why = delivery_->takeFailure();
        if (why.empty()) return;
        if (!failureSaid_)
            std::fprintf(stderr, "port %s: %s; output dropped\n", path_.c_str(), why.c_str());
        failed();
    }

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
    DeviceClock clock_;
    UniqueFd fd_;
    std::unique_ptr<Delivery> delivery_;  // the real clock's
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

std::unique_ptr<MidiBackend> makePortBackend(const PortSettings& settings, std::string& error,
                                             const DeviceClock& clock) {
    (void)error;
    return std::make_unique<PortBackend>(settings, clock);
}

std::unique_ptr<MidiBackend> PortSettings::make(const DeviceClock& clock,
                                                const PortSettings& settings, std::string& error) {
    return makePortBackend(settings, error, clock);
}

}  // namespace skq::devices
