#pragma once
// `monitor` commands of the debugger: the board's commands (run/commands.h) as words, "NAME ARG..." or
// "NAME KEY=VALUE...", and `help`.
#include <string>
#include <string_view>

#include "debug/target.h"
#include "run/session.h"

namespace ksim::debug {

class BoardMonitor {
public:
    explicit BoardMonitor(Session& session) : session_(session) {}
    DebugTarget::MonitorReply run(std::string_view command);
    static std::string help();

private:
    Session& session_;
};

}  // namespace ksim::debug
