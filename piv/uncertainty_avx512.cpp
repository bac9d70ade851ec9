// uncertainty_body.h for AVX-512 (F, VL, BW, DQ; without FMA), 512-bit vectors, where the
// processor has it.
#define WINDOW_TARGET "avx512f,avx512vl,avx512bw,avx512dq,prefer-vector-width=512"
#define WINDOW_NAMESPACE window_avx512
#define WINDOW_TABLE kWindowTermsAvx512
#define WINDOW_DOUBLES 8
#include "uncertainty_body.h"
