// The throughput of the instructions that bound exact uint8 SSD on this core,
// in cycles per instruction, from loops of independent ones in inline asm.
//
//   g++ -O2 -mavx2 -ffp-contract=off bench/madd_ceiling.cpp -o /tmp/madd_ceiling
//   taskset -c 5 /tmp/madd_ceiling
//
// Cycles are counted in units of a dependent vpaddd chain (latency one cycle
// on every AVX2 core), measured in the same run, so the figures do not lean
// on the time stamp counter's nominal clock. Products of uint8 values are
// exact only with 16-bit operands (vpmaddubsw saturates its pair sums), so
// vpmaddwd is the multiplier: 16 products a 32-byte instruction, summed in
// pairs into eight 32-bit lanes, which then need a vpaddd each to accumulate.
#include <chrono>
#include <cstdio>

namespace {

const long kIterations = 2000000;

using Clock = std::chrono::steady_clock;

double Nanoseconds(void (*loop)())
{
    auto start = Clock::now();
    loop();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// 8 dependent vpaddd per iteration: 8 cycles.
void DependentAdds()
{
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vpaddd %%ymm1, %%ymm0, %%ymm0\n\tvpaddd %%ymm1, %%ymm0, %%ymm0\n\t"
            "vpaddd %%ymm1, %%ymm0, %%ymm0\n\tvpaddd %%ymm1, %%ymm0, %%ymm0\n\t"
            "vpaddd %%ymm1, %%ymm0, %%ymm0\n\tvpaddd %%ymm1, %%ymm0, %%ymm0\n\t"
            "vpaddd %%ymm1, %%ymm0, %%ymm0\n\tvpaddd %%ymm1, %%ymm0, %%ymm0" ::: "xmm0", "xmm1");
}

// 8 independent vpmaddwd per iteration.
void Madds()
{
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vpmaddwd %%ymm14, %%ymm15, %%ymm0\n\tvpmaddwd %%ymm14, %%ymm15, %%ymm1\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm2\n\tvpmaddwd %%ymm14, %%ymm15, %%ymm3\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm4\n\tvpmaddwd %%ymm14, %%ymm15, %%ymm5\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm6\n\tvpmaddwd %%ymm14, %%ymm15, %%ymm7" ::: "xmm0", "xmm1", "xmm2",
            "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm14", "xmm15");
}

// 8 independent vpaddd per iteration.
void Adds()
{
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vpaddd %%ymm14, %%ymm0, %%ymm0\n\tvpaddd %%ymm14, %%ymm1, %%ymm1\n\t"
            "vpaddd %%ymm14, %%ymm2, %%ymm2\n\tvpaddd %%ymm14, %%ymm3, %%ymm3\n\t"
            "vpaddd %%ymm14, %%ymm4, %%ymm4\n\tvpaddd %%ymm14, %%ymm5, %%ymm5\n\t"
            "vpaddd %%ymm14, %%ymm6, %%ymm6\n\tvpaddd %%ymm14, %%ymm7, %%ymm7" ::: "xmm0", "xmm1", "xmm2", "xmm3",
            "xmm4", "xmm5", "xmm6", "xmm7", "xmm14");
}

// 8 multiply-accumulates (vpmaddwd then vpaddd into its own sum) per
// iteration, register operands: the sub-correlation's inner step without
// loads.
void MaddAdds()
{
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vpmaddwd %%ymm14, %%ymm15, %%ymm8\n\tvpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm10\n\tvpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm3, %%ymm3\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm8\n\tvpaddd %%ymm8, %%ymm4, %%ymm4\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm5, %%ymm5\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm10\n\tvpaddd %%ymm10, %%ymm6, %%ymm6\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm7, %%ymm7" ::: "xmm0", "xmm1", "xmm2",
            "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm14", "xmm15");
}

alignas(64) short data[64];

// As MaddAdds with the region operand from memory (unaligned offsets, as
// the kernel reads them): 8 loads per 8 multiply-accumulates.
void MaddAddsFromMemory()
{
    const short* p = data;
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vpmaddwd 2(%0), %%ymm15, %%ymm8\n\tvpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
            "vpmaddwd 4(%0), %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
            "vpmaddwd 6(%0), %%ymm15, %%ymm10\n\tvpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
            "vpmaddwd 8(%0), %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm3, %%ymm3\n\t"
            "vpmaddwd 10(%0), %%ymm15, %%ymm8\n\tvpaddd %%ymm8, %%ymm4, %%ymm4\n\t"
            "vpmaddwd 12(%0), %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm5, %%ymm5\n\t"
            "vpmaddwd 14(%0), %%ymm15, %%ymm10\n\tvpaddd %%ymm10, %%ymm6, %%ymm6\n\t"
            "vpmaddwd 16(%0), %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm7, %%ymm7" ::"r"(p) : "xmm0", "xmm1",
            "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm15", "memory");
}

