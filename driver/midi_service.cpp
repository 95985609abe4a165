// Placeholder MIDI service: passes each call's bytes on as they came. Replaced by the full
// stream parser, active sensing and input reader.
#include "driver/midi_service.h"

namespace skq::driver {

void MidiStreamParser::feed(std::span<const uint8_t> bytes, const Emit& emit) { emit(bytes); }
void MidiStreamParser::reset() {}

MidiService::MidiService(std::unique_ptr<MidiBackend> backend, std::string input)
    : backend_(std::move(backend)), inputPath_(std::move(input)) {}
MidiService::~MidiService() = default;
bool MidiService::open(std::string& error) { return backend_->open(error); }
void MidiService::close() { backend_->close(); }
void MidiService::midiMessage(std::span<const uint8_t> bytes, uint64_t now) {
    backend_->rawCall(bytes, now);
    parser_.feed(bytes, [&](std::span<const uint8_t> m) { backend_->message(m, now); });
}
void MidiService::globalReset(uint64_t now) { backend_->globalReset(now); }
void MidiService::timerTick(uint64_t now) { backend_->timerTick(now); }
uint16_t MidiService::lastError() { return backend_->lastError(); }
std::optional<int32_t> MidiService::deviceCheck(uint16_t code, uint32_t value) {
    return backend_->deviceCheck(code, value);
}
void MidiService::poll(uint64_t) {}
std::optional<uint64_t> MidiService::nextEventCounts() const { return std::nullopt; }
std::vector<uint8_t> MidiService::receive() { return backend_->receive(); }
int MidiService::inputFd() const { return backend_->inputFd(); }

}  // namespace skq::driver
