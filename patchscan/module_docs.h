// Docstrings of the module and of its single-window functions, NumPy style.
// The first line with "--" after it is the text signature that
// inspect.signature reads (Python 3); Python 2 shows it as text.
#pragma once

// These macros expand to plain string literals that become help text, so they hold no code and no
// state. The two correlation texts share one template, CORRELATION_DOC, which pastes its arguments
// between fixed literals by adjacent-literal concatenation, while the module text and the
// kernel_info text are written out whole. Wording shared by SAD and SSD therefore changes in one
// place, and a change to the behaviour described must be carried into the text by hand. A
// backslash has to stay the last character of each continued line, and a // comment inside a macro
// would swallow the lines joined after it.
#define PATCHSCAN_MODULE_DOC                                                                                  \
    "Exact, vectorised block matching: SAD and SSD scores of every whole-pixel\n"                             \
    "placement of a window in a search region.\n"                                                             \
    "\n"                                                                                                      \
    "sad_correlation and ssd_correlation score one window; sad_batch and ssd_batch\n"                         \
    "score many windows of two frames at once on all cores. The results are exact and\n"                      \
    "do not depend on the processor, the kernel variant, the memory layout or the\n"                          \
    "number of threads. Errors of the single-window functions are raised as a class\n"                        \
    "named TypeError from module exceptions that derives from Exception only: catch\n"                        \
    "Exception.\n"

// Each argument must be a string literal, since the preprocessor replaces parameters only outside
// quotes and the compiler then joins the pieces. The name has to equal the function's Python name,
// because CPython accepts the signature line only when the docstring starts with that name and an
// opening parenthesis. The limits text continues the Raises sentence, so it brings its own leading
// space and indentation but no final newline. The example is shared: a 2 by 3 window in a 5 by 6
// region gives shape (5 - 2 + 1, 6 - 3 + 1) = (4, 4), and only the score differs.
#define CORRELATION_DOC(name, score, term, limits, example_value)                                             \
    name "(window, region, /)\n--\n\n"                                                                        \
    "Correlation matrix of the " score " of a window at every\n"                                              \
    "whole-pixel placement in a search region.\n"                                                             \
    "\n"                                                                                                      \
    "Parameters\n"                                                                                            \
    "----------\n"                                                                                            \
    "window : ndarray\n"                                                                                      \
    "    2-D array of uint8, uint16, int32 or float64: the interrogation window.\n"                           \
    "region : ndarray\n"                                                                                      \
    "    2-D array of the window's element type, at least as large as the window in\n"                        \
    "    both directions. Any layout works for both (slices, transposes, negative or\n"                       \
    "    zero strides, byte-swapped or unaligned data); only byte-swapped or\n"                               \
    "    unaligned arrays are copied.\n"                                                                      \
    "\n"                                                                                                      \
    "Returns\n"                                                                                               \
    "-------\n"                                                                                               \
    "ndarray of float64, shape (maxDY + 1, maxDX + 1)\n"                                                      \
    "    ``maxDY`` and ``maxDX`` are the region's rows and columns minus the window's.\n"                     \
    "    Cell ``[dy, dx]`` is the raw, unnormalised sum over all window pixels of\n"                          \
    "    " term ", where ``block`` is the window-sized part of the region\n"                                  \
    "    whose top-left pixel is region row ``dy``, column ``dx``.\n"                                         \
    "\n"                                                                                                      \
    "Raises\n"                                                                                                \
    "------\n"                                                                                                \
    "Exception\n"                                                                                             \
    "    Of a class named ``TypeError`` from module ``exceptions`` (not the built-in\n"                       \
    "    ``TypeError``), made afresh for each error: arguments that are not two NumPy\n"                      \
    "    arrays, arrays that are not 2-D, an element type other than the four or\n"                           \
    "    different in the two arrays, a region smaller than the window, a side longer\n"                      \
    "    than 2**31 - 2." limits "\n"                                                                         \
    "\n"                                                                                                      \
    "Notes\n"                                                                                                 \
    "-----\n"                                                                                                 \
    "The scores are exact. Integer input gives the exact integer sum (exactly\n"                              \
    "representable while it stays below 2**53). Float64 input gives, per cell, one\n"                         \
    "running sum of the terms in window row-major order in IEEE double arithmetic,\n"                         \
    "rounded to nearest, with no fused multiply-add and no reassociation; NaN and\n"                          \
    "infinities reach exactly the cells whose blocks contain them. Vectorised\n"                              \
    "kernels, chosen at import for the processor, give the same bits as that sum.\n"                          \
    "The interpreter lock is released while the kernel runs, for calls of about\n"                            \
    "50 us and more (smaller ones keep it: handing it over would cost more). For\n"                          \
    "many windows of one frame pair, the batch functions avoid a call per window.\n"                          \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import numpy as np, patchscan\n"                                                                     \
    ">>> region = np.arange(30, dtype=np.uint8).reshape(5, 6)\n"                                              \
    ">>> window = region[1:3, 2:5] + np.uint8(2)\n"                                                           \
    ">>> scores = patchscan." name "(window, region)\n"                                                       \
    ">>> scores.shape\n"                                                                                      \
    "(4, 4)\n"                                                                                                \
    ">>> float(scores[1, 2])\n"                                                                               \
    example_value "\n"