// Four region loads, each serving two multiply-accumulates (two cell rows),
// as the kernel's two-row step does: 4 loads per 8.
void MaddAddsSharedLoads()
{
    const short* p = data;
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vmovdqu 2(%0), %%ymm12\n\t"
            "vpmaddwd %%ymm12, %%ymm14, %%ymm8\n\tvpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
            "vpmaddwd %%ymm12, %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
            "vmovdqu 4(%0), %%ymm13\n\t"
            "vpmaddwd %%ymm13, %%ymm14, %%ymm10\n\tvpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
            "vpmaddwd %%ymm13, %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm3, %%ymm3\n\t"
            "vmovdqu 6(%0), %%ymm12\n\t"
            "vpmaddwd %%ymm12, %%ymm14, %%ymm8\n\tvpaddd %%ymm8, %%ymm4, %%ymm4\n\t"
            "vpmaddwd %%ymm12, %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm5, %%ymm5\n\t"
            "vmovdqu 8(%0), %%ymm13\n\t"
            "vpmaddwd %%ymm13, %%ymm14, %%ymm10\n\tvpaddd %%ymm10, %%ymm6, %%ymm6\n\t"
            "vpmaddwd %%ymm13, %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm7, %%ymm7" ::"r"(p) : "xmm0", "xmm1",
            "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13",
            "xmm14", "xmm15", "memory");
}

// Two cell rows from one region address, each multiply reading it from
// memory: 8 loads per 8, no register for the region vector.
void MaddAddsTwoRowsFromMemory()
{
    const short* p = data;
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vpmaddwd 2(%0), %%ymm14, %%ymm8\n\tvpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
            "vpmaddwd 2(%0), %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
            "vpmaddwd 4(%0), %%ymm14, %%ymm10\n\tvpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
            "vpmaddwd 4(%0), %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm3, %%ymm3\n\t"
            "vpmaddwd 6(%0), %%ymm14, %%ymm8\n\tvpaddd %%ymm8, %%ymm4, %%ymm4\n\t"
            "vpmaddwd 6(%0), %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm5, %%ymm5\n\t"
            "vpmaddwd 8(%0), %%ymm14, %%ymm10\n\tvpaddd %%ymm10, %%ymm6, %%ymm6\n\t"
            "vpmaddwd 8(%0), %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm7, %%ymm7" ::"r"(p) : "xmm0", "xmm1",
            "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm14", "xmm15",
            "memory");
}

// Four vpmaddwd + vpaddd beside four float32 FMAs (8 exact products each
// while sums stay below 2^24): whether the FMA pipes add multiplies the
// integer ones lack. Counted per instruction pair or FMA, 8 in all.
void MaddAddsBesideFmas()
{
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vpmaddwd %%ymm14, %%ymm15, %%ymm8\n\tvpaddd %%ymm8, %%ymm0, %%ymm0\n\t"
            "vfmadd231ps %%ymm14, %%ymm15, %%ymm4\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm9\n\tvpaddd %%ymm9, %%ymm1, %%ymm1\n\t"
            "vfmadd231ps %%ymm14, %%ymm15, %%ymm5\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm10\n\tvpaddd %%ymm10, %%ymm2, %%ymm2\n\t"
            "vfmadd231ps %%ymm14, %%ymm15, %%ymm6\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm11\n\tvpaddd %%ymm11, %%ymm3, %%ymm3\n\t"
            "vfmadd231ps %%ymm14, %%ymm15, %%ymm7\n\t" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
            "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm14", "xmm15");
}

// 8 independent float32 FMAs (latency 3 or 4: eight chains cover it).
void Fmas()
{
    for (long i = 0; i < kIterations; i++)
        asm volatile(
            "vfmadd231ps %%ymm14, %%ymm15, %%ymm0\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm1\n\t"
            "vfmadd231ps %%ymm14, %%ymm15, %%ymm2\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm3\n\t"
            "vfmadd231ps %%ymm14, %%ymm15, %%ymm4\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm5\n\t"
            "vfmadd231ps %%ymm14, %%ymm15, %%ymm6\n\tvfmadd231ps %%ymm14, %%ymm15, %%ymm7" ::: "xmm0", "xmm1",
            "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm14", "xmm15");
}

}  // namespace

int main()
{
    struct Case {
        const char* name;
        void (*loop)();
    } cases[] = {
        {"vpmaddwd ymm, independent", Madds},
        {"vpaddd ymm, independent", Adds},
        {"vfmadd231ps ymm, independent", Fmas},
        {"vpmaddwd + vpaddd, registers", MaddAdds},
        {"vpmaddwd mem + vpaddd, a load each", MaddAddsFromMemory},
        {"load + 2 x (vpmaddwd + vpaddd)", MaddAddsSharedLoads},
        {"2 x (vpmaddwd mem + vpaddd), one address", MaddAddsTwoRowsFromMemory},
        {"vpmaddwd + vpaddd beside vfmadd231ps", MaddAddsBesideFmas},
    };
    // The clock of a shared, turbo-boosting core moves: each round times the
    // dependent chain right before the case and keeps their ratio.
    std::printf("cycles per instruction (a multiply-accumulate counts as one), best of 15 rounds\n");
    for (const Case& c : cases) {
        double best = 1e30, gigahertz = 0;
        for (int round = 0; round < 15; round++) {
            double cycle = Nanoseconds(DependentAdds) / (8.0 * kIterations);
            double cycles = Nanoseconds(c.loop) / (8.0 * kIterations) / cycle;
            if (cycles < best) {
                best = cycles;
                gigahertz = 1.0 / cycle;
            }
        }
        std::printf("%-42s %.3f cycles (%.2f per cycle; clock %.2f GHz)\n", c.name, best, 1.0 / best, gigahertz);
    }
    return 0;
}
