// Ensemble correlation in the engine: the score planes of many pairs and the
// energy terms of their similarity summed per window, then fitted and
// validated as one pair's planes are.
//
// A stage is one sum over the pairs: pass `number` over +-reach px for some
// windows (all, or the first pass's widened ones). Its terms, per window:
//   first pass, SSD: scores, d2 = (S_window - S_block)^2, block energies and
//     squared block sums per placement; the window's energy and squared sum;
//   first pass, SAD: scores and block energies per placement, window energy;
//   later passes: those of SAD for A against B on the deformed frames, and
//     again for B against A (back_*).
// The similarity of summed terms is the one-pair formula on the sums, so the
// ensemble of one pair is that pair's analysis, bit for bit, for 8- and
// 16-bit frames.
//
// Exact sums (8- and 16-bit frames scored by the integer kernels, every
// addend below 2^62): each term in two int64 limbs, value = high * 2^32 + low,
// low carried into high before it could overflow and left in [0, 2^32): the
// same for any order of the pairs and any split into chunks. Float sums:
// float64, in the order the pairs come.
//
// Plain C++: pointers and strides, no Python objects.
#ifndef PIV_ENSEMBLE_H
#define PIV_ENSEMBLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.h"

namespace piv {

enum Term {
    kScores,
    kSquaredDifferences,
    kBlockEnergies,
    kBlockSquares,
    kWindowEnergy,
    kWindowSquare,
    kBackScores,
    kBackBlockEnergies,
    kBackWindowEnergy,
    kTerms
};

// The terms' names, as the glue hands them out.
extern const char* const kTermNames[kTerms];

// What a stage sums: windows `index` (all of them where empty) over +-reach px.
struct EnsembleStage {
    int number = 0;
    int reach = 1;
    std::vector<int> index;
};

// The shape of a stage's sums: per window `cells` x `cells` values of the
// plane terms, one of the window terms.
struct StageLayout {
    int windows = 0;
    int cells = 0;
    bool exact = false;
    bool present[kTerms] = {};
    bool per_cell(int term) const
    {
        return term == kScores || term == kSquaredDifferences || term == kBlockEnergies || term == kBlockSquares ||
               term == kBackScores || term == kBackBlockEnergies;
    }
    std::size_t length(int term) const
    {
        return std::size_t(windows) * (per_cell(term) ? std::size_t(cells) * std::size_t(cells) : 1);
    }
};

StageLayout stage_layout(const PairSettings& settings, const PairGrid& grid, Sample frames,
                         const EnsembleStage& stage);

// The sums of one stage: per present term `low` and `high` limbs (exact) or
// `value` (float), of the layout's length; absent terms null.
struct StageSums {
    std::int64_t* low[kTerms] = {};
    std::int64_t* high[kTerms] = {};
    double* value[kTerms] = {};
};

// Adds the stage's terms of `pairs` pairs (frames_a[k], frames_b[k]: one shape
// and type, the type of `frames`) to `sums` (limbs carried, or float sums), each
// pair deformed by the grid field (base_u, base_v) in later passes. The pairs
// one after the other, the windows of each shared out over the pool.
Status ensemble_sums(const Plane* frames_a, const Plane* frames_b, int pairs, const PairSettings& settings,
                     const PairGrid& grid, const EnsembleStage& stage, const double* base_u, const double* base_v,
                     const StageSums& sums, const std::atomic<bool>& stop);

// The field of one pass from its summed stages, and what the next needs.
struct EnsembleField {
    double* u = nullptr;             // ny x nx: the field, replaced where rejected; masked 0
    double* v = nullptr;
    double* peak_ratio = nullptr;    // first pass only
    std::uint8_t* valid = nullptr;
    std::uint8_t* replaced = nullptr;
};

// Pass `number` from its whole stage's sums and, for the first pass, the
// widened stage's over the windows `wide_index` (where given). Where the
// first pass wants windows searched again and no wide sums are given, returns
// done with their index in `again` and the field unwritten. base_u, base_v:
// the field the later pass's frames were deformed by.
Status ensemble_pass(int number, const PairSettings& settings, const PairGrid& grid, Sample frames,
                     const StageSums& whole, const StageSums* wide, const std::vector<int>& wide_index,
                     const double* base_u, const double* base_v, std::vector<int>& again,
                     const EnsembleField& field, const std::atomic<bool>& stop);

}  // namespace piv

#endif
