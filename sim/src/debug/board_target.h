#pragma once
// The kestrel board as the debugger's target: registers and memory of the core, breakpoints and
// watchpoints, the run in slices of simulated time, and the board's monitor commands. Simulated time only
// moves while the target runs.
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "run/session.h"
#include "debug/monitor.h"
#include "image/source_map.h"
#include "debug/target.h"
#include "debug/target_xml.h"

namespace ksim::debug {

class BoardTarget final : public DebugTarget {
public:
    // The run ends (the debugger is told the program exited) at `end_s` simulated seconds.
    BoardTarget(Session& session, const SourceMap& sources, double end_s);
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
    MonitorReply monitor(std::string_view command) override { return monitor_.run(command); }
    void detach() override;

    // The first firmware fault the debugger saw (the core forgets it when the debugger goes on).
    const std::optional<CpuFault>& first_fault() const { return first_fault_; }

private:
    std::optional<uint32_t> core(ArchReg r) const;
    bool set_core(ArchReg r, uint32_t v);
    std::string explain_fault() const;
    std::optional<StopEvent> stopped(StopReason why);

    struct Watch { WatchKind kind; uint32_t addr; uint32_t len; };
    Board& board_;
    const SourceMap& sources_;
    double end_s_;
    std::set<uint32_t> breaks_;
    std::vector<Watch> watches_;
    StopEvent last_ = StopEvent::signalled(Signal::Trap);
    std::optional<CpuFault> fault_;         // stopped at this fault: registers as at the faulting instruction
    std::optional<CpuFault> first_fault_;
    BoardMonitor monitor_;
};

}  // namespace ksim::debug
