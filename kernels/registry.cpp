#include "registry.h"

#include "entries.h"
#include "reference.h"
#include "uncertainty_window.h"

namespace {

// Filled in place and passed by reference throughout, since the atomic in each table makes the
// tables non-copyable.
KernelRegistry registry;
// A plain bool, so the first InitKernels call has to finish before another thread enters it.
bool initialised = false;

// A template because the correlation tables and the range table are different types. Only the
// label pointers are stored, so they must outlive the table; string literals do.
template <typename Table>
void Name(Table& table, const char* kind, const char* typeName)
{
    table.kind = kind;
    table.typeName = typeName;
    table.entries.clear();
    // No entry is active until the first Add moves this to 0.
    table.active = -1;
}

void RegisterReference(KernelRegistry& r)
{
    const char* what = "one running float64 sum per cell through the views' checked access";
    r.Correlation<true, double>().Add("reference", what, &ReferenceCorrelation<true, double>);
    r.Correlation<true, unsigned char>().Add("reference", what, &ReferenceCorrelation<true, unsigned char>);
    r.Correlation<true, unsigned short>().Add("reference", what, &ReferenceCorrelation<true, unsigned short>);
    r.Correlation<true, int>().Add("reference", what, &ReferenceCorrelation<true, int>);
    r.Correlation<false, double>().Add("reference", what, &ReferenceCorrelation<false, double>);
    r.Correlation<false, unsigned char>().Add("reference", what, &ReferenceCorrelation<false, unsigned char>);
    r.Correlation<false, unsigned short>().Add("reference", what, &ReferenceCorrelation<false, unsigned short>);
    r.Correlation<false, int>().Add("reference", what, &ReferenceCorrelation<false, int>);
    r.range16.Add("reference", "an OR over every element", &ScanOutside16BitsReference);
    r.resample.Add("reference", "one pixel at a time, each tap's weight formed for it", &piv::sample_rows_reference);
}

// Windows up to 128 lanes wide whose exact sums stay below 2^53.
#define SPLIT_CROSS                                                                                        \
    "as the cross sums, and values spanning more than int16 with the window split into high and low bytes, " \
    "two cross sums in signed 32-bit lanes"

void RegisterSse2(KernelRegistry& r)
{
    r.Correlation<true, double>().Add("sse2", "2 float64 lanes, one cell each, 16 cells in flight", &SadLanesF64Sse2);
    r.Correlation<true, unsigned char>().Add("sse2", "psadbw over 16 pixels, one displacement at a time",
                                             &SadRowsU8Sse2);
    const char* cross = "cross sums of int16 values by pmaddwd, 8 lanes, plus sums of squares";
    r.Correlation<false, double>().Add("sse2", "2 float64 lanes, one cell each, 16 cells in flight",
                                       &SsdLanesF64Sse2);
    r.Correlation<false, unsigned char>().Add("sse2", cross, &SsdCrossU8Sse2);
    r.Correlation<false, unsigned short>().Add("sse2", cross, &SsdCrossU16Sse2);
    r.Correlation<false, unsigned short>().Add("sse2_split", SPLIT_CROSS, &SsdSplitU16Sse2, &SsdSplitU16AppliesSse2);
    r.Correlation<false, int>().Add("sse2", cross, &SsdCrossI32Sse2);
    r.range16.Add("sse2", "an OR over 16-byte loads of rows", &ScanOutside16BitsSse2, &ScanRowsApplies);
    // The baseline copy is the window code's reference: every x86-64 processor runs it.
    r.uncertainty.Add("sse2", "the window code in 2 float64 lanes", &piv::kWindowTermsSse2);
}

// Without SSSE3 (no 32-bit absolute value) the reference serves SAD on
// 16-bit samples.
void RegisterSsse3(KernelRegistry& r)
{
    const char* what = "|a - b| in 32-bit lanes by pabsd, one displacement at a time";
    r.Correlation<true, unsigned short>().Add("ssse3", what, &SadRowsU16Ssse3);
    r.Correlation<true, int>().Add("ssse3", what, &SadRowsI32Ssse3);
}

// Without AVX2 this becomes the active uint8 SAD entry, and the window shapes it rejects fall to
// the psadbw entry.
void RegisterSse41(KernelRegistry& r)
{
    r.Correlation<true, unsigned char>().Add(
        "sse41_mpsadbw", "windows 8 or 16 wide: eight displacements per mpsadbw, two result rows per region load",
        &SadSmallU8Sse41, &SadSmallU8Applies);
}

void RegisterAvx2(KernelRegistry& r)
{
    const char* tiles = "tiles of 2 result rows by 4 displacement pairs, each 32-byte region load serving both";
    r.Correlation<true, double>().Add("avx2", "4 float64 lanes, one cell each, 16 cells in flight",
                                      &SadLanesF64Avx2);
    r.Correlation<true, unsigned char>().Add("avx2", tiles, &SadTilesU8Avx2);
    r.Correlation<true, unsigned short>().Add("avx2", tiles, &SadTilesU16Avx2);
    r.Correlation<true, int>().Add("avx2", tiles, &SadTilesI32Avx2);
    const char* cross = "cross sums of int16 values by vpmaddwd, 16 lanes, plus sums of squares";
    r.Correlation<false, double>().Add("avx2", "4 float64 lanes, one cell each, 16 cells in flight",
                                       &SsdLanesF64Avx2);
    r.Correlation<false, unsigned char>().Add("avx2_cross", cross, &SsdCrossU8Avx2);
    r.Correlation<false, unsigned char>().Add(
        "avx2", "nine half-size correlations per 2x2 cells in 32-bit lanes, where that saves products",
        &SsdMinimalU8Avx2, &SsdMinimalU8Applies);
    r.Correlation<false, unsigned short>().Add("avx2", cross, &SsdCrossU16Avx2);
    r.Correlation<false, unsigned short>().Add("avx2_split", SPLIT_CROSS, &SsdSplitU16Avx2, &SsdSplitU16AppliesAvx2);
    r.Correlation<false, int>().Add("avx2", cross, &SsdCrossI32Avx2);
    r.Correlation<false, unsigned char>().Add(
        "avx2_nested", "as avx2, each half-size correlation by nine quarter-size ones where that saves products",
        &SsdNestedU8Avx2, &SsdMinimalU8Applies);
    r.Correlation<true, unsigned char>().Add(
        "avx2_mpsadbw", "windows 8 or 16 wide: eight displacements per vmpsadbw, two result rows per region load",
        &SadSmallU8Avx2, &SadSmallU8Applies);
#define SMALL_SEARCH " cells: each cell's sum straight from the rows, 32 bytes a step, no copies"
    r.Correlation<false, unsigned char>().Add("avx2_small", "windows 17 or more wide over at most 36"
                                              SMALL_SEARCH, &SsdSmallSearchU8Avx2, &SsdSmallSearchU8Avx2Applies);
    r.Correlation<true, unsigned char>().Add("avx2_small", "windows 17 or more wide over at most 300 to 640 (by width)"
                                             SMALL_SEARCH, &SadSmallSearchU8Avx2, &SadSmallSearchU8Avx2Applies);
    r.Correlation<false, unsigned short>().Add("avx2_small", "windows 8 or more wide over at most 9" SMALL_SEARCH,
                                               &SsdSmallSearchU16Avx2, &SsdSmallSearchU16Avx2Applies);
    r.Correlation<true, unsigned short>().Add("avx2_small", "windows 8 or more wide over at most 169" SMALL_SEARCH,
                                              &SadSmallSearchU16Avx2, &SadSmallSearchU16Avx2Applies);
    r.Correlation<false, unsigned short>().Add(
        "avx2_small_narrow", "windows 8 or more wide over at most 289 cells, values spanning at most 32767: "
        "differences by vpsubw, squares by vpmaddwd" SMALL_SEARCH, &SsdNarrowSearchU16Avx2,
        &SsdNarrowSearchU16Avx2Applies);
    r.Correlation<false, unsigned short>().Add(
        "avx2_small_12bit", "as avx2_small_narrow, values spanning at most 4095: widened as often as that needs, "
        "the views scanned once", &SsdNarrow12SearchU16Avx2, &SsdNarrow12SearchU16Avx2Applies);
    r.Correlation<false, unsigned short>().Add(
        "avx2_minimal_bytes", "any values: as avx2_minimal on high bytes, low bytes and their sums, "
        "three half-size correlations combined exactly, where that saves products",
        &SsdMinimalBytesU16Avx2, &SsdMinimalBytesU16Applies);
    r.Correlation<false, unsigned short>().Add(
        "avx2_minimal", "values up to 8191: nine half-size correlations per 2x2 cells in int16 planes, "
        "32-bit lanes widened into int64 every few rows, where that saves products",
        &SsdMinimalU16Avx2, &SsdMinimalU16Applies);
#undef SMALL_SEARCH
    r.range16.Add("avx2", "an OR over 32-byte loads of rows", &ScanOutside16BitsAvx2, &ScanRowsApplies);
    r.resample.Add("avx2", "eight pixels of a row at a time where their footprints lie inside the frame, "
                   "the weights in eight lanes", &piv::sample_rows_avx2, &piv::sample_rows_avx2_applies);
    r.uncertainty.Add("avx2", "the window code in 4 float64 lanes, without FMA", &piv::kWindowTermsAvx2);
}

void RegisterAvx512(KernelRegistry& r)
{
    r.uncertainty.Add("avx512", "the window code in 8 float64 lanes (512-bit vectors), without FMA",
                      &piv::kWindowTermsAvx512);
}

InstructionSets Detect()
{
    __builtin_cpu_init();
    InstructionSets found;
    found.sse2 = true;  // every x86-64 processor has SSE2
    found.ssse3 = __builtin_cpu_supports("ssse3");
    found.sse41 = found.ssse3 && __builtin_cpu_supports("sse4.1");
    found.avx2 = found.sse41 && __builtin_cpu_supports("avx2");
    found.avx512 = found.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    return found;
}

}  // namespace

