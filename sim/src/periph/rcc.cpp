/*
 * Models the clock tree: register writes start oscillators, choose the system clock and set the
 * bus dividers, and the resulting HCLK goes to the shared Clock. Turning on the crystal oscillator
 * or the PLL schedules an event, and its handler sets the ready bit after the start-up time.
 * try_switch() moves sws_, the source really in use, only to a ready source whose frequencies stay
 * within the limits; a refused setting goes to unsupported() and the old clock runs on. Rates are
 * not cached but worked out from the registers and sws_ on each call.
 */
#include "periph/rcc.h"

namespace ksim {

using regs::Field;

namespace {
constexpr uint64_t kHsiHz = 16'000'000;

// Cuts the six-decimal text of std::to_string to six characters: 168e6 becomes "168.00 MHz" and
// 2.5e6 becomes "2.5000 MHz".
std::string mhz(double hz) { return std::to_string(hz / 1e6).substr(0, 6) + " MHz"; }

// CR
constexpr uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16, kHserdy = 1u << 17, kPllon = 1u << 24,
                   kPllrdy = 1u << 25;
// PLLCFGR
constexpr uint32_t kPllsrcHse = 1u << 22;
// CFGR
constexpr uint32_t kSws = 3u << 2, kPrescalers = 0x0000'FCF0;   // HPRE, PPRE1, PPRE2
// CSR
constexpr uint32_t kRmvf = 1u << 24, kResetFlags = 0xFE00'0000;

// With bit 3 clear HCLK is SYSCLK undivided. Otherwise the low three bits pick the divider: 0b1001
// gives 4, and 0b1100 gives 64, as the series has no 32.
unsigned ahb_div(uint32_t hpre)
{
    static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & 8) ? kDiv[hpre & 7] : 1;
}

// With bit 2 clear the bus runs at HCLK. Otherwise the low two bits shift 2 up: 0b100 gives 2,
// 0b101 gives 4 and 0b111 gives 16.
unsigned apb_div_of(uint32_t ppre) { return (ppre & 4) ? 2u << (ppre & 3) : 1u; }

constexpr std::string_view kNoReset = "peripheral resets through RCC are not modelled";
constexpr std::string_view kNoSleep = "sleep mode does not gate clocks here";
constexpr std::string_view kNoMco = "the MCO outputs are not modelled";
}  // namespace

// ---- register tables (RM0090, RCC registers)

