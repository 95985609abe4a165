// The process's one machine, which the programs and the library reach through machine().
#include "machine/machine.h"

namespace skq {

namespace {
std::unique_ptr<Machine>& processMachine() {
    static std::unique_ptr<Machine> m;
    return m;
}
}  // namespace

Machine& machine() {
    auto& m = processMachine();
    if (!m) m = std::make_unique<Machine>(MachineConfig::fromEnvironment());
    return *m;
}

Machine& resetMachine(MachineConfig config) {
    auto& m = processMachine();
    m.reset();
    m = std::make_unique<Machine>(std::move(config));
    return *m;
}

int runProgram(const std::function<int()>& body) {
    try {
        machine().exit(body());
    } catch (const MachineExit& e) {
        return e.code;
    }
}

}  // namespace skq
