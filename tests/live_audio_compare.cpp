// Compares a live recording with a render of the same music: the loudness envelopes (RMS over
// windows of 50 ms, all channels), from the render's first sound on and lined up second by
// second at the lag measured there (below), must correlate at least MIN over SECONDS; and the
// recording must hold no gap of digital silence where the render sounds, which is what an
// output that ran dry leaves behind.
//   live_audio_compare RENDER LIVE SECONDS MIN [OPTION...]
// RENDER and LIVE are 16-bit PCM WAV files, or raw 16-bit little-endian stereo at 44100 Hz (what
// parec records by default) when they do not start with a RIFF header.
//
// The lag of the recording behind the render is measured each second of music: the offset at
// which the envelopes of 1 ms of that second match best (to a fraction of a millisecond). Its
// change from the first seconds to the last is the drift. With the host times of both ends it is
// also the lag of the sound behind the machine:
//   --times FILE    the recorder's times (live_audio_record): when each frame left the sink
//   --pushes FILE   the live output's log (SKQ_LIVE_LOG): when each frame was handed over
// and then the lag of every handed-over frame (a message's sound starts there) is its time in
// the sink minus its time of hand-over.
//   --max-drift MS  fail when the lag at the end differs from that at the start by more
//   --max-lag MS    fail when any frame's lag is larger (needs --times and --pushes)
//   --table FILE    one line per second: music time, drift, lag median and maximum, match
// Prints the figures; exit 0 when all hold, 1 when not, 2 when a file cannot be used.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t RawRate = 44100;
constexpr uint16_t RawChannels = 2;
constexpr double WindowSeconds = 0.050;
// The first sound: the first sample above this (about -54 dBFS); the synth's silence stays below.
constexpr int FirstSoundLevel = 64;
// A gap: at least this many frames in a row of exact zeros on every channel (about 1.5 ms).
constexpr size_t GapFrames = 64;
// Where the render "sounds": its window RMS is above this share of its mean window RMS.
constexpr double SoundingShare = 0.05;

struct Audio {
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t frames() const { return samples.size() / channels; }
};

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void takeSamples(Audio& a, const unsigned char* p, size_t bytes) {
    const size_t frameBytes = size_t(a.channels) * 2;
    const size_t n = bytes / frameBytes * a.channels;
    a.samples.resize(n);
    for (size_t i = 0; i < n; ++i) a.samples[i] = int16_t(le16(p + 2 * i));
}

std::optional<Audio> readAudio(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", path);
        return std::nullopt;
    }
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
    Audio a;
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0) {
        a.rate = RawRate;
        a.channels = RawChannels;
        takeSamples(a, file.data(), file.size());
        return a;
    }
    if (std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "%s: a RIFF file but not a WAV file\n", path);
        return std::nullopt;
    }
    uint16_t bits = 0;
    const unsigned char* data = nullptr;
    size_t dataBytes = 0;
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const uint32_t size = le32(&file[pos + 4]);
        const size_t body = pos + 8;
        const size_t have = std::min<size_t>(size, file.size() - body);
        if (std::memcmp(&file[pos], "fmt ", 4) == 0 && have >= 16) {
            a.channels = le16(&file[body + 2]);
            a.rate = le32(&file[body + 4]);
            bits = le16(&file[body + 14]);
        } else if (std::memcmp(&file[pos], "data", 4) == 0) {
            data = &file[body];
            dataBytes = have;  // a header not yet rewritten may understate or overstate it
        }
        if (size > file.size() - body) break;
        pos = body + size + (size & 1);
    }
    if (!data || bits != 16 || a.channels == 0 || a.rate == 0) {
        std::fprintf(stderr, "%s: not a 16-bit PCM WAV file\n", path);
        return std::nullopt;
    }
    takeSamples(a, data, dataBytes);
    return a;
}

std::optional<size_t> firstSound(const Audio& a) {
    for (size_t i = 0; i < a.samples.size(); ++i)
        if (std::abs(int(a.samples[i])) > FirstSoundLevel) return i / a.channels;
    return std::nullopt;
}

