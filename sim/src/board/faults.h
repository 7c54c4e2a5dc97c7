#pragma once
// Faults of the board a user can switch on to see what the firmware does: a dead crystal, a stuck or open
// analog input, no excitation reaching the sensor, bouncing switches, an unplugged display.
#include <cstdint>
#include <string>
#include <string_view>

namespace ksim {

enum class FaultKind : uint8_t { HseDead, AdcStuck, AdcOpen, ExcitationOpen, SwitchBounce, LcdUnplugged };

struct BoardFault {
    FaultKind kind;
    double at_s = 0;      // in effect from this simulated time on
    uint32_t param = 0;   // adc-stuck: the code; switch-bounce: the chatter in milliseconds
};

// "NAME[:PARAM][@T]"; throws std::invalid_argument with a one-line reason.
BoardFault parse_fault(std::string_view text);
// The NAME of a fault as --fault takes it ("hse-dead"); whether it takes a parameter.
std::string_view fault_name(FaultKind kind);
bool fault_has_param(FaultKind kind);
std::string_view fault_help();

}  // namespace ksim
