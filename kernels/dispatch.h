// The one place that chooses a kernel variant per combination of score and
// element type: at import, the best variant the processor runs, climbing the
// instruction sets. Tests and benchmarks may choose another listed variant.
#ifndef DISPATCH_H
#define DISPATCH_H

#include "kernels.h"  // Python.h comes first

using UntypedKernel = void (*)();

struct KernelVariant {
    const char* name;
    UntypedKernel run;
};

struct KernelSlot {
    const char* kind;      // "sad", "ssd", or "range16" for the 16-bit range scan
    const char* typeName;  // NumPy's name of the element type
    KernelVariant variants[4];  // runnable on this processor, climbing
    int variantCount;
    int active;
};

enum SlotIndex {
    kSadDouble, kSadUChar, kSadUShort, kSadInt,
    kSsdDouble, kSsdUChar, kSsdUShort, kSsdInt,
    kRange16,
    kSlotCount
};

// Detects the processor's instruction sets and fills every slot. Idempotent.
void InitKernels();

KernelSlot& GetKernelSlot(int index);

// Makes the named variant active; false when the slot has none of that name.
bool SelectKernel(KernelSlot& slot, const char* name);

template <typename TYPE> constexpr int TypeSlotOffset();
template <> constexpr int TypeSlotOffset<double>() { return 0; }
template <> constexpr int TypeSlotOffset<unsigned char>() { return 1; }
template <> constexpr int TypeSlotOffset<unsigned short>() { return 2; }
template <> constexpr int TypeSlotOffset<int>() { return 3; }

template <bool sad, typename TYPE> CorrelationKernel<TYPE> ActiveKernel()
{
    KernelSlot& slot = GetKernelSlot((sad ? kSadDouble : kSsdDouble) + TypeSlotOffset<TYPE>());
    return reinterpret_cast<CorrelationKernel<TYPE>>(slot.variants[slot.active].run);
}

inline RangeScan ActiveRangeScan()
{
    KernelSlot& slot = GetKernelSlot(kRange16);
    return reinterpret_cast<RangeScan>(slot.variants[slot.active].run);
}

#endif
