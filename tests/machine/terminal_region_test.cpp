// tuneplay on a pseudo-terminal: the screen's status rows kept at the bottom of the terminal while
// the program's text scrolls above them, the region sized to the terminal and set up again when
// it is resized, and the terminal as it was after every way out. A small terminal interpreter in
// the test follows what the program writes. Off a terminal, and on a dumb one, nothing is painted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"

extern char** environ;

namespace {

using skq::test::Screen;
using skq::test::SmfBuilder;
using skq::test::TempDir;

// ---- A terminal, as far as the sequences the kit writes go ----

struct Cell {
    std::string glyph = " ";
    bool coloured = false;  // a background colour was set when it was written
};

class Vt {
  public:
    using Grid = std::vector<std::vector<Cell>>;

    Vt(int columns, int rows) : columns_(columns), rows_(rows) {
        grid_.assign(size_t(rows), std::vector<Cell>(size_t(columns)));
        bottom_ = rows - 1;
    }

    void feed(const std::string& bytes) {
        for (char ch : bytes) step(uint8_t(ch));
    }

    // As a terminal does on a new size: the scroll region whole again, the cursor's line kept on
    // the screen (lines above it go to the scrollback), the rest cut or padded.
    void resize(int columns, int rows) {
        if (row_ >= rows) {
            const int shift = row_ - rows + 1;
            for (int i = 0; i < shift; ++i) {
                scrollback_.push_back(text(grid_[size_t(i)]));
                scrollbackColoured_ = scrollbackColoured_ || anyColoured(grid_[size_t(i)]);
            }
            grid_.erase(grid_.begin(), grid_.begin() + shift);
            row_ -= shift;
        }
        grid_.resize(size_t(rows), std::vector<Cell>(size_t(columns)));
        for (auto& line : grid_) line.resize(size_t(columns));
        columns_ = columns;
        rows_ = rows;
        top_ = 0;
        bottom_ = rows - 1;
        row_ = std::min(row_, rows - 1);
        column_ = std::min(column_, columns - 1);
        savedRow_ = std::min(savedRow_, rows - 1);
        savedColumn_ = std::min(savedColumn_, columns - 1);
        pendingWrap_ = false;
    }

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    int cursorRow() const { return row_; }
    int cursorColumn() const { return column_; }
    bool wholeScrollRegion() const { return top_ == 0 && bottom_ == rows_ - 1; }
    const Grid& grid() const { return grid_; }
    const std::vector<std::string>& scrollback() const { return scrollback_; }
    bool scrollbackColoured() const { return scrollbackColoured_; }
    // The screen as it was just before the last scroll region was set, and that region.
    const Grid& beforeLastMargins() const { return beforeLastMargins_; }
    const std::string& lastMargins() const { return lastMargins_; }
    const std::vector<std::string>& unknown() const { return unknown_; }
    // Status cells ran past the end of a line onto the next.
    bool statusWrapped() const { return statusWrapped_; }

