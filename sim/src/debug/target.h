#pragma once
// What the GDB server needs of the machine it debugs. The board implements it; the server owns the
// protocol and the connection.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/watch.h"

namespace ksim::debug {

// One line for the user about the debugger's doings (standard error by default).
using DebugLog = std::function<void(std::string_view line)>;

// Signal numbers as gdb's remote protocol spells them.
enum class Signal : uint8_t { Int = 2, Ill = 4, Trap = 5, Segv = 11 };

// Why the target stopped (or that the run is over).
struct StopEvent {
    enum class Kind : uint8_t { Stopped, Exited } kind = Kind::Stopped;
    Signal signal = Signal::Trap;
    // HistoryBegin: going back, the target reached the start of what it recorded (and stands there).
    enum class Cause : uint8_t { None, Breakpoint, Watchpoint, HistoryBegin } cause = Cause::None;
    WatchKind watch = WatchKind::Write;
    uint32_t watch_addr = 0;   // the watched address that was accessed
    int exit_code = 0;

    static StopEvent signalled(Signal s) { return {Kind::Stopped, s}; }
    static StopEvent exited(int code)
    {
        StopEvent e;
        e.kind = Kind::Exited;
        e.exit_code = code;
        return e;
    }
};

// Reverse*: back in time, to the instruction before, or to the last breakpoint or watchpoint hit before now.
enum class Resume : uint8_t { Continue, Step, ReverseContinue, ReverseStep };

class DebugTarget {
public:
    virtual ~DebugTarget() = default;

    // Registers by the numbers of the target description (see target_xml.h); nullopt: not readable.
    virtual std::optional<uint64_t> read_register(unsigned regnum) = 0;
    virtual bool write_register(unsigned regnum, uint64_t value) = 0;
    // Memory as the debugger sees it: RAM and flash directly, peripheral registers without side effects on
    // read. False where nothing is mapped.
    virtual bool read_memory(uint32_t addr, std::span<uint8_t> out) = 0;
    virtual bool write_memory(uint32_t addr, std::span<const uint8_t> in) = 0;

    // Flash as a probe programs it (gdb's `load`): erase whole sectors to 0xFF, then program the bytes, then
    // done (new code runs from there). The server checks the addresses against the memory map first.
    virtual bool erase_flash(uint32_t addr, uint32_t len) = 0;
    virtual bool write_flash(uint32_t addr, std::span<const uint8_t> in) = 0;
    virtual void flash_done() {}

    virtual bool set_breakpoint(uint32_t addr, bool insert) = 0;
    virtual bool set_watchpoint(WatchKind kind, uint32_t addr, uint32_t len, bool insert) = 0;

    // Runs until a stop (a step is one instruction), or nullopt when it paused on its own and is to be resumed.
    // Going back is only asked of a target that can (reversible()).
    virtual std::optional<StopEvent> resume(Resume how) = 0;
    virtual bool reversible() const { return false; }
    // From another thread while resume() runs: stop as soon as possible (resume() then reports Signal::Int).
    virtual void interrupt() = 0;
    // Why the target is stopped now (the answer to '?').
    virtual StopEvent stop_reason() const = 0;

    struct MonitorReply {
        // Unknown: not a command of the board's (the text says which there are); Failed: it could not be
        // carried out (the text says why).
        enum class Result : uint8_t { Done, Unknown, Failed } result;
        std::string text;
        bool ok() const { return result == Result::Done; }
    };
    virtual MonitorReply monitor(std::string_view command) = 0;

    // The debugger leaves: every breakpoint and watchpoint goes.
    virtual void detach() = 0;
};

}  // namespace ksim::debug
