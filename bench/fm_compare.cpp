// Compares two renders of the same music, ours and a reference, for bench/fm_reference.sh.
// Each is a 16-bit stereo WAV file or a headerless file (.raw) of 16-bit little-endian stereo at
// 44100 Hz; the two channels are summed. Each render is taken from its first sound on (above
// -50 dBFS), so that the leading silence of either does not count.
//
//   fm_compare song OURS REF [SECONDS]
//       octave bands 125 Hz to 4 kHz (dBFS, Welch spectra of 8192 points), and the correlation
//       of the loudness envelopes (RMS in dB of 50 ms frames, floor -80 dBFS) over SECONDS
//       (default 60, or the shorter render); REF is first shifted within 1 s to the best match.
//   fm_compare onset FILE
//       the time of the first sound in seconds (nothing when there is none yet)
//   fm_compare probe OURS REF VARIES STEP_S HOLD_S VALUE...
//       one note every STEP_S seconds, each VALUE naming what its note varies: the pitch of
//       each note (Hz, from 0.1 s into it to its end) and its level (RMS from 0.15 s to 0.02 s
//       before its end) in dB from the first note's, in both renders. Above about 3.5 kHz the
//       pitch read from the church organ is not to be trusted: at 44.1 kHz its partials fold
//       back near the fundamental.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Audio {
    std::vector<double> mono;  // -1 to 1, left plus right halved
    std::vector<double> side;  // left minus right halved: left is mono + side, right mono - side
    double rate = 44100;
};

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool load(const std::string& path, Audio& audio) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
    const unsigned char* data = file.data();
    size_t bytes = file.size();
    if (path.size() < 4 || path.substr(path.size() - 4) != ".raw") {
        if (bytes < 12 || std::memcmp(data, "RIFF", 4) != 0) return false;
        size_t at = 12;
        data = nullptr;
        while (at + 8 <= file.size()) {
            const uint32_t size = le32(&file[at + 4]);
            if (std::memcmp(&file[at], "fmt ", 4) == 0 && at + 16 <= file.size()) {
                audio.rate = le32(&file[at + 12]);
                if (file[at + 10] != 2 || file[at + 22] != 16) return false;
            } else if (std::memcmp(&file[at], "data", 4) == 0) {
                data = &file[at + 8];
                bytes = std::min<size_t>(size, file.size() - at - 8);
                break;
            }
            at += 8 + size + (size & 1);
        }
        if (!data) return false;
    }
    audio.mono.resize(bytes / 4);
    audio.side.resize(bytes / 4);
    for (size_t i = 0; i < audio.mono.size(); ++i) {
        const auto l = int16_t(data[4 * i] | data[4 * i + 1] << 8);
        const auto r = int16_t(data[4 * i + 2] | data[4 * i + 3] << 8);
        audio.mono[i] = (l + r) / 65536.0;
        audio.side[i] = (l - r) / 65536.0;
    }
    return true;
}

size_t onset(const std::vector<double>& x) {
    const double level = std::pow(10.0, -50.0 / 20.0);
    for (size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > level) return i;
    return x.size();
}

void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> t = 1;
            for (size_t k = 0; k < len / 2; ++k, t *= w) {
                const auto u = a[i + k], v = a[i + k + len / 2] * t;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Power per octave band (centres 125 Hz to 4 kHz) in dBFS, mean over Welch frames.
std::vector<double> octaveBands(const double* x, size_t n, double rate) {
    constexpr size_t N = 8192;
    std::vector<double> power(N / 2, 0.0);
    std::vector<double> window(N);
    double wsum = 0;
    for (size_t i = 0; i < N; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(N));
        wsum += window[i] * window[i];
    }
    size_t frames = 0;
    std::vector<std::complex<double>> a(N);
    for (size_t at = 0; at + N <= n; at += N / 2, ++frames) {
        for (size_t i = 0; i < N; ++i) a[i] = x[at + i] * window[i];
        fft(a);
        for (size_t k = 0; k < N / 2; ++k) power[k] += std::norm(a[k]);
    }
    std::vector<double> bands;
    for (double fc = 125; fc < 4001; fc *= 2) {
        double sum = 0;
        for (size_t k = 1; k < N / 2; ++k) {
            const double f = double(k) * rate / double(N);
            if (f >= fc / std::sqrt(2.0) && f < fc * std::sqrt(2.0)) sum += power[k];
        }
        // Mean square of the signal in the band: two-sided spectrum, the window's energy.
        const double ms = 2 * sum / (double(std::max<size_t>(frames, 1)) * wsum * double(N));
        bands.push_back(10 * std::log10(ms + 1e-20));
    }
    return bands;
}