struct Rcc::Tables {
    using Row = regs::Register<RccReg>;
    // The ready bits are read-only to firmware. HSERDY and PLLRDY are set by the scheduled events
    // and HSIRDY by on_cr().
    static constexpr Field kCr[] = {
        regs::rw("HSION", 0), regs::ro("HSIRDY", 1), regs::tag("HSITRIM", 3, 5, "HSI trimming is not modelled"),
        regs::ro("HSICAL", 8, 8), regs::rw("HSEON", 16), regs::ro("HSERDY", 17),
        regs::tag("HSEBYP", 18, 1, "an external clock on OSC_IN is not modelled; the crystal's start-up applies"),
        regs::tag("CSSON", 19, 1, "the clock security system is not modelled"), regs::rw("PLLON", 24),
        regs::ro("PLLRDY", 25), regs::tag("PLLI2SON", 26, 1, "the I2S PLL is not modelled; it never locks"),
        regs::ro("PLLI2SRDY", 27),
    };
    // The reset value 0x24003010 reads as PLLM 16, PLLN 192, a PLLP field of 0 (divide by 2) and
    // the HSI as source, which makes 16 MHz / 16 * 192 / 2 = 96 MHz.
    static constexpr Field kPllcfgr[] = {
        regs::rw("PLLM", 0, 6), regs::rw("PLLN", 6, 9), regs::rw("PLLP", 16, 2), regs::rw("PLLSRC", 22),
        regs::rw("PLLQ", 24, 4),
    };
    // SWS is not kept in the stored word; get_cfgr() puts it in from sws_ at each read.
    static constexpr Field kCfgr[] = {
        regs::rw_except("SW", 0, 2, regs::values({3}), "not allowed; the clock stays"), regs::ro("SWS", 2, 2),
        regs::rw("HPRE", 4, 4), regs::rw("PPRE1", 10, 3), regs::rw("PPRE2", 13, 3),
        regs::tag("RTCPRE", 16, 5, "the RTC is not modelled"), regs::tag("MCO1", 21, 2, kNoMco),
        regs::tag("I2SSRC", 23, 1, "the I2S clock is not modelled"), regs::tag("MCO1PRE", 24, 3, kNoMco),
        regs::tag("MCO2PRE", 27, 3, kNoMco), regs::tag("MCO2", 30, 2, kNoMco),
    };
    static constexpr std::string_view kNoIrq = "clock interrupts are not modelled";
    // This register has no hooks and the oscillator events do not touch it, so the ready flags
    // here stay clear. Firmware sees readiness through CR.
    static constexpr Field kCir[] = {
        regs::ro("LSIRDYF", 0), regs::ro("LSERDYF", 1), regs::ro("HSIRDYF", 2), regs::ro("HSERDYF", 3),
        regs::ro("PLLRDYF", 4), regs::ro("PLLI2SRDYF", 5), regs::ro("CSSF", 7),
        regs::tag("LSIRDYIE", 8, 1, kNoIrq), regs::tag("LSERDYIE", 9, 1, kNoIrq), regs::tag("HSIRDYIE", 10, 1, kNoIrq),
        regs::tag("HSERDYIE", 11, 1, kNoIrq), regs::tag("PLLRDYIE", 12, 1, kNoIrq),
        regs::tag("PLLI2SRDYIE", 13, 1, kNoIrq),
        regs::wo("LSIRDYC", 16), regs::wo("LSERDYC", 17), regs::wo("HSIRDYC", 18), regs::wo("HSERDYC", 19),
        regs::wo("PLLRDYC", 20), regs::wo("PLLI2SRDYC", 21), regs::wo("CSSC", 23),
    };
    static constexpr Field kAhb1rstr[] = {
        regs::tag("GPIOARST", 0, 1, kNoReset), regs::tag("GPIOBRST", 1, 1, kNoReset),
        regs::tag("GPIOCRST", 2, 1, kNoReset), regs::tag("GPIODRST", 3, 1, kNoReset),
        regs::tag("GPIOERST", 4, 1, kNoReset), regs::tag("GPIOFRST", 5, 1, kNoReset),
        regs::tag("GPIOGRST", 6, 1, kNoReset), regs::tag("GPIOHRST", 7, 1, kNoReset),
        regs::tag("GPIOIRST", 8, 1, kNoReset), regs::tag("CRCRST", 12, 1, kNoReset),
        regs::tag("DMA1RST", 21, 1, kNoReset), regs::tag("DMA2RST", 22, 1, kNoReset),
        regs::tag("ETHMACRST", 25, 1, kNoReset), regs::tag("OTGHSRST", 29, 1, kNoReset),
    };
    static constexpr Field kAhb2rstr[] = {
        regs::tag("DCMIRST", 0, 1, kNoReset), regs::tag("CRYPRST", 4, 1, kNoReset),
        regs::tag("HASHRST", 5, 1, kNoReset), regs::tag("RNGRST", 6, 1, kNoReset),
        regs::tag("OTGFSRST", 7, 1, kNoReset),
    };
    static constexpr Field kAhb3rstr[] = {
        regs::tag("FSMCRST", 0, 1, kNoReset),
    };
    static constexpr Field kApb1rstr[] = {
        regs::tag("TIM2RST", 0, 1, kNoReset), regs::tag("TIM3RST", 1, 1, kNoReset),
        regs::tag("TIM4RST", 2, 1, kNoReset), regs::tag("TIM5RST", 3, 1, kNoReset),
        regs::tag("TIM6RST", 4, 1, kNoReset), regs::tag("TIM7RST", 5, 1, kNoReset),
        regs::tag("TIM12RST", 6, 1, kNoReset), regs::tag("TIM13RST", 7, 1, kNoReset),
        regs::tag("TIM14RST", 8, 1, kNoReset), regs::tag("WWDGRST", 11, 1, kNoReset),
        regs::tag("SPI2RST", 14, 1, kNoReset), regs::tag("SPI3RST", 15, 1, kNoReset),
        regs::tag("USART2RST", 17, 1, kNoReset), regs::tag("USART3RST", 18, 1, kNoReset),
        regs::tag("UART4RST", 19, 1, kNoReset), regs::tag("UART5RST", 20, 1, kNoReset),
        regs::tag("I2C1RST", 21, 1, kNoReset), regs::tag("I2C2RST", 22, 1, kNoReset),
        regs::tag("I2C3RST", 23, 1, kNoReset), regs::tag("CAN1RST", 25, 1, kNoReset),
        regs::tag("CAN2RST", 26, 1, kNoReset), regs::tag("PWRRST", 28, 1, kNoReset),
        regs::tag("DACRST", 29, 1, kNoReset),
    };
    static constexpr Field kApb2rstr[] = {
        regs::tag("TIM1RST", 0, 1, kNoReset), regs::tag("TIM8RST", 1, 1, kNoReset),
        regs::tag("USART1RST", 4, 1, kNoReset), regs::tag("USART6RST", 5, 1, kNoReset),
        regs::tag("ADCRST", 8, 1, kNoReset), regs::tag("SDIORST", 11, 1, kNoReset),
        regs::tag("SPI1RST", 12, 1, kNoReset), regs::tag("SYSCFGRST", 14, 1, kNoReset),
        regs::tag("TIM9RST", 16, 1, kNoReset), regs::tag("TIM10RST", 17, 1, kNoReset),
        regs::tag("TIM11RST", 18, 1, kNoReset),
    };
    // The enable registers need no write hook: enabled() looks at the stored bits when asked, and
    // enables() hands out the address of the word itself.
    static constexpr Field kAhb1enr[] = {
        regs::rw("GPIOAEN", 0), regs::rw("GPIOBEN", 1), regs::rw("GPIOCEN", 2), regs::rw("GPIODEN", 3),
        regs::rw("GPIOEEN", 4), regs::rw("GPIOFEN", 5), regs::rw("GPIOGEN", 6), regs::rw("GPIOHEN", 7),
        regs::rw("GPIOIEN", 8), regs::rw("CRCEN", 12), regs::rw("BKPSRAMEN", 18), regs::rw("CCMDATARAMEN", 20),
        regs::rw("DMA1EN", 21), regs::rw("DMA2EN", 22), regs::rw("ETHMACEN", 25), regs::rw("ETHMACTXEN", 26),
        regs::rw("ETHMACRXEN", 27), regs::rw("ETHMACPTPEN", 28), regs::rw("OTGHSEN", 29), regs::rw("OTGHSULPIEN", 30),
    };
    static constexpr Field kAhb2enr[] = {
        regs::rw("DCMIEN", 0), regs::rw("CRYPEN", 4), regs::rw("HASHEN", 5), regs::rw("RNGEN", 6),
        regs::rw("OTGFSEN", 7),
    };
    static constexpr Field kAhb3enr[] = {
        regs::rw("FSMCEN", 0),
    };
    static constexpr Field kApb1enr[] = {
        regs::rw("TIM2EN", 0), regs::rw("TIM3EN", 1), regs::rw("TIM4EN", 2), regs::rw("TIM5EN", 3),
        regs::rw("TIM6EN", 4), regs::rw("TIM7EN", 5), regs::rw("TIM12EN", 6), regs::rw("TIM13EN", 7),
        regs::rw("TIM14EN", 8), regs::rw("WWDGEN", 11), regs::rw("SPI2EN", 14), regs::rw("SPI3EN", 15),
        regs::rw("USART2EN", 17), regs::rw("USART3EN", 18), regs::rw("UART4EN", 19), regs::rw("UART5EN", 20),
        regs::rw("I2C1EN", 21), regs::rw("I2C2EN", 22), regs::rw("I2C3EN", 23), regs::rw("CAN1EN", 25),
        regs::rw("CAN2EN", 26), regs::rw("PWREN", 28), regs::rw("DACEN", 29),
    };
    static constexpr Field kApb2enr[] = {
        regs::rw("TIM1EN", 0), regs::rw("TIM8EN", 1), regs::rw("USART1EN", 4), regs::rw("USART6EN", 5),
        regs::rw("ADC1EN", 8), regs::rw("ADC2EN", 9), regs::rw("ADC3EN", 10), regs::rw("SDIOEN", 11),
        regs::rw("SPI1EN", 12), regs::rw("SYSCFGEN", 14), regs::rw("TIM9EN", 16), regs::rw("TIM10EN", 17),
        regs::rw("TIM11EN", 18),
    };
    // The reset values of the five low-power enable registers have a 1 in exactly the bits named
    // in their tables, so a new field here goes together with a bit in the reset value.
    static constexpr Field kAhb1lpenr[] = {
        regs::tag("GPIOALPEN", 0, 1, kNoSleep), regs::tag("GPIOBLPEN", 1, 1, kNoSleep),
        regs::tag("GPIOCLPEN", 2, 1, kNoSleep), regs::tag("GPIODLPEN", 3, 1, kNoSleep),
        regs::tag("GPIOELPEN", 4, 1, kNoSleep), regs::tag("GPIOFLPEN", 5, 1, kNoSleep),
        regs::tag("GPIOGLPEN", 6, 1, kNoSleep), regs::tag("GPIOHLPEN", 7, 1, kNoSleep),
        regs::tag("GPIOILPEN", 8, 1, kNoSleep), regs::tag("CRCLPEN", 12, 1, kNoSleep),
        regs::tag("FLITFLPEN", 15, 1, kNoSleep), regs::tag("SRAM1LPEN", 16, 1, kNoSleep),
        regs::tag("SRAM2LPEN", 17, 1, kNoSleep), regs::tag("BKPSRAMLPEN", 18, 1, kNoSleep),
        regs::tag("DMA1LPEN", 21, 1, kNoSleep), regs::tag("DMA2LPEN", 22, 1, kNoSleep),
        regs::tag("ETHMACLPEN", 25, 1, kNoSleep), regs::tag("ETHMACTXLPEN", 26, 1, kNoSleep),
        regs::tag("ETHMACRXLPEN", 27, 1, kNoSleep), regs::tag("ETHMACPTPLPEN", 28, 1, kNoSleep),
        regs::tag("OTGHSLPEN", 29, 1, kNoSleep), regs::tag("OTGHSULPILPEN", 30, 1, kNoSleep),
    };
    static constexpr Field kAhb2lpenr[] = {
        regs::tag("DCMILPEN", 0, 1, kNoSleep), regs::tag("CRYPLPEN", 4, 1, kNoSleep),
        regs::tag("HASHLPEN", 5, 1, kNoSleep), regs::tag("RNGLPEN", 6, 1, kNoSleep),
        regs::tag("OTGFSLPEN", 7, 1, kNoSleep),
    };
    static constexpr Field kAhb3lpenr[] = {
        regs::tag("FSMCLPEN", 0, 1, kNoSleep),
    };
    static constexpr Field kApb1lpenr[] = {
        regs::tag("TIM2LPEN", 0, 1, kNoSleep), regs::tag("TIM3LPEN", 1, 1, kNoSleep),
        regs::tag("TIM4LPEN", 2, 1, kNoSleep), regs::tag("TIM5LPEN", 3, 1, kNoSleep),
        regs::tag("TIM6LPEN", 4, 1, kNoSleep), regs::tag("TIM7LPEN", 5, 1, kNoSleep),
        regs::tag("TIM12LPEN", 6, 1, kNoSleep), regs::tag("TIM13LPEN", 7, 1, kNoSleep),
        regs::tag("TIM14LPEN", 8, 1, kNoSleep), regs::tag("WWDGLPEN", 11, 1, kNoSleep),
        regs::tag("SPI2LPEN", 14, 1, kNoSleep), regs::tag("SPI3LPEN", 15, 1, kNoSleep),
        regs::tag("USART2LPEN", 17, 1, kNoSleep), regs::tag("USART3LPEN", 18, 1, kNoSleep),
        regs::tag("UART4LPEN", 19, 1, kNoSleep), regs::tag("UART5LPEN", 20, 1, kNoSleep),
        regs::tag("I2C1LPEN", 21, 1, kNoSleep), regs::tag("I2C2LPEN", 22, 1, kNoSleep),
        regs::tag("I2C3LPEN", 23, 1, kNoSleep), regs::tag("CAN1LPEN", 25, 1, kNoSleep),
        regs::tag("CAN2LPEN", 26, 1, kNoSleep), regs::tag("PWRLPEN", 28, 1, kNoSleep),
        regs::tag("DACLPEN", 29, 1, kNoSleep),
    };
    static constexpr Field kApb2lpenr[] = {
        regs::tag("TIM1LPEN", 0, 1, kNoSleep), regs::tag("TIM8LPEN", 1, 1, kNoSleep),
        regs::tag("USART1LPEN", 4, 1, kNoSleep), regs::tag("USART6LPEN", 5, 1, kNoSleep),
        regs::tag("ADC1LPEN", 8, 1, kNoSleep), regs::tag("ADC2LPEN", 9, 1, kNoSleep),
        regs::tag("ADC3LPEN", 10, 1, kNoSleep), regs::tag("SDIOLPEN", 11, 1, kNoSleep),
        regs::tag("SPI1LPEN", 12, 1, kNoSleep), regs::tag("SYSCFGLPEN", 14, 1, kNoSleep),
        regs::tag("TIM9LPEN", 16, 1, kNoSleep), regs::tag("TIM10LPEN", 17, 1, kNoSleep),
        regs::tag("TIM11LPEN", 18, 1, kNoSleep),
    };
    static constexpr std::string_view kNoLse = "the LSE oscillator and the RTC are not modelled";
    static constexpr Field kBdcr[] = {
        regs::tag("LSEON", 0, 1, kNoLse), regs::ro("LSERDY", 1), regs::tag("LSEBYP", 2, 1, kNoLse),
        regs::tag("RTCSEL", 8, 2, kNoLse), regs::tag("RTCEN", 15, 1, kNoLse), regs::tag("BDRST", 16, 1, kNoLse),
    };
    // Bits 25 to 31 are the reset flags covered by kResetFlags. The reset value 0x0E000000 has
    // BORRSTF, PINRSTF and PORRSTF set, as after power-on.
    static constexpr Field kCsr[] = {
        regs::tag("LSION", 0, 1, "the LSI oscillator is not modelled; it never becomes ready"), regs::ro("LSIRDY", 1),
        regs::wo("RMVF", 24), regs::ro("BORRSTF", 25), regs::ro("PINRSTF", 26), regs::ro("PORRSTF", 27),
        regs::ro("SFTRSTF", 28), regs::ro("IWDGRSTF", 29), regs::ro("WWDGRSTF", 30), regs::ro("LPWRRSTF", 31),
    };
    static constexpr std::string_view kNoSpread = "spread-spectrum clocking is not modelled";
    static constexpr Field kSscgr[] = {
        regs::tag("MODPER", 0, 13, kNoSpread), regs::tag("INCSTEP", 13, 15, kNoSpread),
        regs::tag("SPREADSEL", 30, 1, kNoSpread), regs::tag("SSCGEN", 31, 1, kNoSpread),
    };
    // Stored for reading back only; none of the rate calculations use it.
    static constexpr Field kPlli2scfgr[] = {regs::rw("PLLI2SN", 6, 9), regs::rw("PLLI2SR", 28, 3)};