// RMS of each of count windows from frame start on.
// RMS of each of count windows, window w from frame start + w * window + shift(w) on (as far
// as the audio goes; 0 beyond).
template <class Shift>
std::vector<double> envelope(const Audio& a, size_t start, size_t window, size_t count,
                             Shift shift) {
    std::vector<double> env(count);
    for (size_t w = 0; w < count; ++w) {
        const long at = long(start + w * window) + shift(w);
        if (at < 0 || size_t(at) + window > a.frames()) continue;
        double sum = 0;
        const int16_t* p = &a.samples[size_t(at) * a.channels];
        for (size_t i = 0; i < window * a.channels; ++i) sum += double(p[i]) * p[i];
        env[w] = std::sqrt(sum / double(window * a.channels));
    }
    return env;
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = double(x.size());
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
    mx /= n, my /= n;
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0;
}

// Runs of digital silence in the recording inside windows where the render sounds.
size_t gaps(const Audio& live, size_t start, size_t window, const std::vector<double>& render) {
    double mean = 0;
    for (double v : render) mean += v;
    mean /= double(render.size());
    size_t found = 0, run = 0;
    for (size_t f = 0; f < render.size() * window; ++f) {
        const int16_t* p = &live.samples[(start + f) * live.channels];
        const bool zero = std::all_of(p, p + live.channels, [](int16_t v) { return v == 0; });
        run = zero ? run + 1 : 0;
        if (run == GapFrames && render[f / window] > SoundingShare * mean) ++found;
    }
    return found;
}

// ---- Lag ----

// Envelope blocks of about 1 ms: the mean magnitude of all channels over each block of frames
// from start on.
constexpr size_t BlockFrames = 44;
// A second of music is one lag measurement; one whose render varies less than this (in mean
// magnitude) is too quiet to place and takes the lag before it.
constexpr size_t SegmentBlocks = 1002;
constexpr double QuietSegment = 20.0;
// How far the lag may move from one second to the next, in blocks, and at the first second.
constexpr int StepSearch = 60;
constexpr int FirstSearch = 150;

std::vector<double> blocks(const Audio& a, size_t start) {
    const size_t n = a.frames() > start ? (a.frames() - start) / BlockFrames : 0;
    std::vector<double> env(n);
    for (size_t b = 0; b < n; ++b) {
        const int16_t* p = &a.samples[(start + b * BlockFrames) * a.channels];
        double sum = 0;
        for (size_t i = 0; i < BlockFrames * a.channels; ++i) sum += std::abs(double(p[i]));
        env[b] = sum / double(BlockFrames * a.channels);
    }
    return env;
}

// Normalised correlation of x[a, a + n) with y[b, b + n); nothing when y is too short.
std::optional<double> match(const std::vector<double>& x, size_t a, const std::vector<double>& y,
                            long b, size_t n) {
    if (b < 0 || size_t(b) + n > y.size() || a + n > x.size()) return std::nullopt;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += x[a + i], my += y[size_t(b) + i];
    mx /= double(n), my /= double(n);
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = x[a + i] - mx, dy = y[size_t(b) + i] - my;
        sxy += dx * dy, sxx += dx * dx, syy += dy * dy;
    }
    if (sxx <= 0 || syy <= 0) return std::nullopt;
    return sxy / std::sqrt(sxx * syy);
}

double spread(const std::vector<double>& x, size_t a, size_t n) {
    double m = 0, v = 0;
    for (size_t i = 0; i < n; ++i) m += x[a + i];
    m /= double(n);
    for (size_t i = 0; i < n; ++i) v += (x[a + i] - m) * (x[a + i] - m);
    return std::sqrt(v / double(n));
}

struct Segment {
    double music = 0;   // seconds of the render from its frame 0
    double offset = 0;  // recording frame minus render frame
    double score = 0;   // the correlation at the best offset; 0 when too quiet to place
};

