// isa_body.h at 16 bytes: SSE2, the x86-64 baseline.
#define ISA_TARGET "sse2"
#define ISA_NAMESPACE sse2
#define ISA_NAME(f) f##Sse2
#define ISA_VECTORS "vector_sse2.h"
#include "isa_body.h"
