// The process's one machine, which the programs and the library reach through machine().
#include <cstdio>
#include <cstdlib>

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
    if (!m) {
        // Only the kit's own code asks for it: whoever starts a program installs one first.
        std::fputs("the process's machine is asked for before one is installed\n", stderr);
        std::abort();
    }
    return *m;
}

bool haveMachine() {
    return processMachine() != nullptr;
}

Machine& resetMachine(MachineConfig config, MachineHost host) {
    auto& m = processMachine();
    m.reset();
    m = std::make_unique<Machine>(std::move(config), std::move(host));
    return *m;
}

int runProgram(const std::function<int()>& body) {
    try {
        Machine& m = machine();
        m.setExitHandler([](int code) { throw MachineExit{code}; });
        m.exit(body());
    } catch (const MachineExit& e) {
        return e.code;
    }
}

}  // namespace skq