    static std::string text(const std::vector<Cell>& line) {
        std::string s;
        for (const Cell& c : line) s += c.glyph;
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    static bool anyColoured(const std::vector<Cell>& line) {
        for (const Cell& c : line) {
            if (c.coloured) return true;
        }
        return false;
    }

  private:
    void step(uint8_t b) {
        switch (state_) {
            case State::Ground:
                if (utf8Left_ > 0 && (b & 0xC0) == 0x80) {
                    glyph_.push_back(char(b));
                    if (--utf8Left_ == 0) put(glyph_);
                } else if (b == 0x1B) {
                    state_ = State::Escape;
                } else if (b == '\r') {
                    column_ = 0;
                    pendingWrap_ = false;
                } else if (b == '\n') {
                    lineFeed();
                } else if (b == '\b') {
                    if (column_ > 0) --column_;
                    pendingWrap_ = false;
                } else if (b >= 0xC0) {
                    glyph_ = std::string(1, char(b));
                    utf8Left_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
                } else if (b >= 0x20 && b < 0x7F) {
                    put(std::string(1, char(b)));
                } else if (b != 0x07) {
                    unknown_.push_back("control " + std::to_string(b));
                }
                break;
            case State::Escape:
                state_ = State::Ground;
                if (b == '[') {
                    state_ = State::Csi;
                    params_.clear();
                } else if (b == '7') {
                    savedRow_ = row_, savedColumn_ = column_, savedColoured_ = coloured_;
                } else if (b == '8') {
                    row_ = savedRow_, column_ = savedColumn_, coloured_ = savedColoured_;
                    pendingWrap_ = false;
                } else if (b == 'D') {
                    lineFeed();
                } else {
                    unknown_.push_back(std::string("ESC ") + char(b));
                }
                break;
            case State::Csi:
                if (b >= 0x40 && b <= 0x7E) {
                    state_ = State::Ground;
                    csi(char(b));
                } else {
                    params_.push_back(char(b));
                }
                break;
        }
    }

    std::vector<int> numbers() const {
        std::vector<int> n;
        std::stringstream in(params_);
        std::string part;
        while (std::getline(in, part, ';')) n.push_back(part.empty() ? 0 : std::stoi(part));
        return n;
    }

    void csi(char final) {
        const std::vector<int> n = numbers();
        auto arg = [&](size_t i, int fallback) {
            return i < n.size() && n[i] != 0 ? n[i] : fallback;
        };
        pendingWrap_ = pendingWrap_ && final == 'm';
        switch (final) {
            case 'H':
                row_ = std::clamp(arg(0, 1), 1, rows_) - 1;
                column_ = std::clamp(arg(1, 1), 1, columns_) - 1;
                break;
            case 'A':
                row_ = std::max(row_ - arg(0, 1), row_ >= top_ ? top_ : 0);
                break;
            case 'K':
                erase(row_, n.empty() || n[0] == 0 ? column_ : 0, columns_);
                break;
            case 'J':
                if (!n.empty() && n[0] == 2) {
                    for (int r = 0; r < rows_; ++r) erase(r, 0, columns_);
                } else {
                    erase(row_, column_, columns_);
                    for (int r = row_ + 1; r < rows_; ++r) erase(r, 0, columns_);
                }
                break;
            case 'm':
                if (n.empty()) coloured_ = false;
                for (int p : n) {
                    if (p == 0 || p == 49) coloured_ = false;
                    if (p >= 40 && p <= 47) coloured_ = true;
                }
                break;
            case 'r': {
                const int top = arg(0, 1) - 1, bottom = arg(1, rows_) - 1;
                beforeLastMargins_ = grid_;
                lastMargins_ = params_;
                if (top < bottom && bottom < rows_) top_ = top, bottom_ = bottom;
                row_ = 0, column_ = 0;
                break;
            }
            default:
                unknown_.push_back("CSI " + params_ + final);
        }
    }

    void erase(int row, int from, int to) {
        for (int c = from; c < to; ++c) grid_[size_t(row)][size_t(c)] = Cell{};
    }

    void put(const std::string& glyph) {
        if (pendingWrap_) {
            statusWrapped_ = statusWrapped_ || coloured_;
            column_ = 0;
            lineFeed();
        }
        grid_[size_t(row_)][size_t(column_)] = Cell{glyph, coloured_};
        if (column_ == columns_ - 1) {
            pendingWrap_ = true;
        } else {
            ++column_;
        }
    }

    void lineFeed() {
        pendingWrap_ = false;
        if (row_ != bottom_) {
            if (row_ < rows_ - 1) ++row_;
            return;
        }
        if (top_ == 0) {
            scrollback_.push_back(text(grid_[0]));
            scrollbackColoured_ = scrollbackColoured_ || anyColoured(grid_[0]);
        }
        grid_.erase(grid_.begin() + top_);
        grid_.insert(grid_.begin() + bottom_, std::vector<Cell>(size_t(columns_)));
    }

    enum class State { Ground, Escape, Csi };
    State state_ = State::Ground;
    std::string params_, glyph_;
    int utf8Left_ = 0;
    int columns_, rows_;
    Grid grid_;
    int row_ = 0, column_ = 0, top_ = 0, bottom_ = 0;
    bool pendingWrap_ = false, coloured_ = false;
    int savedRow_ = 0, savedColumn_ = 0;
    bool savedColoured_ = false;
    std::vector<std::string> scrollback_;
    bool scrollbackColoured_ = false;
    Grid beforeLastMargins_;
    std::string lastMargins_;
    std::vector<std::string> unknown_;
    bool statusWrapped_ = false;
};

// ---- tuneplay on a pseudo-terminal ----

std::string driverConfig(const TempDir& dir, const std::string& extra = "") {
    return dir
        .write("driver.toml",
               "[[device]]\nclass = \"midi\"\nproduct = \"Capture\"\npreference = 0\n"
               "timer_ticks = 0\nbackend = \"capture\"\ncapture = \"" +
                   (dir / "capture.log").string() + "\"\n" + extra)
        .string();
}

// The environment that the kit's test runs give a child (isolated, on the virtual clock).
std::vector<std::string> childEnvironment(const TempDir& dir,
                                          const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq == std::string::npos || kv.rfind("SKQ_", 0) == 0 || kv.rfind("XDG_", 0) == 0)
            continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["SKQ_CLOCK"] = "virtual";
    env["SKQ_OUTPUT"] = "none";
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    env["XDG_STATE_HOME"] = (dir / "state").string();
    env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    std::filesystem::create_directories(dir / "run");
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

struct PtyChild {
    pid_t pid = -1;
    int master = -1;
    Vt* vt = nullptr;
    // Read what the program writes, as the terminal does, for this long.
    std::function<void(std::chrono::milliseconds)> pump;

