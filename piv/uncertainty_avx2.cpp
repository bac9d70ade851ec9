// uncertainty_body.h for AVX2 (without FMA), where the processor has it.
#define WINDOW_TARGET "avx2"
#define WINDOW_NAMESPACE window_avx2
#define WINDOW_TABLE kWindowTermsAvx2
#define WINDOW_DOUBLES 4
#include "uncertainty_body.h"
