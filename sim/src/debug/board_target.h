#pragma once
// The kestrel board as the debugger's target: registers and memory of the core, breakpoints and
// watchpoints, the run in slices of simulated time, and the board's monitor commands. Simulated time only
// moves while the target runs.
#include <functional>
#include <optional>
#include <vector>

#include "run/session.h"
#include "debug/monitor.h"
#include "debug/target.h"
#include "debug/target_xml.h"

namespace ksim::debug {

class BoardTarget final : public DebugTarget {
public:
    // The run ends (the debugger is told the program exited) at `end_s` simulated seconds.
    BoardTarget(Session& session, double end_s);
    ~BoardTarget() override;

    std::optional<uint64_t> read_register(unsigned regnum) override;
    bool write_register(unsigned regnum, uint64_t value) override;
    bool read_memory(uint32_t addr, std::span<uint8_t> out) override;
    bool write_memory(uint32_t addr, std::span<const uint8_t> in) override;
    bool set_breakpoint(uint32_t addr, bool insert) override;
    bool set_watchpoint(WatchKind kind, uint32_t addr, uint32_t len, bool insert) override;
    std::optional<StopEvent> resume(Resume how) override;
    void interrupt() override { board_.cpu().request_stop(); }
    StopEvent stop_reason() const override { return last_; }
    MonitorReply monitor(std::string_view command) override;
    void detach() override;

private:
    std::optional<uint32_t> core(ArchReg r) const;
    bool set_core(ArchReg r, uint32_t v);
    std::optional<StopEvent> stopped(StopReason why);

    Session& session_;
    Board& board_;
    double end_s_;
    std::vector<ksim::Watchpoint> watches_;   // the debugger's own (a traced symbol's are not reported to it)
    StopEvent last_ = StopEvent::signalled(Signal::Trap);
    std::optional<CpuFault> fault_;         // stopped at this fault: registers as at the faulting instruction
    BoardMonitor monitor_;
};

}  // namespace ksim::debug
