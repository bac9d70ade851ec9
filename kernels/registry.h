// The one place that says which kernel variants exist and which one runs.
//
// One table per (kind, element type), holding correctly typed function
// pointers in climbing order: the reference first, then one entry per
// instruction set and algorithm, each with the calls it applies to.
// registry.cpp fills the tables at import with one register function per
// instruction set, climbing from the baseline and stopping at the first set
// the processor lacks; the last entry registered is active. A call runs the
// active entry where it applies and otherwise the nearest entry below it that
// does, down to the reference: fallbacks live here, not in the kernels. Tests
// and benchmarks may make another listed entry active.
#ifndef REGISTRY_H
#define REGISTRY_H

#include "kernels.h"

#include <atomic>
#include <cstring>
#include <tuple>
#include <vector>

// An entry applies to every call when `applies` is null, otherwise to the
// calls (shapes, layouts) for which it returns true.
template <typename Function, typename Applies>
struct KernelEntry {
    const char* name;         // what tests and benchmarks select it by
    const char* description;  // what it computes, and how
    Function run;
    Applies applies;

    template <typename... Arguments> bool AppliesTo(Arguments&... arguments) const
    {
        return applies == nullptr || applies(arguments...);
    }
};

template <typename Function, typename Applies>
struct KernelTable {
    using Entry = KernelEntry<Function, Applies>;

    const char* kind;      // "sad", "ssd", "range16" for the 16-bit range scan, "resample", "uncertainty"
    const char* typeName;  // NumPy's name of the element type
    std::vector<Entry> entries;
    // Made active from Python (under the interpreter lock) while calls on
    // other threads read it.
    std::atomic<int> active{-1};

    // Entries come in climbing order; the last one added is active.
    void Add(const char* name, const char* description, Function run, Applies applies = nullptr)
    {
        entries.push_back(Entry{name, description, run, applies});
        active = int(entries.size()) - 1;
    }
    int Count() const { return int(entries.size()); }
    const Entry& Active() const { return entries[active.load(std::memory_order_relaxed)]; }
    // Makes the named entry active; false when there is none of that name.
    bool Select(const char* name)
    {
        for (int i = 0; i < Count(); i++) {
            if (std::strcmp(entries[i].name, name) == 0) {
                active = i;
                return true;
            }
        }
        return false;
    }
    // The entry that runs a call: the active one if it applies, else the
    // nearest one below it that does. The first (the reference) applies to
    // every call.
    template <typename... Arguments> const Entry& For(Arguments&... arguments) const
    {
        for (int i = active.load(std::memory_order_relaxed); i > 0; i--) {
            if (entries[i].AppliesTo(arguments...))
                return entries[i];
        }
        return entries[0];
    }
};

// The per-window work of the uncertainty (piv/uncertainty_window.h): one table
// of both functions per instruction set, every copy the same C++ and so the
// same bits as the baseline (SSE2, the reference). The processor's instruction
// sets decide which copies are registered; each applies to every call.
namespace piv {
struct WindowTerms;
struct UncertaintySettings;
}  // namespace piv
using WindowTermsCopy = const piv::WindowTerms*;
using WindowTermsApplies = bool (*)(const piv::UncertaintySettings& settings);

template <typename TYPE>
using CorrelationTable = KernelTable<CorrelationKernel<TYPE>, CorrelationApplies<TYPE>>;
using RangeScanTable = KernelTable<RangeScan, RangeScanApplies>;
using ResampleTable = KernelTable<ResampleRows, ResampleApplies>;
using WindowTermsTable = KernelTable<WindowTermsCopy, WindowTermsApplies>;

template <typename TYPE> struct KernelPair {
    CorrelationTable<TYPE> sad;
    CorrelationTable<TYPE> ssd;
};

struct InstructionSets {
    bool sse2;
    bool ssse3;
    bool sse41;
    bool avx2;
    bool avx512;  // F, VL, BW and DQ, all four
};

struct KernelRegistry {
    std::tuple<KernelPair<double>, KernelPair<unsigned char>, KernelPair<unsigned short>, KernelPair<int>> tables;
    RangeScanTable range16;
    ResampleTable resample;  // the engine's frame resampling (piv::sample_rows)
    WindowTermsTable uncertainty;  // the engine's per-window uncertainty (piv::WindowTerms)
    InstructionSets found;

    template <bool sad, typename TYPE> CorrelationTable<TYPE>& Correlation()
    {
        KernelPair<TYPE>& pair = std::get<KernelPair<TYPE>>(tables);
        return sad ? pair.sad : pair.ssd;
    }

    // visit(table) for every table of patchscan's calls (patchscan lists and
    // selects them), correlation tables first; `resample` and `uncertainty`
    // serve the engine.
    template <class Visitor> void ForEach(Visitor&& visit)
    {
        std::apply([&](auto&... pairs) { ((visit(pairs.sad), visit(pairs.ssd)), ...); }, tables);
        visit(range16);
    }
};

// Detects the instruction sets and fills every table. Idempotent.
void InitKernels();

KernelRegistry& Kernels();

// The correlation kernel, for every (sad, TYPE): fills `result` by the entry
// of the registry's table that runs these arguments (KernelTable::For), under
// the contract of kernels.h. The caller has checked the limits of the integer
// SAD kernels (kernels.h) and catches std::bad_alloc.
template <bool sad, typename TYPE>
void correlation3(const View2D<const TYPE>& window1, const View2D<const TYPE>& window2, const View2D<double>& result,
               int maxDX, int maxDY)
{
    Kernels().Correlation<sad, TYPE>().For(window1, window2, maxDX, maxDY).run(window1, window2, result, maxDX,
                                                                              maxDY);
}

// True when some element lies outside 0..65535, by the range table's entry for `array`.
inline bool ScanOutside16Bits(const View2D<const int>& array) { return Kernels().range16.For(array).run(array); }

#endif
