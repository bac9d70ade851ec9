// isa_body.h at 32 bytes: AVX2 (without FMA).
#define ISA_TARGET "avx2"
#define ISA_NAMESPACE avx2
#define ISA_NAME(f) f##Avx2
#define ISA_VECTORS "vector_avx2.h"
#include "isa_body.h"