    void resize(int columns, int rows) const {
        struct winsize ws {};
        ws.ws_col = uint16_t(columns), ws.ws_row = uint16_t(rows);
        ioctl(master, TIOCSWINSZ, &ws);
        vt->resize(columns, rows);
    }
    void type(const std::string& keys) const {
        [[maybe_unused]] auto n = write(master, keys.data(), keys.size());
    }
};

// When the output written so far contains text (after where the step before matched), act.
struct Step {
    std::string waitFor;
    std::function<void(const PtyChild&)> act;
};

struct PtyRun {
    int exit_code = -1;
    std::string output;
    bool termiosKept = false;  // the terminal's modes after the run are those from before
    int stepsDone = 0;
};

PtyRun runOnPty(Vt& vt, const TempDir& dir, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env,
                const std::vector<Step>& steps = {}) {
    PtyRun run;
    struct winsize ws {};
    ws.ws_col = uint16_t(vt.columns()), ws.ws_row = uint16_t(vt.rows());
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return run;
    }
    struct termios before {};
    tcgetattr(slave, &before);

    const std::string path = (skq::test::buildDir() / "tuneplay").string();
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = childEnvironment(dir, env);
    std::vector<char*> av, ev;
    for (auto& s : argv_s) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env_s) ev.push_back(s.data());
    ev.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0), dup2(slave, 1), dup2(slave, 2);
        close(master);
        close(slave);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        execve(path.c_str(), av.data(), ev.data());
        _exit(127);
    }
    // A terminal busy with its own new size: it reads the program's text only after the span,
    // all at once, so text written for the size before meets the size after.
    auto pump = [&](std::chrono::milliseconds span) {
        std::this_thread::sleep_for(span);
        for (;;) {
            pollfd fd{master, POLLIN, 0};
            if (poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return;
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return;
            run.output.append(buf, size_t(n));
            vt.feed(std::string(buf, size_t(n)));
        }
    };
    PtyChild child{pid, master, &vt, pump};
    size_t matchedAt = 0;
    int status = 0;
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, exited ? 0 : 10) > 0 && (fd.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                const std::string bytes(buf, size_t(n));
                run.output += bytes;
                vt.feed(bytes);
                while (run.stepsDone < int(steps.size())) {
                    const Step& s = steps[size_t(run.stepsDone)];
                    const auto at = run.output.find(s.waitFor, matchedAt);
                    if (at == std::string::npos) break;
                    matchedAt = at + s.waitFor.size();
                    s.act(child);
                    ++run.stepsDone;
                }
                continue;
            }
        }
        if (exited) break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;  // read what is left, then stop
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "tuneplay did not end";
            exited = true;
        }
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    struct termios after {};
    tcgetattr(slave, &after);
    run.termiosKept = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                      before.c_cflag == after.c_cflag && before.c_lflag == after.c_lflag &&
                      std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0;
    close(master);
    close(slave);
    return run;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// A song of notes each a quarter of a beat long; with -V1 each note adds text while it plays.
SmfBuilder notes(int count) {
    SmfBuilder smf;
    auto& t = smf.track().tempo(0, 500000);
    for (int i = 0; i < count; ++i) t.event(0, {0x90, 0x3C, 0x40}).event(24, {0x80, 0x3C, 0x00});
    t.end();
    return smf;
}

