// tuneplay run end to end against one MIDI device whose capture backend logs every msMIDImsg
// call ("time\tbytes" per line), in a temporary folder that is the program's current folder.
#pragma once
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace skq::test {

class CaptureRig {
  public:
    // device_keys: further TOML lines of the [[device]] table.
    explicit CaptureRig(const std::string& device_keys = "") {
        config_ = dir_.write("driver.toml",
                             "[[device]]\n"
                             "class = \"midi\"\n"
                             "product = \"Capture\"\n"
                             "preference = 0\n"
                             "backend = \"capture\"\n"
                             "capture = \"" +
                                 capture().string() + "\"\n" + device_keys + "\n");
    }

    const TempDir& dir() const { return dir_; }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        return dir_.write(name, bytes);
    }
    std::filesystem::path capture() const { return dir_ / "capture.log"; }

    RunResult play(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) const {
        RunOptions options;
        options.cwd = dir_.path();
        options.env = env;
        options.env["SKQ_DRIVER_CONFIG"] = config_.string();
        options.timeout_s = 60;
        return run("tuneplay", args, options);
    }

    // The bytes of each msMIDImsg call, as the log writes them ("90 3c 40").
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(capture()));
        for (std::string line; std::getline(in, line);) {
            auto tab = line.find('\t');
            out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        }
        return out;
    }

    // All bytes the device received, as one stream ("90 3c 40 3e 40").
    std::string stream() const {
        std::string s;
        for (const auto& c : calls()) s += (s.empty() ? "" : " ") + c;
        return s;
    }

  private:
    TempDir dir_;
    std::filesystem::path config_;
};

}  // namespace skq::test
