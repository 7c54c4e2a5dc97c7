#pragma once
// The STM32F407VG as data: its memory map, the base addresses of the blocks the board models and the
// interrupt numbers. The one place these numbers live, for the chip model, the board, the report, the
// bench and the tests.
#include <cstdint>
#include <string_view>

#include "core/memory_map.h"

namespace ksim::stm32f407 {

inline constexpr MemoryMap kMemory{
    .flash = {0x0800'0000, 0x10'0000},        // 1 MiB
    .boot_alias = {0x0000'0000, 0x10'0000},
    .sram = {0x2000'0000, 0x2'0000},          // SRAM1 + SRAM2, 128 KiB
    .ccm = {0x1000'0000, 0x1'0000},           // 64 KiB
    .peripherals = {0x4000'0000, 0x2000'0000},
    .system = {0xE000'0000, 0x10'0000},      // private peripheral bus
};

// Base addresses of the register blocks.
namespace base {
inline constexpr uint32_t TIM4 = 0x4000'0800;
inline constexpr uint32_t PWR = 0x4000'7000;
inline constexpr uint32_t TIM1 = 0x4001'0000;
inline constexpr uint32_t ADC1 = 0x4001'2000;
inline constexpr uint32_t ADC2 = 0x4001'2100;
inline constexpr uint32_t ADC3 = 0x4001'2200;
inline constexpr uint32_t ADC_COMMON = 0x4001'2300;
inline constexpr uint32_t GPIOA = 0x4002'0000;   // port n at GPIOA + 0x400 * n (A = 0 .. I = 8)
inline constexpr uint32_t RCC = 0x4002'3800;
inline constexpr uint32_t FLASH_IF = 0x4002'3C00;
inline constexpr uint32_t SCS = 0xE000'E000;
inline constexpr uint32_t SYSTICK = 0xE000'E010;
inline constexpr uint32_t NVIC = 0xE000'E100;
inline constexpr uint32_t SCB = 0xE000'ED00;
constexpr uint32_t gpio(char port) { return GPIOA + 0x400u * static_cast<uint32_t>(port - 'A'); }
}  // namespace base

// Registers the board's front ends read by address.
namespace reg {
inline constexpr uint32_t TIM1_ARR = base::TIM1 + 0x2C;
}  // namespace reg

// Device interrupt numbers (exception number - 16).
namespace irq {
inline constexpr unsigned ADC = 18;             // ADC1, ADC2 and ADC3 share one line
inline constexpr unsigned TIM1_UP_TIM10 = 25;
inline constexpr unsigned TIM4 = 30;
inline constexpr unsigned kCount = 82;
}  // namespace irq

// The vector table by name: the core's system exceptions (numbers 1-15, the architecture's names) and the
// device interrupts (exception 16 + IRQ number, the reference manual's names).
inline constexpr std::string_view kSystemExceptionNames[16] = {
    "", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "", "", "", "", "SVCall",
    "DebugMonitor", "", "PendSV", "SysTick"};
inline constexpr std::string_view kIrqNames[irq::kCount] = {
    "WWDG", "PVD", "TAMP_STAMP", "RTC_WKUP", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4",
    "DMA1_Stream0", "DMA1_Stream1", "DMA1_Stream2", "DMA1_Stream3", "DMA1_Stream4", "DMA1_Stream5", "DMA1_Stream6",
    "ADC", "CAN1_TX", "CAN1_RX0", "CAN1_RX1", "CAN1_SCE", "EXTI9_5", "TIM1_BRK_TIM9", "TIM1_UP_TIM10",
    "TIM1_TRG_COM_TIM11", "TIM1_CC", "TIM2", "TIM3", "TIM4", "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1",
    "SPI2", "USART1", "USART2", "USART3", "EXTI15_10", "RTC_Alarm", "OTG_FS_WKUP", "TIM8_BRK_TIM12",
    "TIM8_UP_TIM13", "TIM8_TRG_COM_TIM14", "TIM8_CC", "DMA1_Stream7", "FSMC", "SDIO", "TIM5", "SPI3", "UART4",
    "UART5", "TIM6_DAC", "TIM7", "DMA2_Stream0", "DMA2_Stream1", "DMA2_Stream2", "DMA2_Stream3", "DMA2_Stream4",
    "ETH", "ETH_WKUP", "CAN2_TX", "CAN2_RX0", "CAN2_RX1", "CAN2_SCE", "OTG_FS", "DMA2_Stream5", "DMA2_Stream6",
    "DMA2_Stream7", "USART6", "I2C3_EV", "I2C3_ER", "OTG_HS_EP1_OUT", "OTG_HS_EP1_IN", "OTG_HS_WKUP", "OTG_HS",
    "DCMI", "CRYP", "HASH_RNG", "FPU"};
static_assert(kIrqNames[irq::ADC] == "ADC" && kIrqNames[irq::TIM1_UP_TIM10] == "TIM1_UP_TIM10" &&
              kIrqNames[irq::TIM4] == "TIM4");

}  // namespace ksim::stm32f407