std::vector<double> envelope(const double* x, size_t n, double rate) {
    const size_t frame = size_t(rate * 0.05);
    std::vector<double> db;
    for (size_t at = 0; at + frame <= n; at += frame) {
        double ms = 0;
        for (size_t i = 0; i < frame; ++i) ms += x[at + i] * x[at + i];
        db.push_back(std::max(-80.0, 10 * std::log10(ms / double(frame) + 1e-20)));
    }
    return db;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = std::min(a.size(), b.size());
    if (n < 2) return 0;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= double(n), mb /= double(n);
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb + 1e-30);
}

double rmsDb(const double* x, size_t n) {
    double ms = 0;
    for (size_t i = 0; i < n; ++i) ms += x[i] * x[i];
    return 10 * std::log10(ms / double(std::max<size_t>(n, 1)) + 1e-20);
}

// The fundamental in Hz: the lag (between samples) of the first clear dip of the cumulative mean
// normalised difference (as YIN does), then the frequency near it whose first four harmonics carry
// the most energy, on a Hann window.
double pitch(const double* x, size_t n, double rate) {
    const size_t w = std::min<size_t>(n / 2, 4096);
    const size_t max_lag = std::min<size_t>(w, size_t(rate / 15));
    std::vector<double> d(max_lag, 0.0);
    for (size_t lag = 1; lag < max_lag; ++lag)
        for (size_t i = 0; i < w; ++i) d[lag] += (x[i] - x[i + lag]) * (x[i] - x[i + lag]);
    double sum = 0;
    size_t best = 0;
    for (size_t lag = 1; lag < max_lag; ++lag) {
        sum += d[lag];
        d[lag] = d[lag] * double(lag) / (sum + 1e-30);
    }
    for (size_t lag = 2; lag + 1 < max_lag; ++lag)
        if (d[lag] < 0.3 && d[lag] <= d[lag - 1] && d[lag] <= d[lag + 1]) {
            best = lag;
            break;
        }
    if (best == 0) best = size_t(std::min_element(d.begin() + 2, d.end()) - d.begin());
    // Between samples: the vertex of the parabola through the dip and its neighbours.
    double lag = double(best);
    if (best > 1 && best + 1 < max_lag) {
        const double a = d[best - 1], b = d[best], c = d[best + 1];
        if (a - 2 * b + c > 0) lag += 0.5 * (a - c) / (a - 2 * b + c);
    }
    const double guess = rate / lag;
    const size_t span = n;
    std::vector<double> hann(span);
    for (size_t i = 0; i < span; ++i)
        hann[i] = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(span)));
    const auto energy = [&](double f) {
        double e = 0;
        for (int h = 1; h <= 3; ++h) {
            const std::complex<double> turn = std::polar(1.0, -2 * M_PI * f * h / rate);
            std::complex<double> acc = 0, phase = 1;
            for (size_t i = 0; i < span; ++i, phase *= turn) acc += hann[i] * phase;
            e += std::norm(acc);
        }
        return e;
    };
    // Coarse steps of 0.2 % over 7 % either side, then steps of 0.01 % about the best.
    double found = guess;
    for (auto [ratio, steps] : {std::pair{1.002, 35}, std::pair{1.0001, 20}}) {
        const double from = found / std::pow(ratio, steps);
        double top = -1;
        for (int k = 0; k <= 2 * steps; ++k) {
            const double f = from * std::pow(ratio, k);
            const double e = energy(f);
            if (e > top) top = e, found = f;
        }
    }
    return found;
}

int song(const Audio& ours, const Audio& ref, double seconds) {
    const size_t a0 = onset(ours.mono), b0 = onset(ref.mono);
    size_t n = std::min(ours.mono.size() - a0, ref.mono.size() - b0);
    n = std::min(n, size_t(seconds * ours.rate));
    if (n < size_t(ours.rate)) {
        std::fprintf(stderr, "less than a second of sound in common\n");
        return 1;
    }
    const std::vector<double> ea = envelope(&ours.mono[a0], n, ours.rate);
    // The reference's offset within one second (20 frames) that matches best.
    int shift = 0;
    double best = -2;
    for (int s = -20; s <= 20; ++s) {
        const size_t at = size_t(std::clamp<long>(long(b0) + long(s) * long(ref.rate * 0.05), 0,
                                                  long(ref.mono.size() - n)));
        const double c = correlation(ea, envelope(&ref.mono[at], n, ref.rate));
        if (c > best) best = c, shift = s;
    }
    const size_t b = size_t(std::clamp<long>(long(b0) + long(shift) * long(ref.rate * 0.05), 0,
                                             long(ref.mono.size() - n)));
    const std::vector<double> pa = octaveBands(&ours.mono[a0], n, ours.rate);
    const std::vector<double> pb = octaveBands(&ref.mono[b], n, ref.rate);
    std::printf("%.1f s compared, reference shifted %+d ms\n", double(n) / ours.rate, shift * 50);
    std::printf("%-8s %8s %8s %8s\n", "band Hz", "ours dB", "ref dB", "diff");
    double fc = 125;
    for (size_t i = 0; i < pa.size(); ++i, fc *= 2)
        std::printf("%-8.0f %8.1f %8.1f %+8.1f\n", fc, pa[i], pb[i], pa[i] - pb[i]);
    const double la = rmsDb(&ours.mono[a0], n), lb = rmsDb(&ref.mono[b], n);
    std::printf("%-8s %8.1f %8.1f %+8.1f\n", "all", la, lb, la - lb);
    std::printf("loudness envelope correlation (50 ms, dB): %.4f\n", best);
    return 0;
}

