// Internal to the resampler: the pieces its reference and AVX2 paths share.
// Both paths are entries of the kernel registry (kernels/registry.h, table
// `resample`), declared in kernels/entries.h.
#ifndef PIV_RESAMPLE_AVX2_H
#define PIV_RESAMPLE_AVX2_H

#include "resample.h"

namespace piv {

// values[c] for columns [c0, c1) of out row r, one pixel at a time (any position).
void sample_span(const SampleJob& job, std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1, float* values);
// values[0 .. out_cols) converted into out row r.
void store_row(const SampleJob& job, std::ptrdiff_t r, const float* values);

}  // namespace piv

#endif
