/*
 * Provides a MIDI backend that opens without touching any device and discards its messages, so
 * make needs neither clock nor settings.
 */
#include "devices/null/null_backend.h"

namespace skq::devices {

namespace {

class NullBackend final : public MidiBackend {
  public:
    // The error text stays untouched, as there is nothing to fail.
    bool open(std::string&) override { return true; }
    void close() override {}
    void message(std::span<const uint8_t>, uint64_t) override {}
    bool takesTimedMessages() const override { return true; }  // nothing is delivered
};

}  // namespace

std::unique_ptr<MidiBackend> NullSettings::make(const DeviceClock&, const NullSettings&,
                                                std::string&) {
    return std::make_unique<NullBackend>();
}

}  // namespace skq::devices
