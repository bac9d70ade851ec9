// The vector types of the per-ISA kernels at 32 bytes (AVX2, no FMA: a fused
// multiply-add would skip the rounding of each square). Included by
// isa_avx2.cpp inside namespace avx2; vector_sse2.h has the same members.
// No include guard: this is text for one target region.

struct Vec {
    static const int kDoubleLanes = 4;
    static const int kInt16Lanes = 16;
    // Cross sums by region rows (int16_cross.h): four cell rows per region load.
    static const bool kCrossByRegionRows = true;
    static const int kInt32Lanes = 8;

    using D = __m256d;
    using I = __m256i;

    static D ZeroD() { return _mm256_setzero_pd(); }
    static D Broadcast(const double* p) { return _mm256_broadcast_sd(p); }
    static D LoadD(const double* p) { return _mm256_loadu_pd(p); }
    static void StoreD(double* p, D v) { _mm256_storeu_pd(p, v); }
    static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D Abs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    // term + sum, the term as the first source (see AddTermFirst in
    // ssd_paths.h), the sum's register as the destination: no copies back.
    static D AddTermFirst(D term, D sum)
    {
        asm("vaddpd %[sum], %[term], %[sum]" : [sum] "+x"(sum) : [term] "x"(term));
        return sum;
    }

    static I ZeroI() { return _mm256_setzero_si256(); }
    static I LoadI(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static I Add32(I a, I b) { return _mm256_add_epi32(a, b); }
    static I Or(I a, I b) { return _mm256_or_si256(a, b); }
    static I MultiplyAddPairs(I a, I b) { return _mm256_madd_epi16(a, b); }
    // sum64 + each pair of 32-bit lanes, read as unsigned, in 64 bits.
    static I Widen32To64(I sum64, I sum32)
    {
        I even = _mm256_and_si256(sum32, _mm256_set1_epi64x(0xFFFFFFFFll));
        I odd = _mm256_srli_epi64(sum32, 32);
        return _mm256_add_epi64(sum64, _mm256_add_epi64(even, odd));
    }
    // sum64 + each pair of 32-bit lanes, read as signed, in 64 bits (modular).
    static I Widen32To64Signed(I sum64, I sum32)
    {
        I low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(sum32));
        I high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(sum32, 1));
        return _mm256_add_epi64(sum64, _mm256_add_epi64(low, high));
    }
    static unsigned long long Sum64(I v)
    {
        __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return (unsigned long long)(_mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1));
    }
    static unsigned OrOfLanes(I v)
    {
        __m128i folded = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return unsigned(OrOver32BitInts(&folded));
    }
};
