/*
 * Finds the highest instruction set level the processor supports, fills a table with the kernel
 * variants it can run for each score and element type, and hands out the entries. InitKernels has
 * to run before a slot's kernel is called, because until then the static slots are zeroed and hold
 * null pointers. SelectKernel then moves only a slot's active index, so a choice holds for every
 * user of that slot.
 */
#include "dispatch.h"

#include <cstring>

#include "reference.h"

namespace {

// Order matters: FillSlot compares levels with <=, so each level must imply the ones before it.
enum CpuLevel { kBaseline, kSse2, kSsse3, kAvx2 };

struct Candidate {
    const char* name;
    CpuLevel level;
    UntypedKernel run;
};

// The result must be cast back to its exact original type before a call, as ActiveKernel and
// ActiveRangeScan do.
template <typename F> UntypedKernel Untyped(F f) { return reinterpret_cast<UntypedKernel>(f); }

CpuLevel DetectCpuLevel()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return kAvx2;
    if (__builtin_cpu_supports("ssse3"))
        return kSsse3;
    return kSse2;  // every x86-64 processor has SSE2
}

KernelSlot slots[kSlotCount];
bool initialised = false;

// Candidates must be listed in climbing order, starting with a kBaseline entry, so that the count
// never stays 0. The slot keeps the name pointers, so names must outlive the call, as string
// literals do.
template <size_t N>
void FillSlot(int index, const char* kind, const char* typeName, const Candidate (&candidates)[N], CpuLevel cpu)
{
    static_assert(N <= sizeof(KernelSlot::variants) / sizeof(KernelVariant), "too many variants");
    KernelSlot& slot = slots[index];
    slot.kind = kind;
    slot.typeName = typeName;
    slot.variantCount = 0;
    for (const Candidate& candidate : candidates)
        if (candidate.level <= cpu)
            slot.variants[slot.variantCount++] = KernelVariant{candidate.name, candidate.run};
    // The last variant admitted is the best one. With SSSE3 but no AVX2, sadUShort admits two
    // variants and active becomes 1, "ssse3".
    slot.active = slot.variantCount - 1;
}

}  // namespace

void InitKernels()
{
    // Returning here keeps a later call from undoing a SelectKernel choice.
    if (initialised)
        return;
    CpuLevel cpu = DetectCpuLevel();

    const Candidate sadDouble[] = {
        {"reference", kBaseline, Untyped(&ReferenceCorrelation<true, double>)},
        {"sse2", kSse2, Untyped(&SadF64Sse2)},
        {"avx2", kAvx2, Untyped(&SadF64Avx2)},
    };
    const Candidate sadUChar[] = {
        {"reference", kBaseline, Untyped(&ReferenceCorrelation<true, unsigned char>)},
        {"sse2", kSse2, Untyped(&correlation3<true, unsigned char>)},
        {"avx2", kAvx2, Untyped(&SadU8Avx2)},
    };
    // Without SSSE3 (no 32-bit absolute value) the reference serves.
    const Candidate sadUShort[] = {
        {"reference", kBaseline, Untyped(&ReferenceCorrelation<true, unsigned short>)},
        {"ssse3", kSsse3, Untyped(&correlation3<true, unsigned short>)},
        {"avx2", kAvx2, Untyped(&SadU16Avx2)},
    };
    const Candidate sadInt[] = {
        {"reference", kBaseline, Untyped(&ReferenceCorrelation<true, int>)},
        {"ssse3", kSsse3, Untyped(&correlation3<true, int>)},
        {"avx2", kAvx2, Untyped(&SadI32Avx2)},
    };
    const Candidate ssdDouble[] = {
        {"reference", kBaseline, Untyped(&correlation3<false, double>)},
        {"sse2", kSse2, Untyped(&SsdF64Sse2)},
        {"avx2", kAvx2, Untyped(&SsdF64Avx2)},
    };
    const Candidate ssdUChar[] = {
        {"reference", kBaseline, Untyped(&correlation3<false, unsigned char>)},
        {"sse2", kSse2, Untyped(&SsdU8Sse2)},
        {"avx2", kAvx2, Untyped(&SsdU8Avx2)},
    };
    const Candidate ssdUShort[] = {
        {"reference", kBaseline, Untyped(&correlation3<false, unsigned short>)},
        {"sse2", kSse2, Untyped(&SsdU16Sse2)},
        {"avx2", kAvx2, Untyped(&SsdU16Avx2)},
    };
    const Candidate ssdInt[] = {
        {"reference", kBaseline, Untyped(&correlation3<false, int>)},
        {"sse2", kSse2, Untyped(&SsdI32Sse2)},
        {"avx2", kAvx2, Untyped(&SsdI32Avx2)},
    };
    const Candidate range16[] = {
        {"reference", kBaseline, Untyped(&ScanOutside16BitsReference)},
        {"sse2", kSse2, Untyped(&ScanOutside16BitsSse2)},
        {"avx2", kAvx2, Untyped(&ScanOutside16BitsAvx2)},
    };

    // Untyped erased the signatures, so the compiler cannot catch an index paired with the wrong
    // array.
    FillSlot(kSadDouble, "sad", "float64", sadDouble, cpu);
    FillSlot(kSadUChar, "sad", "uint8", sadUChar, cpu);
    FillSlot(kSadUShort, "sad", "uint16", sadUShort, cpu);
    FillSlot(kSadInt, "sad", "int32", sadInt, cpu);
    FillSlot(kSsdDouble, "ssd", "float64", ssdDouble, cpu);
    FillSlot(kSsdUChar, "ssd", "uint8", ssdUChar, cpu);
    FillSlot(kSsdUShort, "ssd", "uint16", ssdUShort, cpu);
    FillSlot(kSsdInt, "ssd", "int32", ssdInt, cpu);
    FillSlot(kRange16, "range16", "int32", range16, cpu);
    initialised = true;
}

KernelSlot& GetKernelSlot(int index)
{
    ZAssert(index >= 0 && index < kSlotCount);
    return slots[index];
}

bool SelectKernel(KernelSlot& slot, const char* name)
{
    // Only variants runnable here are listed; an unknown name leaves the active one unchanged.
    for (int i = 0; i < slot.variantCount; i++) {
        if (strcmp(slot.variants[i].name, name) == 0) {
            slot.active = i;
            return true;
        }
    }
    return false;
}
