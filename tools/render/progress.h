// What skq-render shows while it works: on a terminal a bar for each running render (song
// position of song length) under the lines of the songs done; elsewhere plain lines only.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace skq::render {

struct BarState {
    std::string name;
    std::optional<double> position_s;  // nothing: the file does not tell yet (FLAC)
    double length_s = 0;
};

class Progress {
  public:
    // terminal: whether standard output is one; quiet: only failures, on standard error.
    Progress(bool terminal, bool quiet) : terminal_(terminal), quiet_(quiet) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool terminal() const { return terminal_ && !quiet_; }
    // Draws the bars anew in place of the last ones (a terminal only).
    void draw(const std::vector<BarState>& bars);
    // A line that stays: on standard output, or on standard error for a failure. Control bytes
    // in the names it holds are shown escaped, so that a name cannot split or paint the line.
    void note(const std::string& line);
    void failure(const std::string& line);

  private:
    void clear();
    bool terminal_;
    bool quiet_;
    int drawn_ = 0;  // lines of bars on the screen
};

// m:ss, or h:mm:ss from an hour on.
std::string clockText(double seconds);

}  // namespace skq::render
