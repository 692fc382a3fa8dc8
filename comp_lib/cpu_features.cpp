// Processor feature word from cpuid leaf 1.
#include <atomic>

#include "kernel_select.h"
#include "trov_types.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {
std::atomic<bool> maskSet{false};
#if defined(__x86_64__) || defined(__i386__)
// XCR0, read only after cpuid has reported OSXSAVE.
unsigned xgetbvLow()
{
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}
#endif
std::atomic<TrovCpuFeatures> featureMask{~0u};
} // namespace

int trovCpuId(unsigned *ecxOut, unsigned *edxOut)
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    if (!(edx & (1u << 23)))
        return static_cast<int>((eax >> 8) & 15);
    *ecxOut = ecx;
    *edxOut = edx;
    return 1;
#else
    (void)ecxOut;
    (void)edxOut;
    return 0;
#endif
}

TrovCpuFeatures trovGetMachineCpuFeatures()
{
#if defined(__x86_64__) || defined(__i386__)
    // A family number instead of 1 means a processor without MMX, which
    // gets the portable kernels.
    unsigned ecx = 0, edx = 0;
    if (trovCpuId(&ecx, &edx) != 1)
        return 0;
    TrovCpuFeatures f = TROV_CPU_MMX;
    if (edx & (1u << 25))
        f |= TROV_CPU_SSE;
    if (edx & (1u << 26))
        f |= TROV_CPU_SSE2;
    if (ecx & (1u << 0))
        f |= TROV_CPU_SSE3;
    if (ecx & (1u << 9))
        f |= TROV_CPU_SSSE3;
    if (ecx & (1u << 19))
        f |= TROV_CPU_SSE41;
    if (ecx & (1u << 20))
        f |= TROV_CPU_SSE42;
    // AVX2 needs the processor (leaf 7) and an operating system that saves
    // the YMM state (OSXSAVE, then XCR0 bits 1 and 2).
    const bool osSavesYmm = (ecx & (1u << 27)) && (ecx & (1u << 28)) && (xgetbvLow() & 6u) == 6u;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (osSavesYmm && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & (1u << 5))) {
        f |= TROV_CPU_AVX2;
        // AVX-512 F (bit 16), BW (30) and VL (31), and XCR0 bits 5 to 7:
        // the opmask registers and both halves of the 512-bit state.
        const unsigned avx512 = (1u << 16) | (1u << 30) | (1u << 31);
        if ((b7 & avx512) == avx512 && (xgetbvLow() & 0xE0u) == 0xE0u)
            f |= TROV_CPU_AVX512;
    }
    return f;
#else
    return 0;
#endif
}

int trovSimdLevel(TrovCpuFeatures features)
{
    return static_cast<int>((features & 1u) + ((features >> 1) & 1u) + ((features >> 2) & 1u));
}

TrovCpuFeatures trovGetCpuFeatures()
{
    const TrovCpuFeatures f = trovGetMachineCpuFeatures();
    if (!maskSet.load())
        return f;
    const TrovCpuFeatures masked = f & featureMask.load();
    // Without MMX the word is 0, whatever else the mask leaves.
    return (masked & TROV_CPU_MMX) ? masked : 0;
}

void trovSetCpuFeatureMask(TrovCpuFeatures mask)
{
    featureMask.store(mask);
    maskSet.store(true);
}

void trovClearCpuFeatureMask()
{
    maskSet.store(false);
    featureMask.store(~0u);
}
