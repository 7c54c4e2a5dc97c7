/* An image that sets the process stack pointer (MSR PSP) and asks for a system reset, then boots again and
   records what PSP reads after the reset; after the second boot it parks. */
#include <stdint.h>

void psp_reset_boot(void);
static void psp_reset_hang(void) { for (;;) {} }

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))0x20020000u, psp_reset_boot, psp_reset_hang, psp_reset_hang, psp_reset_hang, psp_reset_hang,
    psp_reset_hang,
};

#define SCB_AIRCR (*(volatile uint32_t*)0xE000ED0Cu)

volatile uint32_t boots;
volatile uint32_t psp_at_boot[2];

void psp_reset_boot(void)
{
    const uint32_t n = boots;
    uint32_t psp;
    __asm volatile("mrs %0, psp" : "=r"(psp));
    if (n < 2) psp_at_boot[n] = psp;
    boots = n + 1;
    __asm volatile("msr psp, %0" : : "r"(0x2001E000u));
    if (n == 0) {
        SCB_AIRCR = 0x05FA0000u | (1u << 2);   /* VECTKEY, SYSRESETREQ */
        __asm volatile("dsb");
    }
    for (;;) {}
}
