#pragma once
// `monitor` commands of the debugger on the kestrel board: simulated time, the display, the switches, the
// sensor's phase, a reset, and what the last fault was.
#include <functional>
#include <string>
#include <string_view>

#include "run/session.h"
#include "debug/target.h"

namespace ksim::debug {

class BoardMonitor {
public:
    struct Hooks {
        std::function<void()> reset;              // chip and CPU reset, target halted at the reset vector
        std::function<std::string()> fault;       // the last fault explained, or that there was none
    };
    BoardMonitor(Session& session, Hooks hooks) : session_(session), hooks_(std::move(hooks)) {}
    DebugTarget::MonitorReply run(std::string_view command);
    static const char* help();

private:
    Session& session_;
    Hooks hooks_;
};

}  // namespace ksim::debug
