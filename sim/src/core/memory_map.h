#pragma once
// The address ranges a Cortex-M core sees, as the chip lays them out. The chip fills this in; the core
// only knows what kind of memory each range is.
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace ksim {

struct AddressRange {
    uint32_t base = 0;
    uint32_t size = 0;
    constexpr bool contains(uint32_t addr, uint32_t n = 1) const
    {
        return addr >= base && addr - base < size && n <= size - (addr - base);
    }
    constexpr uint32_t end() const { return base + size; }   // one past; 0 when the range ends at 4 GiB
};

struct MemoryMap {
    AddressRange flash;         // code, read-only to the core
    AddressRange boot_alias;    // flash mirrored at 0 (BOOT0 low)
    AddressRange sram;          // main SRAM: stack, data, exception frames
    AddressRange ccm;           // core-coupled data RAM
    AddressRange peripherals;   // memory-mapped peripherals, through the bus
    AddressRange system;        // private peripheral bus (NVIC, SCB, SysTick, ...), through the bus
};

// An image the core cannot place in its memory.
struct LoadError : std::runtime_error { using std::runtime_error::runtime_error; };

// Bytes an image puts into memory before reset (initialised data lives in flash at its load address).
struct LoadSegment {
    uint32_t paddr;   // load address
    std::vector<uint8_t> bytes;
    uint32_t memsz;
};

// What the core needs to know of the flash interface: wait states on an instruction or literal fetch.
// The flash interface sets them as its latency register changes; the core reads them on every block, so
// the read is a plain load.
class FlashTiming {
public:
    unsigned wait_states() const { return wait_states_; }

protected:
    FlashTiming() = default;
    ~FlashTiming() = default;
    void set_wait_states(unsigned n) { wait_states_ = n; }

private:
    unsigned wait_states_ = 0;
};

}  // namespace ksim