// A song that lasts a day of machine time: it is left by a key or a signal.
SmfBuilder lastsADay() {
    SmfBuilder smf;
    smf.track()
        .tempo(0, 500000)
        .event(0, {0x90, 0x3C, 0x40})
        .event(96 * 2 * 3600 * 24, {0x80, 0x3C, 0x00})
        .end();
    return smf;
}

const std::string MarginsSet = "\033[1;";  // how the program's scroll region starts

// The checks every run makes after the program has ended: the terminal as before it began.
void expectTerminalPutBack(const Vt& vt, const PtyRun& run) {
    EXPECT_TRUE(run.termiosKept);
    EXPECT_TRUE(vt.wholeScrollRegion());
    EXPECT_EQ(vt.lastMargins(), "") << "the last scroll region set is not the whole terminal";
    for (int r = 0; r < vt.rows(); ++r) {
        EXPECT_FALSE(Vt::anyColoured(vt.grid()[size_t(r)])) << "status left on row " << r;
    }
    EXPECT_FALSE(vt.scrollbackColoured()) << "status cells in the scrollback";
    EXPECT_TRUE(vt.unknown().empty()) << vt.unknown().front();
    EXPECT_FALSE(vt.statusWrapped());
    // The cursor is at the start of the line after the program's last line of text.
    int lastText = -1;
    for (int r = 0; r < vt.rows(); ++r) {
        if (!Vt::text(vt.grid()[size_t(r)]).empty()) lastText = r;
    }
    EXPECT_EQ(vt.cursorRow(), lastText + 1);
    EXPECT_EQ(vt.cursorColumn(), 0);
}

// Just before it was taken down: the status rows, as the screen file has them, in the bottom rows
// of the terminal, cut to its width, and no status anywhere above them.
void expectRegionAtBottom(const Vt& vt, const Screen& screen, const std::vector<int>& statusRows) {
    const Vt::Grid& g = vt.beforeLastMargins();
    ASSERT_EQ(int(g.size()), vt.rows());
    const int first = vt.rows() - int(statusRows.size());
    for (size_t i = 0; i < statusRows.size(); ++i) {
        const auto& line = g[size_t(first) + i];
        std::string want = screen.chars[size_t(statusRows[i])].substr(0, size_t(vt.columns()));
        want = want.substr(0, want.find_last_not_of(' ') + 1);
        EXPECT_EQ(Vt::text(line), want) << "terminal row " << first + int(i);
        EXPECT_TRUE(line[0].coloured) << "terminal row " << first + int(i);
    }
    for (int r = 0; r < first; ++r) {
        EXPECT_FALSE(Vt::anyColoured(g[size_t(r)])) << "status in the text, row " << r;
    }
}

TEST(TerminalRegion, StatusRowsStayAtTheBottomWhileTheTextScrollsAbove) {
    // Once the region is up, the song is paused and resumed from the keyboard again and again;
    // each time the program prints three lines, until they are more than the terminal holds.
    constexpr int Pauses = 12;
    TempDir dir;
    const std::string song = dir.write("song.mid", lastsADay().bytes()).string();
    std::map<std::string, std::string> env{{"SKQ_DRIVER_CONFIG", driverConfig(dir)},
                                           {"SKQ_SCREEN", (dir / "screen.txt").string()},
                                           {"TERM", "xterm"}};
    const std::vector<std::string> args{song, "-A-", "-S1"};

    // The same keys off a terminal: the program's text, with no terminal control in it.
    std::string keys;
    for (int i = 1; i <= 2 * Pauses; ++i) keys += std::to_string(i) + ":space ";
    keys += std::to_string(2 * Pauses + 1) + ":esc";
    skq::test::RunOptions options;
    options.env = env;
    options.env["SKQ_KEYS"] = keys;
    options.cwd = dir.path();
    const skq::test::RunResult plain = skq::test::run("tuneplay", args, options);
    ASSERT_EQ(plain.exit_code, 255) << plain.out << plain.err;
    EXPECT_EQ(plain.out.find('\033'), std::string::npos);
    const std::vector<std::string> text = linesOf(plain.out);
    ASSERT_GT(text.size(), 40u);

    std::vector<Step> steps{{"\033[1;25r", [](const PtyChild& p) { p.type("  "); }}};
    for (int i = 1; i < Pauses; ++i) {
        steps.push_back({"Song Now Paused!", [](const PtyChild&) {}});
        steps.push_back({"Tempo = ", [](const PtyChild& p) { p.type("  "); }});
    }
    steps.push_back({"Song Now Paused!", [](const PtyChild&) {}});
    steps.push_back({"Tempo = ", [](const PtyChild& p) { p.type("\033"); }});
    Vt vt(100, 30);
    const PtyRun run = runOnPty(vt, dir, args, env, steps);
    ASSERT_EQ(run.exit_code, 255) << run.output;
    ASSERT_EQ(run.stepsDone, int(steps.size()));
    // Tick counter on row 1, patch bitmap on rows 5 to 8.
    expectRegionAtBottom(vt, Screen::parse(skq::test::readFile(dir / "screen.txt")),
                         {1, 5, 6, 7, 8});
    // Everything the program printed, in order, in the scrollback and the text rows; nothing else.
    std::vector<std::string> shown = vt.scrollback();
    for (const auto& line : vt.grid()) shown.push_back(Vt::text(line));
    while (!shown.empty() && shown.back().empty()) shown.pop_back();
    // The terminal shows standard error too: the driver's lines (where the sound goes) are not
    // the program's text.
    const std::vector<std::string> said = linesOf(plain.err);
    std::erase_if(shown, [&](const std::string& line) {
        return !line.empty() && std::find(said.begin(), said.end(), line) != said.end();
    });
    EXPECT_EQ(shown, text);
    expectTerminalPutBack(vt, run);
}

