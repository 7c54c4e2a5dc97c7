#pragma once
// The kestrel board as the debugger's target: registers and memory of the core, breakpoints and
// watchpoints, the run in slices of simulated time, and the board's monitor commands. Simulated time only
// moves while the target runs.
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "run/session.h"
#include "debug/monitor.h"
#include "debug/target.h"
#include "debug/target_xml.h"

namespace ksim::debug {

class BoardTarget final : public DebugTarget {
public:
    // The run ends (the debugger is told the program exited) at `end_s` simulated seconds. `log` gets the
    // notes for the user (standard error by default).
    BoardTarget(Session& session, double end_s, DebugLog log = {});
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

    // Wall-clock time spent inside resume(): the rest of the debugger's session the board stood halted.
    std::chrono::steady_clock::duration running_time() const { return running_; }

private:
    std::optional<StopEvent> run(Resume how);
    void note_zeros(uint32_t from, uint32_t to);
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
    DebugLog log_;
    std::set<std::pair<uint32_t, uint32_t>> noted_;   // device ranges already reported as read as 0
    std::chrono::steady_clock::duration running_{};
};

}  // namespace ksim::debug
