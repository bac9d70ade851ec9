// The per-window work of the uncertainty (uncertainty.h), compiled once per
// instruction set: uncertainty_sse2.cpp (the x86-64 baseline),
// uncertainty_avx2.cpp and uncertainty_avx512.cpp each define a table below
// from uncertainty_body.h.
// All copies are the same C++ with the same float operations in the same
// order (no fused multiply-add, no reassociation: every sum runs in lanes laid
// out by the code, not by the vectoriser), so they give the same bits.
#ifndef PIV_UNCERTAINTY_WINDOW_H
#define PIV_UNCERTAINTY_WINDOW_H

#include <cstddef>
#include <cstdint>

#include "uncertainty.h"

namespace piv {

struct WindowTerms {
    // sigma_x, sigma_y of one window (correlation_statistics).
    void (*statistics)(const WindowFrame& frame_a, const WindowFrame& frame_b, std::int64_t row, std::int64_t col,
                       double dy, double dx, const UncertaintySettings& settings, double* sigma_x, double* sigma_y);
    // (dy, dx) of the fit of one window of frame (side + 2 square at (top, left)) against itself
    // resampled by `moved` at (i + shift, j + shift), compared with `reference`'s (Lanczos-4) or,
    // where reference is the frame's pixels themselves (Kernel::bspline stands for none), with them.
    void (*fit_moved)(const WindowFrame& frame, std::ptrdiff_t top, std::ptrdiff_t left, int size, double shift,
                      Kernel reference, Kernel moved, const UncertaintySettings& settings, double* dy, double* dx);
};

// The copies, each an entry of the kernel registry's `uncertainty` table
// (kernels/registry.cpp registers those this processor runs; the baseline is
// its reference, and tests/kernel_check.cpp pins the others to it).
extern const WindowTerms kWindowTermsSse2;
extern const WindowTerms kWindowTermsAvx2;
extern const WindowTerms kWindowTermsAvx512;

}  // namespace piv

#endif