TEST(TerminalRegion, TakenDownOnEveryWayOut) {
    struct Case {
        const char* name;
        const char* keys;  // SKQ_KEYS
        bool terminate;    // SIGTERM once the region is up
        int exit_code;
    };
    const Case cases[] = {
        {"escape key", "1:esc", false, 255},
        {"termination signal", "", true, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string song = dir.write("song.mid", lastsADay().bytes()).string();
        std::map<std::string, std::string> env{{"SKQ_DRIVER_CONFIG", driverConfig(dir)},
                                               {"SKQ_SCREEN", (dir / "screen.txt").string()},
                                               {"TERM", "xterm"}};
        if (*c.keys) env["SKQ_KEYS"] = c.keys;
        std::vector<Step> steps;
        if (c.terminate) {
            steps.push_back({MarginsSet, [](const PtyChild& p) { kill(p.pid, SIGTERM); }});
        }
        Vt vt(100, 30);
        const PtyRun run = runOnPty(vt, dir, {song, "-A-", "-S1"}, env, steps);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        EXPECT_EQ(run.stepsDone, int(steps.size()));
        expectRegionAtBottom(vt, Screen::parse(skq::test::readFile(dir / "screen.txt")),
                             {1, 5, 6, 7, 8});
        expectTerminalPutBack(vt, run);
    }
}

TEST(TerminalRegion, SetUpAgainOnANewSize) {
    TempDir dir;
    const std::string song = dir.write("song.mid", lastsADay().bytes()).string();
    const std::map<std::string, std::string> env{{"SKQ_DRIVER_CONFIG", driverConfig(dir)},
                                                 {"SKQ_SCREEN", (dir / "screen.txt").string()},
                                                 {"TERM", "xterm"}};
    Vt vt(100, 30);
    // Each step waits for the scroll region of the size before: smaller than the screen's
    // width, then so low that the region takes half of the rows (four of the five status rows),
    // then taller again, where the rows shown before must not stay behind in the text.
    const std::vector<Step> steps{
        {"\033[1;25r", [](const PtyChild& p) { p.resize(60, 20); }},
        {"\033[1;15r", [](const PtyChild& p) { p.resize(70, 8); }},
        {"\033[1;4r", [](const PtyChild& p) { p.resize(90, 40); }},
        {"\033[1;35r", [](const PtyChild& p) { kill(p.pid, SIGTERM); }},
    };
    const PtyRun run = runOnPty(vt, dir, {song, "-A-", "-S1"}, env, steps);
    EXPECT_EQ(run.exit_code, 128 + SIGTERM);
    ASSERT_EQ(run.stepsDone, 4) << run.output;
    expectRegionAtBottom(vt, Screen::parse(skq::test::readFile(dir / "screen.txt")),
                         {1, 5, 6, 7, 8});
    expectTerminalPutBack(vt, run);
}

// A window dragged to a new size: sizes in pairs 3 ms apart, fifty pairs a second, while the
// program prints; the terminal reads its text only between them. No status row may be left
// behind in the text or the scrollback.
TEST(TerminalRegion, ResizedInBurstsWhileTheTextScrolls) {
    TempDir dir;
    const std::string song = dir.write("song.mid", lastsADay().bytes()).string();
    const std::map<std::string, std::string> env{{"SKQ_DRIVER_CONFIG", driverConfig(dir)},
                                                 {"SKQ_SCREEN", (dir / "screen.txt").string()},
                                                 {"TERM", "xterm"}};
    Vt vt(100, 30);
    const std::vector<Step> steps{
        {"\033[1;25r",
         [](const PtyChild& p) {
             // Pausing and going on print lines: first enough to reach the status rows.
             for (int i = 0; i < 16; ++i) {
                 p.type(" ");
                 p.pump(std::chrono::milliseconds(20));
             }
             const int sizes[][2] = {{70, 22}, {120, 34}, {60, 16}, {100, 30}};
             for (int i = 0; i < 60; ++i) {
                 p.resize(sizes[i % 4][0], sizes[i % 4][1]);
                 p.type(" ");
                 p.pump(std::chrono::milliseconds(i % 2 ? 17 : 3));
             }
             p.resize(90, 40);
         }},
        {"\033[1;35r", [](const PtyChild& p) { kill(p.pid, SIGTERM); }},
    };
    const PtyRun run = runOnPty(vt, dir, {song, "-A-", "-S1"}, env, steps);
    EXPECT_EQ(run.exit_code, 128 + SIGTERM);
    ASSERT_EQ(run.stepsDone, 2) << run.output;
    expectRegionAtBottom(vt, Screen::parse(skq::test::readFile(dir / "screen.txt")),
                         {1, 5, 6, 7, 8});
    expectTerminalPutBack(vt, run);
}

// Ctrl+Z: the region is taken down before the program stops (the shell then has the whole
// terminal) and set up again when it goes on. The program here leads its own session, so the
// stop itself does not happen; what it writes around it does.
TEST(TerminalRegion, TakenDownOnAStopAndPutBackAfterIt) {
    TempDir dir;
    const std::string song = dir.write("song.mid", lastsADay().bytes()).string();
    const std::map<std::string, std::string> env{{"SKQ_DRIVER_CONFIG", driverConfig(dir)},
                                                 {"SKQ_SCREEN", (dir / "screen.txt").string()},
                                                 {"TERM", "xterm"}};
    Vt vt(100, 30);
    const std::vector<Step> steps{
        {"\033[1;25r", [](const PtyChild& p) { kill(p.pid, SIGTSTP); }},
        {"\033[r", [](const PtyChild&) {}},
        {"\033[1;25r", [](const PtyChild& p) { kill(p.pid, SIGTERM); }},
    };
    const PtyRun run = runOnPty(vt, dir, {song, "-A-", "-S1"}, env, steps);
    EXPECT_EQ(run.exit_code, 128 + SIGTERM);
    ASSERT_EQ(run.stepsDone, 3) << run.output;
    expectRegionAtBottom(vt, Screen::parse(skq::test::readFile(dir / "screen.txt")),
                         {1, 5, 6, 7, 8});
    expectTerminalPutBack(vt, run);
}

TEST(TerminalRegion, NarrowAndLowTerminal) {
    TempDir dir;
    const std::string song = dir.write("song.mid", notes(4).bytes()).string();
    Vt vt(60, 8);
    const PtyRun run = runOnPty(vt, dir, {song, "-A-", "-S1"},
                                {{"SKQ_DRIVER_CONFIG", driverConfig(dir)},
                                 {"SKQ_SCREEN", (dir / "screen.txt").string()},
                                 {"TERM", "xterm"}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // Half of the rows for the first four status rows, cut to the terminal's width.
    expectRegionAtBottom(vt, Screen::parse(skq::test::readFile(dir / "screen.txt")), {1, 5, 6, 7});
    expectTerminalPutBack(vt, run);
}

TEST(TerminalRegion, GrowsWithTheRowsThatAreWritten) {
    // Receive-only mode: the input monitor fills row 3 and then row 4 as bytes arrive, and a key
    // typed on the terminal ends the program.
    TempDir dir;
    const auto fifo = dir / "input";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int input = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(input, 0);
    auto send = [input](int count) {
        const std::string bytes(size_t(count), '\x01');
        [[maybe_unused]] auto n = write(input, bytes.data(), bytes.size());
    };
    const std::map<std::string, std::string> env{
        {"SKQ_DRIVER_CONFIG", driverConfig(dir, "input = \"" + fifo.string() + "\"\n")},
        {"SKQ_SCREEN", (dir / "screen.txt").string()},
        {"TERM", "xterm"}};
    Vt vt(100, 30);
    const std::vector<Step> steps{
        {"Type [ESC] to exit the program", [&](const PtyChild&) { send(3); }},
        {"\033[1;29r", [&](const PtyChild&) { send(27); }},
        {"\033[1;28r", [](const PtyChild& p) { p.type("\033"); }},
    };
    const PtyRun run = runOnPty(vt, dir, {"song.mid", "-I"}, env, steps);
    close(input);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    ASSERT_EQ(run.stepsDone, 3) << run.output;
    expectRegionAtBottom(vt, Screen::parse(skq::test::readFile(dir / "screen.txt")), {3, 4});
    expectTerminalPutBack(vt, run);
    // The text stays where it was: the first line printed is on the terminal's first row.
    EXPECT_EQ(Vt::text(vt.grid()[1]), "TALMO SKQ MIDI Output Test Program, 01.00");
}

TEST(TerminalRegion, NothingPaintedOnADumbTerminal) {
    for (const char* term : {"dumb", ""}) {
        SCOPED_TRACE(std::string("TERM=") + term);
        TempDir dir;
        const std::string song = dir.write("song.mid", notes(4).bytes()).string();
        Vt vt(100, 30);
        const PtyRun run = runOnPty(vt, dir, {song, "-A-", "-S1"},
                                    {{"SKQ_DRIVER_CONFIG", driverConfig(dir)}, {"TERM", term}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(run.output.find('\033'), std::string::npos) << run.output;
        EXPECT_TRUE(run.termiosKept);
    }
}

}  // namespace

// On the real clock, with a port open the machine runs ahead of the host: a key typed mid-song
// still wakes it at once. ESC's All Notes Off reaches the port within the lead, the wait that
// tells a lone ESC from a key's sequence, and a margin for a loaded host.
TEST(TerminalKeys, AnEscapeMidSongIsActedOnWithinTheLead) {
    TempDir dir;
    const auto fifo = dir / "port";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    std::atomic<Clock::time_point> typedAt{Clock::time_point::max()};
    std::vector<uint8_t> after;  // what came after the key
    Clock::time_point firstAfter = Clock::time_point::max();
    std::thread reader([&] {
        while (!done.load()) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5);
            uint8_t buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) continue;
            const auto now = Clock::now();
            if (now < typedAt.load()) continue;
            if (after.empty()) firstAfter = now;
            after.insert(after.end(), buf, buf + n);
        }
    });
    const std::string config =
        dir.write("driver.toml",
                  "[[device]]\nclass = \"midi\"\nproduct = \"Port\"\npreference = 0\n"
                  "backend = \"port\"\nport = \"" +
                      fifo.string() + "\"\n")
            .string();
    const std::string song = dir.write("song.mid", lastsADay().bytes()).string();
    std::map<std::string, std::string> env{
        {"SKQ_DRIVER_CONFIG", config}, {"SKQ_CLOCK", "real"}, {"TERM", "xterm"}};
    const std::vector<Step> steps = {{MarginsSet, [&](const PtyChild& p) {
                                          p.pump(std::chrono::milliseconds(500));  // mid-song
                                          typedAt = Clock::now();
                                          p.type("\033");
                                      }}};
    Vt vt(100, 30);
    const PtyRun run = runOnPty(vt, dir, {song, "-A-", "-S1"}, env, steps);
    done = true;
    reader.join();
    ::close(fd);
    EXPECT_EQ(run.exit_code, 255) << run.output;
    ASSERT_EQ(run.stepsDone, 1);
    ASSERT_GE(after.size(), 3u) << "nothing reached the port after the key";
    EXPECT_EQ(after[0], 0xB0);  // All Notes Off, channel 1 first
    EXPECT_EQ(after[1], 0x7B);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(firstAfter - typedAt.load());
    EXPECT_LE(took.count(), 10 + 30 + 200) << "ms from the key to its All Notes Off";
}
