// How late a sleeping thread wakes on this host: the floor under every real-time figure.
//   wake_latency SECONDS PERIOD_US
// Sleeps to absolute times PERIOD_US apart (clock_nanosleep, timer slack 1 ns, memory locked) for
// SECONDS and prints how late each wake-up came: p50, p99, p99.9, max, and how many came more than
// 1 ms and 2 ms late. Run it at a real-time priority on a core of its own (chrt, taskset), on an
// idle core and on one that a busy loop at the lowest priority keeps awake: on a virtual machine
// whose idle cores halt, the difference is the time the host takes to run a halted core again.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int64_t nanoseconds(const timespec& t) {
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wake_latency SECONDS PERIOD_US\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int64_t period_ns = std::atoll(argv[2]) * 1000;
    if (seconds <= 0 || seconds > 3600 || period_ns < 10'000) {
        std::fprintf(stderr, "wake_latency: SECONDS 0 to 3600, PERIOD_US at least 10\n");
        return 2;
    }
    const size_t wakes = size_t(seconds * 1e9 / double(period_ns));
    std::vector<int64_t> late_us(wakes, 0);
    (void)mlockall(MCL_CURRENT | MCL_FUTURE);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t next = nanoseconds(now) + period_ns;
    for (int64_t& late : late_us) {
        const timespec at{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        late = (nanoseconds(now) - next) / 1000;
        next += period_ns;
    }
    const auto over = [&](int64_t us) {
        return std::count_if(late_us.begin(), late_us.end(), [&](int64_t v) { return v > us; });
    };
    const long over1 = long(over(1000)), over2 = long(over(2000));
    std::sort(late_us.begin(), late_us.end());
    const auto q = [&](double f) { return long(late_us[size_t(f * double(wakes - 1))]); };
    std::printf(
        "%zu wake-ups: late p50 %ld us, p99 %ld us, p99.9 %ld us, max %ld us; "
        "over 1 ms %ld, over 2 ms %ld\n",
        wakes, q(0.5), q(0.99), q(0.999), q(1.0), over1, over2);
    return 0;
}
