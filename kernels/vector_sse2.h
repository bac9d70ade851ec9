// The vector types of the per-ISA kernels at 16 bytes (SSE2). Included by
// isa_sse2.cpp inside namespace sse2; vector_avx2.h has the same members.
// No include guard: this is text for one target region.

struct Vec {
    static const int kDoubleLanes = 2;
    static const int kInt16Lanes = 8;
    // Cross sums by region rows (int16_cross.h) lose to window rows here.
    static const bool kCrossByRegionRows = false;
    static const int kInt32Lanes = 4;

    using D = __m128d;
    using I = __m128i;

    static D ZeroD() { return _mm_setzero_pd(); }
    static D Broadcast(const double* p) { return _mm_set1_pd(*p); }
    static D LoadD(const double* p) { return _mm_loadu_pd(p); }
    static void StoreD(double* p, D v) { _mm_storeu_pd(p, v); }
    static D Sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D Mul(D a, D b) { return _mm_mul_pd(a, b); }
    // The sign bit cleared by an AND (commutative, so the mask needs no copy
    // per use as andnpd's destination would).
    static D Abs(D a) { return _mm_and_pd(a, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll))); }
    // term + sum, the term first (see AddTermFirst in reference.h): SSE2's
    // destination is its first source.
    static D AddTermFirst(D term, D sum)
    {
        asm("addpd %1, %0" : "+x"(term) : "x"(sum));
        return term;
    }

    static I ZeroI() { return _mm_setzero_si128(); }
    static I LoadI(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static I Add32(I a, I b) { return _mm_add_epi32(a, b); }
    static I Or(I a, I b) { return _mm_or_si128(a, b); }
    static I MultiplyAddPairs(I a, I b) { return _mm_madd_epi16(a, b); }
    // sum64 + each pair of 32-bit lanes, read as unsigned, in 64 bits.
    static I Widen32To64(I sum64, I sum32)
    {
        I even = _mm_and_si128(sum32, _mm_set1_epi64x(0xFFFFFFFFll));
        I odd = _mm_srli_epi64(sum32, 32);
        return _mm_add_epi64(sum64, _mm_add_epi64(even, odd));
    }
    // sum64 + each pair of 32-bit lanes, read as signed, in 64 bits (modular).
    static I Widen32To64Signed(I sum64, I sum32)
    {
        I sign = _mm_srai_epi32(sum32, 31);
        I low = _mm_unpacklo_epi32(sum32, sign);
        I high = _mm_unpackhi_epi32(sum32, sign);
        return _mm_add_epi64(sum64, _mm_add_epi64(low, high));
    }
    static unsigned long long Sum64(I v)
    {
        return (unsigned long long)(_mm_cvtsi128_si64(v) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    }
    static unsigned OrOfLanes(I v) { return unsigned(OrOver32BitInts(&v)); }
};