void InitKernels()
{
    if (initialised)
        return;
    KernelRegistry& r = registry;
    Name(r.Correlation<true, double>(), "sad", "float64");
    Name(r.Correlation<true, unsigned char>(), "sad", "uint8");
    Name(r.Correlation<true, unsigned short>(), "sad", "uint16");
    Name(r.Correlation<true, int>(), "sad", "int32");
    Name(r.Correlation<false, double>(), "ssd", "float64");
    Name(r.Correlation<false, unsigned char>(), "ssd", "uint8");
    Name(r.Correlation<false, unsigned short>(), "ssd", "uint16");
    Name(r.Correlation<false, int>(), "ssd", "int32");
    Name(r.range16, "range16", "int32");
    Name(r.resample, "resample", "float32");
    Name(r.uncertainty, "uncertainty", "float64");
    r.found = Detect();

    initialised = true;
    RegisterReference(r);
    RegisterSse2(r);
    if (!r.found.ssse3)
        return;
    RegisterSsse3(r);
    if (!r.found.sse41)
        return;
    RegisterSse41(r);
    if (!r.found.avx2)
        return;
    RegisterAvx2(r);
    if (!r.found.avx512)
        return;
    RegisterAvx512(r);
}

#undef SPLIT_CROSS

// Does not initialise anything itself. InitKernels must have run first, since For on an empty
// table would index a missing entry.
KernelRegistry& Kernels() { return registry; }