// The offset of the recording against the render, each second of music from the render's first
// sound: the best match near the second before, refined between blocks by a parabola.
std::vector<Segment> segmentOffsets(const Audio& render, size_t r0, const Audio& live, size_t l0,
                                    double seconds) {
    const std::vector<double> er = blocks(render, r0), el = blocks(live, l0);
    const size_t count = size_t(seconds * render.rate / (BlockFrames * SegmentBlocks));
    std::vector<Segment> out;
    double shift = 0;  // in blocks, from the first sounds' offset
    bool placed = false;
    for (size_t k = 0; k < count; ++k) {
        const size_t a = k * SegmentBlocks;
        if (a + SegmentBlocks > er.size()) break;
        Segment seg;
        seg.music = double(r0 + a * BlockFrames) / render.rate;
        seg.offset = double(l0) - double(r0) + shift * BlockFrames;
        if (spread(er, a, SegmentBlocks) >= QuietSegment) {
            const int reach = placed ? StepSearch : FirstSearch;
            const long centre = long(std::lround(shift));
            double best = -2;
            long at = centre;
            std::vector<double> scores(size_t(2 * reach + 1), -2);
            for (int d = -reach; d <= reach; ++d) {
                auto c = match(er, a, el, long(a) + centre + d, SegmentBlocks);
                scores[size_t(d + reach)] = c ? *c : -2;
                if (c && *c > best) best = *c, at = centre + d;
            }
            if (best > -2) {
                double frac = 0;
                const size_t i = size_t(at - centre + reach);
                if (i > 0 && i + 1 < scores.size() && scores[i - 1] > -2 && scores[i + 1] > -2) {
                    const double den = scores[i - 1] - 2 * scores[i] + scores[i + 1];
                    if (den < 0) frac = 0.5 * (scores[i - 1] - scores[i + 1]) / den;
                }
                shift = double(at) + frac;
                placed = true;
                seg.offset = double(l0) - double(r0) + shift * BlockFrames;
                seg.score = best;
            }
        }
        out.push_back(seg);
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The recorder's times: when each frame left the sink. A read ends some time after its last
// frame left the sink, never before, so each second of reads gives its earliest (the read that
// waited least) as a point of the sink's clock; a line through those points is the clock. It is
// not quite the host's: PulseAudio's null sink counts each block it plays in whole
// microseconds, and so runs about 0.02 % fast. (The latency the server gives for a monitor
// stream is 0 most of the time and says nothing.) A recording that lost frames on the way
// leaves points off the line.
struct RecordClock {
    double origin = 0;  // ns, at frame 0
    double nsPerFrame = 0;
    double offMs = 0;  // the farthest point off the line
    double sink(double frame) const { return origin + frame * nsPerFrame; }
};

// Beyond this the recorder's frames do not follow its clock: the server dropped some.
constexpr double MaxRecordOffMs = 5.0;
constexpr size_t ReadsPerPoint = 100;

std::optional<RecordClock> readRecordTimes(const char* path, double rate) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return std::nullopt;
    std::vector<std::pair<double, double>> points;  // frame, ns at which it left at the latest
    long long ns = 0;
    unsigned long long frames = 0, latency = 0;
    size_t n = 0;
    double best = 0, bestFrame = 0;
    while (std::fscanf(f, "%lld %llu %llu", &ns, &frames, &latency) == 3) {
        const double early = double(ns) - double(frames) * 1e9 / rate;
        if (n % ReadsPerPoint == 0 || early < best) best = early, bestFrame = double(frames);
        if (++n % ReadsPerPoint == 0) points.emplace_back(bestFrame, best + bestFrame * 1e9 / rate);
    }
    std::fclose(f);
    if (points.size() < 2) return std::nullopt;
    double mf = 0, mt = 0;
    for (auto [fr, t] : points) mf += fr, mt += t;
    mf /= double(points.size()), mt /= double(points.size());
    double sff = 0, sft = 0;
    for (auto [fr, t] : points) sff += (fr - mf) * (fr - mf), sft += (fr - mf) * (t - mt);
    RecordClock c;
    c.nsPerFrame = sft / sff;
    c.origin = mt - c.nsPerFrame * mf;
    // The line moved down to the earliest points, and how far the others lie above it.
    std::vector<double> off;
    for (auto [fr, t] : points) off.push_back(t - c.sink(fr));
    std::sort(off.begin(), off.end());
    c.origin += off[off.size() / 20];
    c.offMs = (off.back() - off[off.size() / 20]) / 1e6;
    return c;
}

// The live output's hand-overs: after each, frames in all were handed over by host time ns.
struct Push {
    double ns;
    double frames;
};

std::optional<std::vector<Push>> readPushes(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return std::nullopt;
    std::vector<Push> pushes;
    char kind[16];
    long long ns = 0;
    unsigned long long frames = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "%15s %lld %llu", kind, &ns, &frames) == 3 &&
            std::strcmp(kind, "push") == 0)
            pushes.push_back({double(ns), double(frames)});
    }
    std::fclose(f);
    return pushes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: live_audio_compare RENDER LIVE SECONDS MIN [OPTION...]\n");
        return 2;
    }
    const double seconds = std::atof(argv[3]), wanted = std::atof(argv[4]);
    const char *timesPath = nullptr, *pushesPath = nullptr, *tablePath = nullptr;
    std::optional<double> maxDrift, maxLag;
    for (int i = 5; i < argc; ++i) {
        const std::string o = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s wants a value\n", o.c_str());
            return 2;
        }
        const char* v = argv[++i];
        if (o == "--times") {
            timesPath = v;
        } else if (o == "--pushes") {
            pushesPath = v;
        } else if (o == "--table") {
            tablePath = v;
        } else if (o == "--max-drift") {
            maxDrift = std::atof(v);
        } else if (o == "--max-lag") {
            maxLag = std::atof(v);
        } else {
            std::fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
    }
    auto render = readAudio(argv[1]), live = readAudio(argv[2]);
    if (!render || !live) return 2;
    if (render->rate != live->rate) {
        std::fprintf(stderr, "the rates differ: %u Hz rendered, %u Hz recorded\n", render->rate,
                     live->rate);
        return 2;
    }
    auto r0 = firstSound(*render), l0 = firstSound(*live);
    if (!r0 || !l0) {
        std::fprintf(stderr, "%s holds no sound\n", !r0 ? argv[1] : argv[2]);
        return 1;
    }
    const size_t window = size_t(std::lround(render->rate * WindowSeconds));
    const size_t count = size_t(std::lround(seconds / WindowSeconds));
    const double rate = render->rate;
    for (auto [a, at, path] : {std::tuple{&*render, *r0, argv[1]}, {&*live, *l0, argv[2]}}) {
        if (a->frames() < at + count * window) {
            std::fprintf(stderr, "%s holds %.2f s from its first sound, %.2f s needed\n", path,
                         double(a->frames() - at) / rate, seconds);
            return 1;
        }
    }
    // The lag, second by second (below), also lines the recording's windows up with the render's:
    // a sink whose clock differs from the host's moves them apart over minutes.
    const std::vector<Segment> segs = segmentOffsets(*render, *r0, *live, *l0, seconds);
    const double first = segs.empty() ? double(*l0) - double(*r0) : segs.front().offset;
    const auto er = envelope(*render, *r0, window, count, [](size_t) { return 0L; });
    const auto el = envelope(*live, *r0, window, count, [&](size_t w) {
        const double music = double(*r0 + w * window) / render->rate;
        double off = first;
        for (const Segment& s : segs)
            if (s.music <= music) off = s.offset;
        return long(std::lround(off));
    });
    const double c = correlation(er, el);
    const size_t g = gaps(*live, *l0, window, er);
    double sr = 0, sl = 0;
    for (size_t i = 0; i < count; ++i) sr += er[i], sl += el[i];
    std::printf(
        "correlation %.4f over %zu windows of 50 ms; gaps %zu; first sound at %.3f s rendered, "
        "%.3f s recorded; level recorded/rendered %.3f\n",
        c, count, g, double(*r0) / rate, double(*l0) / rate, sr > 0 ? sl / sr : 0.0);
    bool ok = c >= wanted && g == 0;

    // The lag, second by second: relative to the first seconds from the recording alone, and
    // absolute (sink time minus hand-over time) with both logs.
    std::optional<RecordClock> clock;
    std::optional<std::vector<Push>> pushes;
    if (timesPath && !(clock = readRecordTimes(timesPath, rate))) {
        std::fprintf(stderr, "%s: no recorder times\n", timesPath);
        return 2;
    }
    if (pushesPath && !(pushes = readPushes(pushesPath))) {
        std::fprintf(stderr, "%s cannot be read\n", pushesPath);
        return 2;
    }
    const bool absolute = clock && pushes && !pushes->empty();
    std::FILE* table = tablePath ? std::fopen(tablePath, "w") : nullptr;
    if (table)
        std::fprintf(table, "# music_s drift_ms lag_median_ms lag_max_ms match%s\n",
                     absolute ? "" : " (no lag without both logs)");
    std::vector<double> drift, lagMedian;
    double lagMax = -1e9;
    double worstAt = 0;
    size_t placed = 0;
    size_t nextPush = 0;
    const double segFrames = double(BlockFrames * SegmentBlocks);
    for (size_t k = 0; k < segs.size(); ++k) {
        const Segment& s = segs[k];
        if (s.score > 0) ++placed;
        drift.push_back((s.offset - segs.front().offset) / rate * 1e3);
        double med = 0, mx = 0;
        if (absolute) {
            // The hand-overs whose last frame falls in this second.
            const double from = s.music * rate, to = from + segFrames;
            std::vector<double> lags;
            while (nextPush < pushes->size() && (*pushes)[nextPush].frames < from) ++nextPush;
            for (size_t p = nextPush; p < pushes->size() && (*pushes)[p].frames < to; ++p) {
                const Push& h = (*pushes)[p];
                const double sink = clock->sink(h.frames + s.offset);
                lags.push_back((sink - h.ns) / 1e6);
            }
            med = median(lags);
            mx = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
            lagMedian.push_back(med);
            if (!lags.empty() && mx > lagMax) lagMax = mx, worstAt = s.music;
        }
        if (table)
            std::fprintf(table, "%.2f %.2f %.2f %.2f %.3f\n", s.music, drift.back(), med, mx,
                         s.score);
    }
    if (table) std::fclose(table);
    if (segs.size() < 10) {
        std::printf("only %zu seconds of music to measure the lag in\n", segs.size());
        return 1;
    }
    // Start and end: the median over the first and the last five seconds.
    auto ends = [](const std::vector<double>& v) {
        const size_t n = std::min<size_t>(5, v.size());
        return std::pair{median({v.begin(), v.begin() + long(n)}),
                         median({v.end() - long(n), v.end()})};
    };
    auto [d0, d1] = ends(drift);
    std::printf(
        "drift %+.2f ms over %zu s (%zu placed); the lag against the render went %.2f .. "
        "%.2f ms\n",
        d1 - d0, segs.size(), placed, *std::min_element(drift.begin(), drift.end()),
        *std::max_element(drift.begin(), drift.end()));
    double driftMs = d1 - d0;
    if (absolute) {
        auto [a0, a1] = ends(lagMedian);
        driftMs = a1 - a0;
        std::printf(
            "lag behind the machine: %.2f ms at the start, %.2f ms at the end (%+.2f), at "
            "most %.2f ms (at %.1f s); the sink's clock ran %+.4f %% against the host's, "
            "%.2f ms off its line at worst\n",
            a0, a1, a1 - a0, lagMax, worstAt, (clock->nsPerFrame * rate / 1e9 - 1) * 100,
            clock->offMs);
        if (clock->offMs > MaxRecordOffMs) {
            std::printf("the recording lost audio: its clock is %.2f ms off\n", clock->offMs);
            ok = false;
        }
        if (maxLag && lagMax > *maxLag) {
            std::printf("the lag reached %.2f ms, above %.2f ms\n", lagMax, *maxLag);
            ok = false;
        }
    } else if (maxLag) {
        std::fprintf(stderr, "--max-lag needs --times and --pushes\n");
        return 2;
    }
    if (maxDrift && std::abs(driftMs) > *maxDrift) {
        std::printf("the lag moved %+.2f ms, more than %.2f ms\n", driftMs, *maxDrift);
        ok = false;
    }
    return ok ? 0 : 1;
}
