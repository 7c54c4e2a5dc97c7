/*
 * Holds one constant table that explains diagnostic kinds in words, and gives access to it whole
 * or by name. The names come from constants of the parts that report them, so a changed constant
 * carries over here, while the meanings are written by hand and must be kept in step with what the
 * models do. Nothing is built or changed at run time, so both functions can be called from several
 * threads at once.
 */
#include "trace/diag_kinds.h"

#include "board/hd44780.h"
#include "board/stall_watch.h"
#include "core/diagnostics.h"
#include "core/scs.h"
#include "periph/adc.h"
#include "periph/gpio.h"
#include "periph/rcc.h"

namespace ksim {

namespace {
// Each name must occur once: the lookup stops at the first match, so a second entry of the same
// name would show in the full list but never be found by name. A source such as "ADC1, ADC2, ADC3"
// is one text for the reader; no code here splits it.
constexpr DiagnosticKind kKinds[] = {
    {diag::Unmodelled, "BUS or the block",
     "a register (or a width) the board does not model: a read gives 0, a write is lost"},
    {diag::ClockOff, "the block", "a block whose clock is off in RCC: a read gives 0, a write is lost"},
    {diag::UnmodelledField, "the block", "a field the model does not reproduce was set: it has no effect here"},
    {diag::Reserved, "the block", "reserved bits written with other than their reset value"},
    {diag::ReadOnly, "the block", "a write to a read-only register or field: ignored"},
    {adc_diag::Overrun, "ADC1, ADC2, ADC3",
     "a result replaced one not yet read (OVR); ADC2's by design, the firmware never reads it"},
    {adc_diag::TriggerOff, "ADC1, ADC2, ADC3", "a trigger or SWSTART while the converter is off (ADON = 0): ignored"},
    {adc_diag::TriggerUnstable, "ADC1, ADC2, ADC3", "a trigger within tSTAB of the converter's power-up: ignored"},
    {adc_diag::TriggerBusy, "ADC1, ADC2, ADC3", "a trigger while a conversion was under way: ignored"},
    {adc_diag::TriggerOverrun, "ADC1, ADC2, ADC3", "a trigger while OVR = 1: ignored"},
    {adc_diag::SetupWhileOn, "ADC1, ADC2, ADC3, ADC_COMMON",
     "a set-up field changed while a converter is on (applied)"},
    {adc_diag::SequenceRestart, "ADC1, ADC2, ADC3", "SQRx written during a conversion: the sequence starts again"},
    {adc_diag::SpuriousSlaveStart, "ADC2", "dual mode: the slave's own trigger started a conversion of its own"},
    {adc_diag::BadChannel, "ADC1, ADC2, ADC3", "a rank of the sequence holds a channel above 18"},
    {adc_diag::SlaveMissed, "ADC_COMMON",
     "dual mode: the master started a conversion that the slave, off or busy, could not"},
    {adc_diag::UnmodelledMode, "ADC_COMMON",
     "a trigger while ADC_CCR.MULTI selects a mode the board does not model: ignored"},
    {gpio_diag::Contention, "GPIOx", "a pin driven at opposite levels by the port and by a part of the board"},
    {scs_diag::BadKey, "SCS", "AIRCR written without VECTKEY: ignored"},
    {scs_diag::SystemReset, "SCS", "AIRCR.SYSRESETREQ: the chip reset"},
    {rcc_diag::ClockUnsupported, "RCC",
     "a clock set-up the chip cannot make: the run ends there as a firmware fault"},
    {Hd44780::kIgnored, "LCD", "a write while the display has no supply yet or is in its internal reset: lost"},
    {Hd44780::kTiming, "LCD", "a write cycle or an initialisation wait shorter than the HD44780 needs"},
    {Hd44780::kBusy, "LCD", "a write while the controller executes an instruction (busy)"},
    {Hd44780::kProtocol, "LCD", "a read cycle, an undefined instruction or a write the controller cannot take"},
    {StallWatch::kKind, StallWatch::kSource,
     "the core polled one device register for over 100 ms with no interrupt taken"},
};
}  // namespace

// The span views the static table, so it stays valid for the whole run and keeps the table's
// order.
std::span<const DiagnosticKind> diagnostic_kinds() { return kKinds; }

// Compares whole names, case included. The pointer leads into the static table and is not to be
// freed; it is null for an unknown name, so the caller must check it.
const DiagnosticKind* find_diagnostic_kind(std::string_view name)
{
    for (const auto& k : kKinds)
        if (k.name == name) return &k;
    return nullptr;
}

}  // namespace ksim
