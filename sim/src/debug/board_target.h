#pragma once
// The kestrel board as the debugger's target: registers and memory of the core, breakpoints and
// watchpoints, the run in slices of simulated time, and the board's monitor commands. Simulated time only
// moves while the target runs. While the debugger is attached the run is recorded (run/timeline.h), and the
// target goes back in it: a step back re-runs from the checkpoint before and stops one instruction short; a
// continue back re-runs each stretch between checkpoints, newest first, noting the debugger's breakpoint and
// watchpoint hits, and goes to the last one.
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "run/session.h"
#include "run/timeline.h"
#include "debug/monitor.h"
#include "debug/target.h"
#include "debug/target_xml.h"

namespace ksim::debug {

class BoardTarget final : public DebugTarget {
public:
    // The run ends (the debugger is told the program exited) at `end_s` simulated seconds. `log` gets the
    // notes for the user (standard error by default).
    BoardTarget(Session& session, double end_s, DebugLog log = {}, Timeline::Config history = {});
    ~BoardTarget() override;

    std::optional<uint64_t> read_register(unsigned regnum) override;
    bool write_register(unsigned regnum, uint64_t value) override;
    bool read_memory(uint32_t addr, std::span<uint8_t> out) override;
    bool write_memory(uint32_t addr, std::span<const uint8_t> in) override;
    bool erase_flash(uint32_t addr, uint32_t len) override;
    bool write_flash(uint32_t addr, std::span<const uint8_t> in) override;
    bool set_breakpoint(uint32_t addr, bool insert) override;
    bool set_watchpoint(WatchKind kind, uint32_t addr, uint32_t len, bool insert) override;
    std::optional<StopEvent> resume(Resume how) override;
    void interrupt() override { board_.cpu().request_stop(); }
    StopEvent stop_reason() const override { return last_; }
    MonitorReply monitor(std::string_view command) override;
    void detach() override;
    // Not with a core that takes no snapshots (history().why() says so).
    bool reversible() const override { return timeline_.recording(); }
    const Timeline& history() const { return timeline_; }

    // Wall-clock time spent inside resume(): the rest of the debugger's session the board stood halted.
    std::chrono::steady_clock::duration running_time() const { return running_; }

private:
    std::optional<StopEvent> run(Resume how);
    void note_zeros(uint32_t from, uint32_t to);
    std::optional<uint32_t> core(ArchReg r) const;
    bool set_core(ArchReg r, uint32_t v);
    std::optional<StopEvent> stopped(StopReason why);
    std::optional<StopEvent> reverse_step();
    std::optional<StopEvent> reverse_continue();
    StopEvent history_begin();
    // A debug stop the debugger asked for: a breakpoint of its own, or a watched access of one of its
    // watchpoints (a traced symbol's are not).
    bool debuggers_stop(StopReason r) const;

    Session& session_;
    Board& board_;
    double end_s_;
    std::vector<ksim::Watchpoint> watches_;   // the debugger's own (a traced symbol's are not reported to it)
    StopEvent last_ = StopEvent::signalled(Signal::Trap);
    std::optional<CpuFault> fault_;         // stopped at this fault: registers as at the faulting instruction
    BoardMonitor monitor_;
    Timeline timeline_;
    DebugLog log_;
    std::set<std::pair<uint32_t, uint32_t>> noted_;   // device ranges already reported as read as 0
    std::chrono::steady_clock::duration running_{};
};

}  // namespace ksim::debug