    // Only CR, PLLCFGR, CFGR and CSR have write hooks, since these are the registers whose writes
    // act on something beyond their own word. Gaps in the offsets, such as 0x1C, are addresses
    // without a register.
    static constexpr Row kRows[] = {
        {.id = CR, .offset = 0x00, .name = "CR", .reset = 0x0000'0083, .fields = kCr, .on_write = regs::on_write<&Rcc::on_cr>},
        {.id = PLLCFGR, .offset = 0x04, .name = "PLLCFGR", .reset = 0x2400'3010, .fields = kPllcfgr,
         .on_write = regs::on_write<&Rcc::on_pllcfgr>},
        {.id = CFGR, .offset = 0x08, .name = "CFGR", .fields = kCfgr, .get = regs::get<&Rcc::get_cfgr>, .on_write = regs::on_write<&Rcc::on_cfgr>},
        {.id = CIR, .offset = 0x0C, .name = "CIR", .fields = kCir},
        {.id = AHB1RSTR, .offset = 0x10, .name = "AHB1RSTR", .fields = kAhb1rstr},
        {.id = AHB2RSTR, .offset = 0x14, .name = "AHB2RSTR", .fields = kAhb2rstr},
        {.id = AHB3RSTR, .offset = 0x18, .name = "AHB3RSTR", .fields = kAhb3rstr},
        {.id = APB1RSTR, .offset = 0x20, .name = "APB1RSTR", .fields = kApb1rstr},
        {.id = APB2RSTR, .offset = 0x24, .name = "APB2RSTR", .fields = kApb2rstr},
        {.id = AHB1ENR, .offset = 0x30, .name = "AHB1ENR", .reset = 0x0010'0000, .fields = kAhb1enr},   // CCM RAM on
        {.id = AHB2ENR, .offset = 0x34, .name = "AHB2ENR", .fields = kAhb2enr},
        {.id = AHB3ENR, .offset = 0x38, .name = "AHB3ENR", .fields = kAhb3enr},
        {.id = APB1ENR, .offset = 0x40, .name = "APB1ENR", .fields = kApb1enr},
        {.id = APB2ENR, .offset = 0x44, .name = "APB2ENR", .fields = kApb2enr},
        {.id = AHB1LPENR, .offset = 0x50, .name = "AHB1LPENR", .reset = 0x7E67'91FF, .fields = kAhb1lpenr},
        {.id = AHB2LPENR, .offset = 0x54, .name = "AHB2LPENR", .reset = 0x0000'00F1, .fields = kAhb2lpenr},
        {.id = AHB3LPENR, .offset = 0x58, .name = "AHB3LPENR", .reset = 0x0000'0001, .fields = kAhb3lpenr},
        {.id = APB1LPENR, .offset = 0x60, .name = "APB1LPENR", .reset = 0x36FE'C9FF, .fields = kApb1lpenr},
        {.id = APB2LPENR, .offset = 0x64, .name = "APB2LPENR", .reset = 0x0007'5F33, .fields = kApb2lpenr},
        {.id = BDCR, .offset = 0x70, .name = "BDCR", .fields = kBdcr},
        {.id = CSR, .offset = 0x74, .name = "CSR", .reset = 0x0E00'0000, .fields = kCsr, .on_write = regs::on_write<&Rcc::on_csr>},
        {.id = SSCGR, .offset = 0x80, .name = "SSCGR", .fields = kSscgr},
        {.id = PLLI2SCFGR, .offset = 0x84, .name = "PLLI2SCFGR", .reset = 0x2000'3000, .fields = kPlli2scfgr},
    };
    // The span 0x88 ends just behind the last register, at 0x84. A row with a higher offset needs
    // a larger span.
    static constexpr auto kTable = regs::table<0x88, regs::slots(kRows)>(kRows);
};

Rcc::Rcc(Config cfg, Clock& clock, Scheduler& sched) : Block(regs::bind<Rcc, Tables::kTable>), cfg_(cfg), clock_(clock), sched_(sched) {}

// The two events are members of this object, so a pending one has to leave the scheduler before
// they are destroyed.
Rcc::~Rcc() { cancel_events(); }

void Rcc::cancel_events()
{
    sched_.cancel(hse_ready_);
    sched_.cancel(pll_ready_);
}

// Leaves the chip on the HSI with undivided buses, thus 16 MHz. The reset flags in CSR and the
// whole of BDCR outlive this reset, so they are saved first and put back after the registers have
// taken their reset values.
void Rcc::reset()
{
    // A start-up still pending would otherwise set a ready bit in the freshly reset CR.
    cancel_events();
    const uint32_t flags = reg(CSR) & kResetFlags, bdcr = reg(BDCR);
    reset_registers();
    reg(CSR) = (reg(CSR) & ~kResetFlags) | flags;
    reg(BDCR) = bdcr;
    // Must be set before clocks_changed(), which derives the new HCLK from it.
    sws_ = Source::Hsi;
    clocks_changed(clock_.now());
}

// Computes source / PLLM * PLLN / P from the register as it stands, whether or not the PLL is on
// or locked. The PLLP field holds 0 to 3 and stands for the dividers 2, 4, 6 and 8.
uint64_t Rcc::pll_hz() const
{
    const uint32_t pllcfgr = reg(PLLCFGR);
    const uint32_t m = pllcfgr & 0x3F;
    const uint32_t n = (pllcfgr >> 6) & 0x1FF;
    const uint32_t p = 2 * (((pllcfgr >> 16) & 3) + 1);
    const uint64_t in = (pllcfgr & kPllsrcHse) ? cfg_.hse_hz : kHsiHz;
    // This also keeps a PLLM of 0 away from the division below.
    if (m < 2 || n < 2) return 0;   // invalid divider settings: no output
    return in / m * n / p;
}

// STM32F407 limits: PLLM 2..63 with a VCO input of 1 to 2 MHz, PLLN 50..432 with a VCO output of 100 to
// 432 MHz, SYSCLK and HCLK up to 168 MHz, PCLK1 up to 42 MHz, PCLK2 up to 84 MHz.
std::string Rcc::pll_problem() const
{
    // Returns the first limit that is broken, as text for the report, or an empty string when the
    // setting is fine. On the HSI, PLLM 16, PLLN 432 and divider 2 pass both VCO checks at 1 and
    // 432 MHz, but fail the last one with an output of 216 MHz.
    const uint32_t pllcfgr = reg(PLLCFGR);
    const uint32_t m = pllcfgr & 0x3F;
    const uint32_t n = (pllcfgr >> 6) & 0x1FF;
    const uint32_t p = 2 * (((pllcfgr >> 16) & 3) + 1);
    const uint64_t in = (pllcfgr & kPllsrcHse) ? cfg_.hse_hz : kHsiHz;
    // Tested first because PLLM divides below. Its upper bound of 63 needs no test, as the field
    // is six bits wide.
    if (m < 2) return "PLLM = " + std::to_string(m) + " (2..63)";
    if (n < 50 || n > 432) return "PLLN = " + std::to_string(n) + " (50..432)";
    // Uses floating point, so that a fraction of a hertz over a limit is not rounded away.
    const double vco_in = static_cast<double>(in) / m, vco = vco_in * n;
    if (vco_in < 1e6 || vco_in > 2e6) return "VCO input " + mhz(vco_in) + " (1 to 2 MHz)";
    if (vco < 100e6 || vco > 432e6) return "VCO output " + mhz(vco) + " (100 to 432 MHz)";
    if (vco / p > 168e6) return "PLL output " + mhz(vco / p) + " (at most 168 MHz)";
    return {};
}

// Checks the dividers now in CFGR against a given SYSCLK and returns the first broken limit, or an
// empty string. At 168 MHz with HPRE undivided, APB1 needs at least a divider of 4 (42 MHz) and
// APB2 one of 2 (84 MHz).
std::string Rcc::bus_problem(uint64_t sysclk) const
{
    const double hclk = static_cast<double>(sysclk) / ahb_div((reg(CFGR) >> 4) & 0xF);
    if (hclk > 168e6) return "HCLK " + mhz(hclk) + " (at most 168 MHz)";
    if (hclk / apb_div(Apb::Apb1) > 42e6) return "PCLK1 " + mhz(hclk / apb_div(Apb::Apb1)) + " (at most 42 MHz)";
    if (hclk / apb_div(Apb::Apb2) > 84e6) return "PCLK2 " + mhz(hclk / apb_div(Apb::Apb2)) + " (at most 84 MHz)";
    return {};
}

// Follows sws_, the source in use, and not the SW field, which may name one that is not ready or
// was refused.
uint64_t Rcc::sysclk_hz() const
{
    switch (sws_) {
    case Source::Hsi: return kHsiHz;
    case Source::Hse: return cfg_.hse_hz;
    case Source::Pll: return pll_hz();
    }
    return kHsiHz;
}

uint64_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_div((reg(CFGR) >> 4) & 0xF); }

// PPRE1 sits in bits 10 to 12 and PPRE2 in bits 13 to 15; apb_div_of() turns either field into the
// divider.
unsigned Rcc::apb_div(Apb bus) const
{
    return apb_div_of(bus == Apb::Apb1 ? (reg(CFGR) >> 10) & 7 : (reg(CFGR) >> 13) & 7);
}

// Tells whether firmware has turned on the clock of one of the listed peripherals. A value outside
// the list counts as off.
bool Rcc::enabled(PeriphClock c) const
{
    switch (c) {
    case PeriphClock::GpioA: case PeriphClock::GpioB: case PeriphClock::GpioC: case PeriphClock::GpioD:
    case PeriphClock::GpioE: case PeriphClock::GpioF: case PeriphClock::GpioG: case PeriphClock::GpioH:
    case PeriphClock::GpioI:
        // Uses the enumerator's number as the bit position, so GpioA to GpioI have to stay
        // numbered 0 to 8 like their bits in AHB1ENR.
        return (reg(AHB1ENR) >> static_cast<unsigned>(c)) & 1;
    case PeriphClock::Tim1: return reg(APB2ENR) & (1u << 0);
    case PeriphClock::Adc1: return reg(APB2ENR) & (1u << 8);
    case PeriphClock::Adc2: return reg(APB2ENR) & (1u << 9);
    case PeriphClock::Adc3: return reg(APB2ENR) & (1u << 10);
    case PeriphClock::Syscfg: return reg(APB2ENR) & (1u << 14);
    case PeriphClock::Tim4: return reg(APB1ENR) & (1u << 2);
    case PeriphClock::Pwr: return reg(APB1ENR) & (1u << 28);
    }
    return false;
}

bool Rcc::enabled(ClockEnable e) const
{
    // Indexed by the number of the EnableReg value, so the order here has to match that
    // enumeration, as does the copy in enables().
    static constexpr RccReg kRegs[] = {AHB1ENR, AHB2ENR, AHB3ENR, APB1ENR, APB2ENR};
    return (reg(kRegs[static_cast<unsigned>(e.reg)]) >> e.bit) & 1u;
}

// Gives the address of the live register word, so a caller can test enable bits later without
// calling back. It sees each later change, including a reset, and cannot write through the
// pointer.
const uint32_t* Rcc::enables(EnableReg r)
{
    static constexpr RccReg kRegs[] = {AHB1ENR, AHB2ENR, AHB3ENR, APB1ENR, APB2ENR};
    return &reg(kRegs[static_cast<unsigned>(r)]);
}

// The report is made in any case; the callback is optional and comes after it.
void Rcc::unsupported(const std::string& why)
{
    report(rcc_diag::ClockUnsupported, why);
    if (on_unsupported) on_unsupported(why);
}

// To be called after sws_ or the dividers have changed. The Clock gets the new rate before
// notify() runs, so whoever reacts to the notification already finds it there.
void Rcc::clocks_changed(Cycle when)
{
    clock_.set_hz(hclk_hz(), when);
    notify(when);
}

// Acts on edges of the enable bits by comparing the new register with w.old. Writing CR again with
// HSEON or PLLON still set does not restart a start-up under way. `cr` refers to the stored word,
// so the ready bits change directly in it.
void Rcc::on_cr(const regs::WriteEvent& w)
{
    uint32_t& cr = reg(CR);
    const Cycle now = clock_.now();
    // An hse_hz of 0 means there is no crystal: no event is scheduled and HSERDY stays clear
    // however long firmware waits.
    if ((cr & kHseon) && !(w.old & kHseon) && cfg_.hse_hz != 0) {
        sched_.at(hse_ready_, now + clock_.cycles_for_picos(cfg_.hse_startup), Wake::Quiet);
    }
    if (!(cr & kHseon)) {   // stopped: a start-up under way starts again from the beginning next time
        sched_.cancel(hse_ready_);
        cr &= ~kHserdy;
    }
    // The lock time, a duration in picoseconds, is turned into cycles at the clock rate in force
    // now.
    if ((cr & kPllon) && !(w.old & kPllon)) {
        sched_.at(pll_ready_, now + clock_.cycles_for_picos(cfg_.pll_lock), Wake::Quiet);
    }
    // Cancelling matters as much as clearing the bit: the event of a lock cut short would
    // otherwise set PLLRDY with the PLL off.
    if (!(cr & kPllon)) {
        sched_.cancel(pll_ready_);
        cr &= ~kPllrdy;
    }
    // The HSI has no start-up time here; it is ready within the same write that turns it on.
    if (cr & kHsion) cr |= kHsirdy;
}

void Rcc::on_hse_ready(Cycle) { reg(CR) |= kHserdy; }

// Ends the lock time. PLLRDY is set only if the oscillator chosen by PLLSRC is ready at this
// moment. Firmware may have selected the PLL in SW before it locked, so the switch is tried again
// here.
void Rcc::on_pll_ready(Cycle when)
{
    const bool src_ready = (reg(PLLCFGR) & kPllsrcHse) ? (reg(CR) & kHserdy) != 0 : (reg(CR) & kHsirdy) != 0;
    if (src_ready) reg(CR) |= kPllrdy;
    try_switch(when);
}

// The register already holds the new value when this runs, so a refused write is undone by putting
// the old word back. New dividers therefore need PLLON cleared first, then the write, then PLLON
// set.
void Rcc::on_pllcfgr(const regs::WriteEvent& w)
{
    if (reg(CR) & kPllon) reg(PLLCFGR) = w.old;   // the dividers only take while the PLL is off
}

// SWS follows SW once the selected oscillator is ready.
void Rcc::try_switch(Cycle when)
{
    // A selection of 3, or of a source that is not ready, leaves `want` at the present source, and
    // the method returns without a report.
    const uint32_t sw = reg(CFGR) & 3;
    Source want = sws_;
    if (sw == 0 && (reg(CR) & kHsirdy)) want = Source::Hsi;
    if (sw == 1 && (reg(CR) & kHserdy)) want = Source::Hse;
    if (sw == 2 && (reg(CR) & kPllrdy)) want = Source::Pll;
    if (want == sws_) return;
    // PLL settings are judged only here, when SYSCLK is about to run from them; an odd setting
    // that is never selected is not reported.
    if (want == Source::Pll) {
        if (const std::string why = pll_problem(); !why.empty()) {
            unsupported("SYSCLK from the PLL with " + why);
            return;
        }
    }
    // sysclk_hz() depends on sws_, so the new source is entered on trial and taken back if a bus
    // would run too fast. Moving from the HSI to a 168 MHz PLL with PPRE1 undivided ends here:
    // PCLK1 would be 168 MHz against its limit of 42.
    const Source was = sws_;
    sws_ = want;
    if (const std::string why = bus_problem(sysclk_hz()); !why.empty()) {
        sws_ = was;
        unsupported(why);
        return;
    }
    clocks_changed(when);
}

// Places the number of the Source value in bits 2 and 3, so Hsi, Hse and Pll must be numbered as
// the SWS field encodes them.
uint32_t Rcc::get_cfgr(unsigned) const { return (reg(CFGR) & ~kSws) | (static_cast<uint32_t>(sws_) << 2); }

// Handles the two things a CFGR write can do, in a fixed order: first the prescalers are checked
// at the present SYSCLK, then a change of source is tried with the new prescalers in force. One
// write may thus raise the dividers and select the faster PLL together.
void Rcc::on_cfgr(const regs::WriteEvent& w)
{
    if ((w.old ^ w.value) & kPrescalers) {
        if (const std::string why = bus_problem(sysclk_hz()); !why.empty()) {
            // The prescalers stay as they were: the clock tree keeps running within its limits.
            reg(CFGR) = (reg(CFGR) & ~kPrescalers) | (w.old & kPrescalers);
            unsupported(why);
            return;
        }
    }
    // Tried on any accepted write, since the SW field may have changed with or without the
    // prescalers.
    try_switch(clock_.now());
    // New dividers change HCLK or the APB clocks even when the source stays the same, so the new
    // rates are announced here as well.
    if ((w.old ^ w.value) & kPrescalers) clocks_changed(clock_.now());
}

// Writing a 1 to RMVF clears the seven reset flags together. They survive reset(), so apart from
// loading a saved state this is what removes them.
void Rcc::on_csr(const regs::WriteEvent& w)
{
    if (w.written & kRmvf) reg(CSR) &= ~kResetFlags;
}

// Besides the registers, the state consists of the source in use and the two pending events; the
// latter let an oscillator that was still starting when the state was saved finish its start-up
// after a load.
void Rcc::walk_state(StateWalker& w)
{
    walk_registers(w);
    w("sws", sws_);
    // On loading, sws_ comes from outside the program, and a number that is none of the three
    // sources is refused here instead of reaching sysclk_hz() and get_cfgr().
    if (w.loading() && sws_ != Source::Hsi && sws_ != Source::Hse && sws_ != Source::Pll)
        throw StateError("RCC: no such system clock source");
    sched_.walk_event(w, "hse_ready", hse_ready_);
    sched_.walk_event(w, "pll_ready", pll_ready_);
}

}  // namespace ksim
