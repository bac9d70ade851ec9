// uncertainty_body.h for the x86-64 baseline.
#define WINDOW_TARGET "sse2"
#define WINDOW_NAMESPACE window_sse2
#define WINDOW_TABLE kWindowTermsSse2
#define WINDOW_DOUBLES 2
#include "uncertainty_body.h"
