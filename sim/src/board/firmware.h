#pragma once
// What the board knows of the firmware it is built for: the globals a status line reads, the interrupt that
// runs the sample handler and the length of a window.
#include <cstdint>

#include "chip/stm32f407_map.h"

namespace ksim::firmware {

inline constexpr const char* kQuPer = "QuPer";                           // the quarter period in timer ticks
inline constexpr unsigned kSampleIrq = stm32f407::irq::ADC;             // ADC1's end of conversion
inline constexpr uint64_t kConversionsPerWindow = 2048 * 4;             // sample interrupts per window

}  // namespace ksim::firmware