// The limits argument adds the two SAD-only errors, which concern uint16 and int32 input and leave
// uint8 and float64 alone. The first depends on the number of offsets, not on window area: maxDX =
// maxDY = 181 gives 32761 and is within it, while 182 by 182 gives 33124 and is over. The second
// is the condition that the range16 entry of kernel_info describes, so keep the two texts in step.
// The example value follows from the window being its own block at [1, 2] plus 2: six pixels, each
// differing by 2, sum to 12. It is written 12.0 because float() prints a decimal point.
#define PATCHSCAN_SAD_CORRELATION_DOC                                                                         \
    CORRELATION_DOC("sad_correlation", "sums of absolute differences (SAD)", "``abs(window - block)``",      \
                    " On uint16 and int32 input the integer kernels'\n"                                       \
                    "    limits: ``maxDX * maxDY`` above 32767, or int32 samples outside 0 to 65535\n"        \
                    "    (the batch functions have neither limit).",                                           \
                    "12.0")

// Uses the same template and the same example arrays as the SAD text, so only the term changes the
// result: six pixels with a difference of 2 give 6 * 2 ** 2 = 24. The shared note about 2**53
// matters more here, because squares grow fast. A uint16 difference squares to at most 65535 ** 2,
// just under 2**32, so a window of up to 2**21 pixels stays below the bound. An int32 difference
// can come close to 2**32, and its square then passes 2**53 with a single pixel. The SAD
// restrictions on offsets and on int32 samples are not part of this text.
#define PATCHSCAN_SSD_CORRELATION_DOC                                                                         \
    CORRELATION_DOC("ssd_correlation", "sums of squared differences (SSD)", "``(window - block) ** 2``", "", \
                    "24.0")

// Written out whole because the function takes no arguments and returns a dict, so nothing of the
// correlation template fits; it still needs its own signature line in the same exact form. The
// kernels dict described has nine keys: two kinds times four element types, plus the range scan,
// which exists for int32 alone. The order inside the tuples is part of the contract, as the
// example reads the first instruction set and the last variant. Comparing variant with
// variants[-1] avoids naming a kernel, so the output does not depend on which processor runs it,
// but it prints True only while the default variant is the one in use.
#define PATCHSCAN_KERNEL_INFO_DOC                                                                             \
    "kernel_info()\n--\n\n"                                                                                   \
    "Which kernel variant runs for each (kind, element type) on this processor, and why.\n"                  \
    "\n"                                                                                                      \
    "Returns\n"                                                                                               \
    "-------\n"                                                                                               \
    "dict\n"                                                                                                  \
    "    ``'instruction_sets'``: the instruction sets found at import that the kernels\n"                    \
    "    use, a tuple climbing from ``'sse2'`` (for example ``('sse2', 'ssse3',\n"                            \
    "    'sse4.1', 'avx2')``).\n"                                                                             \
    "    ``'kernels'``: a dict keyed by ``(kind, dtype name)``: kind ``'sad'`` or ``'ssd'``\n"                \
    "    with dtype name ``'uint8'``, ``'uint16'``, ``'int32'`` or ``'float64'``, and\n"                       \
    "    ``('range16', 'int32')``, the scan that checks int32 SAD input for samples\n"                         \
    "    outside 0 to 65535. Each value is\n"                                                                 \
    "    a dict with ``'variant'`` (the name of the variant that runs), ``'computes'``\n"                     \
    "    (what it does), ``'why'`` (the reason it was chosen) and ``'variants'`` (every\n"                    \
    "    variant this processor can run, climbing; the last is the default).\n"                               \
    "\n"                                                                                                      \
    "Notes\n"                                                                                                 \
    "-----\n"                                                                                                 \
    "The variant is chosen once, at import, from the instruction sets the processor\n"                        \
    "reports. Every variant gives the same bits, so the choice affects speed only.\n"                         \
    "The benchmarks and ``pivkit run --verbose`` print this table.\n"                                         \
    "\n"                                                                                                      \
    "Examples\n"                                                                                              \
    "--------\n"                                                                                              \
    ">>> import patchscan\n"                                                                                  \
    ">>> info = patchscan.kernel_info()\n"                                                                    \
    ">>> info['instruction_sets'][0]\n"                                                                       \
    "'sse2'\n"                                                                                                \
    ">>> entry = info['kernels'][('ssd', 'float64')]\n"                                                       \
    ">>> entry['variant'] == entry['variants'][-1]\n"                                                         \
    "True\n"
