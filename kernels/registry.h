// The one place that says which kernel variants exist and which one runs.
//
// One table per (kind, element type), holding correctly typed function
// pointers in climbing order: the reference first, then one entry per
// instruction set and algorithm. registry.cpp fills the tables at import with
// one register function per instruction set, climbing from the baseline and
// stopping at the first set the processor lacks; the last entry registered is
// the one that runs. Tests and benchmarks may choose another listed entry.
#ifndef REGISTRY_H
#define REGISTRY_H

#include "kernels.h"

#include <cstring>
#include <tuple>

template <typename Function>
struct KernelEntry {
    const char* name;         // what tests and benchmarks select it by
    const char* description;  // what it computes, and how
    Function run;
};

template <typename Function>
struct KernelTable {
    static const int kCapacity = 6;

    const char* kind;      // "sad", "ssd", or "range16" for the 16-bit range scan
    const char* typeName;  // NumPy's name of the element type
    KernelEntry<Function> entries[kCapacity];
    int count;
    int active;

    void Add(const char* name, const char* description, Function run)
    {
        ZAssert(count < kCapacity);
        entries[count++] = KernelEntry<Function>{name, description, run};
        active = count - 1;
    }
    const KernelEntry<Function>& Active() const { return entries[active]; }
    // Makes the named entry active; false when there is none of that name.
    bool Select(const char* name)
    {
        for (int i = 0; i < count; i++) {
            if (std::strcmp(entries[i].name, name) == 0) {
                active = i;
                return true;
            }
        }
        return false;
    }
};

template <typename TYPE> struct KernelPair {
    KernelTable<CorrelationKernel<TYPE>> sad;
    KernelTable<CorrelationKernel<TYPE>> ssd;
};

struct InstructionSets {
    bool sse2;
    bool ssse3;
    bool sse41;
    bool avx2;
};

struct KernelRegistry {
    std::tuple<KernelPair<double>, KernelPair<unsigned char>, KernelPair<unsigned short>, KernelPair<int>> tables;
    KernelTable<RangeScan> range16;
    InstructionSets found;

    template <bool sad, typename TYPE> KernelTable<CorrelationKernel<TYPE>>& Correlation()
    {
        KernelPair<TYPE>& pair = std::get<KernelPair<TYPE>>(tables);
        return sad ? pair.sad : pair.ssd;
    }

    // visit(table) for every table, correlation tables first.
    template <class Visitor> void ForEach(Visitor&& visit)
    {
        std::apply([&](auto&... pairs) { ((visit(pairs.sad), visit(pairs.ssd)), ...); }, tables);
        visit(range16);
    }
};

// Detects the instruction sets and fills every table. Idempotent.
void InitKernels();

KernelRegistry& Kernels();

template <bool sad, typename TYPE> CorrelationKernel<TYPE> ActiveKernel()
{
    return Kernels().Correlation<sad, TYPE>().Active().run;
}

inline RangeScan ActiveRangeScan() { return Kernels().range16.Active().run; }

#endif