int probe(const Audio& ours, const Audio& ref, const std::string& varies, double step, double hold,
          const std::vector<std::string>& values) {
    const size_t a0 = onset(ours.mono), b0 = onset(ref.mono);
    std::printf("%-9s %10s %10s %8s %8s %8s %8s\n", varies.c_str(), "ours Hz", "ref Hz", "cents",
                "ours dB", "ref dB", "diff");
    double first_a = 0, first_b = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const auto at = [&](const Audio& au, size_t start, double t) {
            return std::min(au.mono.size(), start + size_t((double(i) * step + t) * au.rate));
        };
        const size_t pa = at(ours, a0, 0.1), pb = at(ref, b0, 0.1);
        const size_t la = at(ours, a0, 0.15), lb = at(ref, b0, 0.15);
        const size_t len = size_t((hold - 0.17) * ours.rate);
        if (pb + size_t(hold * ref.rate) > ref.mono.size() ||
            pa + size_t(hold * ours.rate) > ours.mono.size())
            break;
        const double fa = pitch(&ours.mono[pa], size_t((hold - 0.1) * ours.rate), ours.rate);
        const double fb = pitch(&ref.mono[pb], size_t((hold - 0.1) * ref.rate), ref.rate);
        const double da = rmsDb(&ours.mono[la], len), db = rmsDb(&ref.mono[lb], len);
        if (i == 0) {
            first_a = da, first_b = db;
            std::printf("first note: ours %.2f dBFS, reference %.2f dBFS\n", da, db);
        }
        std::printf("%-9s %10.2f %10.2f %+8.1f %8.2f %8.2f %+8.2f", values[i].c_str(), fa, fb,
                    1200 * std::log2(fa / fb), da - first_a, db - first_b,
                    (da - first_a) - (db - first_b));
        if (varies == "pan") {
            // Left over right in dB, from mono and side: l = m + s, r = m - s.
            const auto balance = [&](const Audio& au, size_t at) {
                double l = 0, r = 0;
                for (size_t k = at; k < at + len && k < au.mono.size(); ++k) {
                    l += (au.mono[k] + au.side[k]) * (au.mono[k] + au.side[k]);
                    r += (au.mono[k] - au.side[k]) * (au.mono[k] - au.side[k]);
                }
                return 10 * std::log10((l + 1e-12) / (r + 1e-12));
            };
            std::printf("  left/right ours %+6.1f ref %+6.1f dB", balance(ours, la),
                        balance(ref, lb));
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "onset") {
        Audio audio;
        if (!load(args[1], audio)) return 1;
        const size_t at = onset(audio.mono);
        if (at < audio.mono.size()) std::printf("%.3f\n", double(at) / audio.rate);
        return 0;
    }
    if (args.size() < 3 || (args[0] != "song" && args[0] != "probe") ||
        (args[0] == "probe" && args.size() < 7)) {
        std::fprintf(stderr,
                     "usage: fm_compare song OURS REF [SECONDS]\n"
                     "       fm_compare onset FILE\n"
                     "       fm_compare probe OURS REF VARIES STEP_S HOLD_S VALUE...\n");
        return 2;
    }
    Audio ours, ref;
    for (auto [path, audio] : {std::pair{args[1], &ours}, std::pair{args[2], &ref}})
        if (!load(path, *audio)) {
            std::fprintf(stderr, "%s: not a 16-bit stereo WAV file or .raw\n", path.c_str());
            return 1;
        }
    if (ours.rate != ref.rate) {
        std::fprintf(stderr, "the renders differ in rate: %g and %g Hz\n", ours.rate, ref.rate);
        return 1;
    }
    if (args[0] == "song")
        return song(ours, ref, args.size() > 3 ? std::atof(args[3].c_str()) : 60);
    return probe(ours, ref, args[3], std::atof(args[4].c_str()), std::atof(args[5].c_str()),
                 {args.begin() + 6, args.end()});
}
