// Ensemble correlation over the engine's stages (see ensemble.h).
#include "ensemble.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "deform.h"
#include "scorer.h"
#include "validate.h"
#include "workspace.h"

namespace piv {

const char* const kTermNames[kTerms] = {"scores",        "squared_differences", "block_energies",
                                        "block_squares", "window_energy",       "window_square",
                                        "back_scores",   "back_block_energies", "back_window_energy"};

namespace {

constexpr std::int64_t kLimbMask = (std::int64_t(1) << 32) - 1;

// Exact sums where every block sum of the largest window stays below 2^31:
// then its square, every score and energy stays below 2^62 (and scores,
// made by the kernels as float64, below 2^53).
bool exact_sums(const PairSettings& settings, Sample scored)
{
    if (scored != Sample::u8 && scored != Sample::u16)
        return false;
    const double top = scored == Sample::u8 ? 255.0 : 65535.0;
    const double side = *std::max_element(settings.windows.begin(), settings.windows.end());
    return top * side * side < 2147483648.0;
}

// The energies and (with `sums`) plain sums of every size x size block of a
// frame, as block_sums gives them: rows of `size` summed first, then `size`
// of those. Whole numbers are slid along (exact); floats summed afresh for
// every block, in block_sums' order. Bands of rows on the pool.
template <typename T>
class BlockTable {
public:
    using Value = Accumulator<T>;
    using Across = RowAccumulator<T>;  // a row's sum of `size`: int32 for 8-bit frames (it fits)

    void build(const Frame<T>& frame, int size, bool sad, bool sums, int threads, const std::atomic<bool>& stop)
    {
        height = frame.rows - size + 1;
        width = frame.cols - size + 1;
        with_sums = sums;
        const std::size_t across_size = std::size_t(frame.rows) * std::size_t(width);
        const std::size_t table_size = std::size_t(height) * std::size_t(width);
        across_energies.resize(across_size);
        energies.resize(table_size);
        if (sums) {
            across_sums.resize(across_size);
            plain_sums.resize(table_size);
        }
        const int row_bands = int((frame.rows + kBandRows - 1) / kBandRows);
        run_parallel(row_bands, threads, [&](int band) {
            const std::ptrdiff_t r1 = std::min(frame.rows, (band + 1) * kBandRows);
            for (std::ptrdiff_t r = band * kBandRows; r < r1; ++r) {
                const std::size_t at = std::size_t(r) * std::size_t(width);
                if (sad)
                    sum_row<true>(frame.At(r, 0), size, &across_energies[at], sums ? &across_sums[at] : nullptr);
                else
                    sum_row<false>(frame.At(r, 0), size, &across_energies[at], sums ? &across_sums[at] : nullptr);
            }
        }, stop);
        // Bands of table rows, each started afresh: any split gives the same sums.
        const std::ptrdiff_t band_rows = std::max<std::ptrdiff_t>(64, (height + 2 * threads - 1) / (2 * threads));
        const int bands = int((height + band_rows - 1) / band_rows);
        run_parallel(bands, threads, [&](int band) {
            const std::ptrdiff_t r0 = band * band_rows, r1 = std::min(height, r0 + band_rows);
            sum_down(across_energies, size, r0, r1, energies);
            if (sums)
                sum_down(across_sums, size, r0, r1, plain_sums);
        }, stop);
    }

    const Value* energy_row(std::ptrdiff_t r, std::ptrdiff_t c) const { return &energies[std::size_t(r * width + c)]; }
    const Value* sum_row_at(std::ptrdiff_t r, std::ptrdiff_t c) const
    {
        return &plain_sums[std::size_t(r * width + c)];
    }

private:
    template <bool sad>
    static Across term(T x)
    {
        if (sad)
            return std::is_integral<T>::value ? Across(x) : Across(std::fabs(double(x)));
        return Across(x) * Across(x);
    }

    template <bool sad>
    void sum_row(const T* row, int size, Across* energy, Across* sum) const
    {
        if (std::is_integral<T>::value) {
            Across e = 0, s = 0;
            for (int x = 0; x < size; ++x) {
                e += term<sad>(row[x]);
                s += Across(row[x]);
            }
            energy[0] = e;
            for (std::ptrdiff_t c = 1; c < width; ++c)
                energy[c] = energy[c - 1] + term<sad>(row[c + size - 1]) - term<sad>(row[c - 1]);
            if (sum) {
                sum[0] = s;
                for (std::ptrdiff_t c = 1; c < width; ++c)
                    sum[c] = sum[c - 1] + Across(row[c + size - 1]) - Across(row[c - 1]);
            }
            return;
        }
        for (std::ptrdiff_t c = 0; c < width; ++c) {
            Across e = 0, s = 0;
            for (int x = 0; x < size; ++x) {
                e += term<sad>(row[c + x]);
                s += Across(row[c + x]);
            }
            energy[c] = e;
            if (sum)
                sum[c] = s;
        }
    }

    void sum_down(const std::vector<Across>& across, int size, std::ptrdiff_t r0, std::ptrdiff_t r1,
                  std::vector<Value>& out) const
    {
        const auto row = [&](std::vector<Value>& v, std::ptrdiff_t r) { return v.data() + r * width; };
        const auto in = [&](std::ptrdiff_t r) { return across.data() + r * width; };
        if (std::is_integral<T>::value) {
            Value* first = row(out, r0);
            std::fill(first, first + width, Value(0));
            for (int y = 0; y < size; ++y) {
                const Across* add = in(r0 + y);
                for (std::ptrdiff_t c = 0; c < width; ++c)
                    first[c] += add[c];
            }
            for (std::ptrdiff_t r = r0 + 1; r < r1; ++r) {
                Value* to = row(out, r);
                const Value* before = to - width;
                const Across *gone = in(r - 1), *come = in(r + size - 1);
                for (std::ptrdiff_t c = 0; c < width; ++c)
                    to[c] = before[c] - Value(gone[c]) + Value(come[c]);
            }
            return;
        }
        for (std::ptrdiff_t r = r0; r < r1; ++r) {
            Value* to = row(out, r);
            std::fill(to, to + width, Value(0));
            for (int y = 0; y < size; ++y) {
                const Across* add = in(r + y);
                for (std::ptrdiff_t c = 0; c < width; ++c)
                    to[c] += add[c];
            }
        }
    }

    std::ptrdiff_t height = 0, width = 0;
    bool with_sums = false;
    std::vector<Across> across_energies, across_sums;
    std::vector<Value> energies, plain_sums;
};

// The block tables of frames A and B, kept from call to call: a 512^2 frame's
// take about 8 MB, and fresh pages (about 0.3 ms a megabyte) were faulted in
// one thread at a time where chunks of pairs run side by side.
template <typename T>
struct Tables {
    BlockTable<T> a, b;
};

template <typename T>
class TablesLease {
public:
    TablesLease() : tables(take()) {}
    ~TablesLease() { give(std::move(tables)); }
    TablesLease(const TablesLease&) = delete;
    TablesLease& operator=(const TablesLease&) = delete;
    Tables<T>& operator*() const { return *tables; }

private:
    static constexpr std::size_t kKept = 16;  // about one per core of a large machine; more are freed
    struct Kept {
        std::mutex mutex;
        std::vector<std::unique_ptr<Tables<T>>> idle;
    };
    static Kept& kept()
    {
        static Kept* instance = new Kept();  // never destroyed: calls may outlive static destructors
        return *instance;
    }
    static std::unique_ptr<Tables<T>> take()
    {
        Kept& list = kept();
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.idle.empty())
            return std::unique_ptr<Tables<T>>(new Tables<T>());
        std::unique_ptr<Tables<T>> taken = std::move(list.idle.back());
        list.idle.pop_back();
        return taken;
    }
    static void give(std::unique_ptr<Tables<T>> given)
    {
        Kept& list = kept();
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.idle.size() < kKept)
            list.idle.push_back(std::move(given));
    }
    std::unique_ptr<Tables<T>> tables;
};

// Every limb left in [0, 2^32), the rest carried.
void normalise(const StageLayout& layout, const StageSums& sums)
{
    for (int term = 0; term < kTerms; ++term) {
        if (!layout.present[term])
            continue;
        for (std::size_t i = 0; i < layout.length(term); ++i) {
            sums.high[term][i] += sums.low[term][i] >> 32;
            sums.low[term][i] &= kLimbMask;
        }
    }
}

// Pairs whose terms a low limb in [0, 2^32) takes without overflow: every
// addend is at most (top x size^2)^2 (exact_sums' bound).
std::int64_t room_of(Sample scored, int size)
{
    const double top = scored == Sample::u8 ? 255.0 : 65535.0;
    const double bound = std::max(1.0, top * double(size) * double(size));
    const double pairs = std::floor((9.2e18 - 4.3e9) / (bound * bound));
    return std::int64_t(std::max(1.0, std::min(pairs, 1e9)));
}

template <typename T>
class StageSummer {
public:
    StageSummer(const PairSettings& settings, const PairGrid& grid, const EnsembleStage& stage,
                const StageLayout& layout, const StageSums& sums, const std::atomic<bool>& stop)
        : settings(settings), grid(grid), stage(stage), layout(layout), sums(sums), stop(stop),
          size(settings.windows[std::size_t(stage.number)]), later(stage.number > 0),
          zero_mean(stage.number == 0 && !settings.sad),
          room(layout.exact ? room_of(sample_of<T>(), size) : 0)
    {
        window_corners(settings, grid, size, rows, cols);
        if (grid.solid) {
            const std::ptrdiff_t extension = grid.pad + kSolidMargin + 1;
            const std::vector<std::int32_t> table = solid_counts(grid.solid, grid.solid_rows, grid.solid_cols,
                                                                 extension);
            const PixelMask mask{grid.solid, grid.solid_rows, grid.solid_cols, grid.pad, grid.pad, table.data(),
                                 extension};
            cut = cut_windows(mask, rows, cols, size);
        }
    }

    // Pairs at once (below `room` and a memory bound; one where the sums are small), then
    // every band of windows over all of them: a band's sums stay in the core's cache while
    // the pairs' terms are added, where a pass over all windows per pair streamed the first
    // stage's sums (tens of MB) through memory once per pair. Per sum the pairs still come
    // in order (float sums unchanged).
    int pairs_at_once(const Plane& frame, int pairs) const
    {
        double touched = 0.0;  // bytes of sums a pair adds to
        for (int term = 0; term < kTerms; ++term)
            if (layout.present[term])
                touched += 8.0 * double(layout.length(term));
        if (touched < kCachedSums)
            return 1;  // in cache anyway: one pair's frames at a time hold the least memory
        const double pixels = double(frame.rows + 2 * grid.pad) * double(frame.cols + 2 * grid.pad);
        const double bytes = pixels * (4.0 * sizeof(T) + 8.0 +
                                       (later ? 2.0 : 1.0) * 2.0 * (sizeof(RowAccumulator<T>) + sizeof(Accumulator<T>)));
        const double fit = std::max(1.0, std::floor(kGroupBytes / bytes));
        const double most = layout.exact ? double(room) : double(pairs);
        return int(std::min({fit, most, double(pairs)}));
    }

    void add_pairs(const Plane* frames_a, const Plane* frames_b, int count, const double* base_u,
                   const double* base_v)
    {
        if (layout.exact) {
            if (added + count > room) {
                normalise(layout, sums);
                added = 0;
            }
            added += count;
        }
        std::vector<std::unique_ptr<Prepared>> group;
        for (int p = 0; p < count; ++p) {
            check_stop(stop);
            group.emplace_back(new Prepared(frames_a[p], frames_b[p], settings, grid, stop, clock));
            Prepared& pair = *group.back();
            if (later)
                pair.frames.deform(base_u, base_v);
            pair.a = later ? pair.frames.moved_a() : pair.frames.padded_a();
            pair.b = later ? pair.frames.moved_b() : pair.frames.padded_b();
            (*pair.tables).b.build(pair.b, size, settings.sad, zero_mean, settings.threads, stop);
            if (later)
                (*pair.tables).a.build(pair.a, size, settings.sad, false, settings.threads, stop);
        }
        const std::ptrdiff_t top = later ? grid.box_top : 0, left = later ? grid.box_left : 0;
        const int bands = (layout.windows + kBandWindows - 1) / kBandWindows;
        run_parallel(bands, settings.threads, [&](int band) {
            const int k1 = std::min(layout.windows, (band + 1) * kBandWindows);
            for (const auto& pair : group) {
                for (int k = band * kBandWindows; k < k1; ++k) {
                    const std::size_t i =
                        stage.index.empty() ? std::size_t(k) : std::size_t(stage.index[std::size_t(k)]);
                    if (layout.exact)
                        add_window<std::int64_t>(*pair, std::size_t(k), i, rows[i] - top, cols[i] - left);
                    else
                        add_window<double>(*pair, std::size_t(k), i, rows[i] - top, cols[i] - left);
                }
            }
        }, stop);
    }

    Clock clock;

private:
    // The frames and tables of the pairs at once: two 512^2 pairs (four, on 8 cores, took
    // more workspaces than are kept and ran slower).
    static constexpr double kGroupBytes = 32e6;
    static constexpr double kCachedSums = 2e6;   // sums a core's share of the cache holds
    static constexpr int kBandWindows = 16;      // a band's first-stage sums: about 150 kB

    struct Prepared {
        Prepared(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
                 const std::atomic<bool>& stop, Clock& clock)
            : frames(frame_a, frame_b, settings, grid, stop, clock)
        {
        }
        PairFrames<T> frames;
        TablesLease<T> tables;
        Frame<T> a{}, b{};
    };

    template <typename S>
    S* target(int term) const
    {
        return reinterpret_cast<S*>(layout.exact ? static_cast<void*>(sums.low[term])
                                                 : static_cast<void*>(sums.value[term]));
    }

    // Window k (grid window i) at (r, c) of `a` over +-reach px of `b` (and, in later passes, the
    // other way round): its terms added as S (int64 low limbs, or float64).
    template <typename S>
    void add_window(const Prepared& pair, std::size_t k, std::size_t i, std::ptrdiff_t r, std::ptrdiff_t c)
    {
        const Frame<T>& a = pair.a;
        const Frame<T>& b = pair.b;
        const BlockTable<T>& table_a = (*pair.tables).a;
        const BlockTable<T>& table_b = (*pair.tables).b;
        const int reach = stage.reach, cells = layout.cells;
        const std::size_t plane_size = std::size_t(cells) * std::size_t(cells), first = k * plane_size;
        thread_local std::vector<double> plane;
        plane.resize(plane_size);
        if (!cut.empty() && !cut[i].empty()) {
            add_cut_window<S>(pair, k, r, c, FluidPixels<T>{cut[i], size}, plane);
            return;
        }
        score_region(a, b, r, c, r - reach, c - reach, size, cells, settings.sad, plane.data());
        add_plane<S>(kScores, first, plane.data(), plane_size);
        double energy_w, sum_w;
        if (zero_mean)
            block_sums<T, true>(a, r, c, size, settings.sad, &energy_w, &sum_w);
        else
            block_sums<T, false>(a, r, c, size, settings.sad, &energy_w, &sum_w);
        target<S>(kWindowEnergy)[k] += S(energy_w);
        const S window_sum = S(sum_w);
        if (zero_mean)
            target<S>(kWindowSquare)[k] += window_sum * window_sum;
        for (int y = 0; y < cells; ++y) {
            const std::ptrdiff_t br = r - reach + y, bc = c - reach;
            const std::size_t at = first + std::size_t(y) * std::size_t(cells);
            const auto* energies = table_b.energy_row(br, bc);
            S* energy_out = target<S>(kBlockEnergies) + at;
            for (int x = 0; x < cells; ++x)
                energy_out[x] += S(energies[x]);
            if (!zero_mean)
                continue;
            const auto* block_sums_row = table_b.sum_row_at(br, bc);
            S* differences = target<S>(kSquaredDifferences) + at;
            S* squares = target<S>(kBlockSquares) + at;
            for (int x = 0; x < cells; ++x) {
                const S block_sum = S(block_sums_row[x]);
                differences[x] += (window_sum - block_sum) * (window_sum - block_sum);
                squares[x] += block_sum * block_sum;
            }
        }
        if (!later)
            return;
        score_region(b, a, r, c, r - reach, c - reach, size, cells, settings.sad, plane.data());
        add_plane<S>(kBackScores, first, plane.data(), plane_size);
        block_sums<T, false>(b, r, c, size, settings.sad, &energy_w, &sum_w);
        target<S>(kBackWindowEnergy)[k] += S(energy_w);
        for (int y = 0; y < cells; ++y) {
            const auto* energies = table_a.energy_row(r - reach + y, c - reach);
            S* out = target<S>(kBackBlockEnergies) + first + std::size_t(y) * std::size_t(cells);
            for (int x = 0; x < cells; ++x)
                out[x] += S(energies[x]);
        }
    }

    // add_window's terms for a window the solid pixels cut, over the pixels it is scored on.
    template <typename S>
    void add_cut_window(const Prepared& pair, std::size_t k, std::ptrdiff_t r, std::ptrdiff_t c,
                        const FluidPixels<T>& fluid, std::vector<double>& plane)
    {
        const Frame<T>& a = pair.a;
        const Frame<T>& b = pair.b;
        const int reach = stage.reach, cells = layout.cells;
        const std::size_t plane_size = std::size_t(cells) * std::size_t(cells), first = k * plane_size;
        masked_scores(a, b, fluid, r, c, r - reach, c - reach, cells, settings.sad, plane.data());
        add_plane<S>(kScores, first, plane.data(), plane_size);
        double energy_w, sum_w;
        thread_local std::vector<double> energies, sums;
        energies.resize(plane_size);
        sums.resize(plane_size);
        masked_block_sums(a, fluid, r, c, settings.sad, &energy_w, &sum_w);
        target<S>(kWindowEnergy)[k] += S(energy_w);
        const S window_sum = S(sum_w);
        if (zero_mean)
            target<S>(kWindowSquare)[k] += window_sum * window_sum;
        masked_block_planes(b, fluid, r - reach, c - reach, cells, settings.sad, energies.data(), sums.data());
        for (std::size_t cell = 0; cell < plane_size; ++cell) {
            target<S>(kBlockEnergies)[first + cell] += S(energies[cell]);
            if (zero_mean) {
                const S block_sum = S(sums[cell]);
                target<S>(kSquaredDifferences)[first + cell] += (window_sum - block_sum) * (window_sum - block_sum);
                target<S>(kBlockSquares)[first + cell] += block_sum * block_sum;
            }
        }
        if (!later)
            return;
        masked_scores(b, a, fluid, r, c, r - reach, c - reach, cells, settings.sad, plane.data());
        add_plane<S>(kBackScores, first, plane.data(), plane_size);
        masked_block_sums(b, fluid, r, c, settings.sad, &energy_w, &sum_w);
        target<S>(kBackWindowEnergy)[k] += S(energy_w);
        masked_block_planes(a, fluid, r - reach, c - reach, cells, settings.sad, energies.data(), sums.data());
        for (std::size_t cell = 0; cell < plane_size; ++cell)
            target<S>(kBackBlockEnergies)[first + cell] += S(energies[cell]);
    }

    template <typename S>
    void add_plane(int term, std::size_t first, const double* values, std::size_t count) const
    {
        S* out = target<S>(term) + first;
        for (std::size_t x = 0; x < count; ++x)
            out[x] += S(values[x]);
    }

    const PairSettings& settings;
    const PairGrid& grid;
    const EnsembleStage& stage;
    const StageLayout& layout;
    const StageSums& sums;
    const std::atomic<bool>& stop;
    int size;
    bool later, zero_mean;
    std::int64_t room, added = 0;
    std::vector<std::ptrdiff_t> rows, cols;
    std::vector<std::vector<int>> cut;   // per grid window, the pixels it is scored on where the solid cuts it
};

template <typename T>
void sum_typed(const Plane* frames_a, const Plane* frames_b, int pairs, const PairSettings& settings,
               const PairGrid& grid, const EnsembleStage& stage, const StageLayout& layout, const double* base_u,
               const double* base_v, const StageSums& sums, const std::atomic<bool>& stop)
{
    StageSummer<T> summer(settings, grid, stage, layout, sums, stop);
    const int at_once = summer.pairs_at_once(frames_a[0], pairs);
    for (int k = 0; k < pairs; k += at_once) {
        check_stop(stop);
        summer.add_pairs(frames_a + k, frames_b + k, std::min(at_once, pairs - k), base_u, base_v);
    }
    if (layout.exact)
        normalise(layout, sums);
}

// The summed terms of a stage, read as float64 (exact sums rounded once).
class Summed {
public:
    Summed(const StageSums& sums, const StageLayout& layout) : sums(sums), layout(layout) {}

    double operator()(int term, std::size_t at) const
    {
        if (!layout.exact)
            return sums.value[term][at];
        const std::int64_t low = sums.low[term][at];
        return std::ldexp(double(sums.high[term][at] + (low >> 32)), 32) + double(low & kLimbMask);
    }

private:
    const StageSums& sums;

public:
    const StageLayout& layout;
};

// The fits of the summed planes, as Scorer::search and Scorer::around make them of one pair's.
class SummedFits {
public:
    // counts: per window the pixels it is scored on (the solid pixels cut some), or empty.
    SummedFits(const Summed& summed, const PairSettings& settings, int window, int reach,
               std::vector<double> counts = {})
        : summed(summed), settings(settings), reach(reach), cells(2 * reach + 1),
          count(double(window) * double(window)), counts(std::move(counts))
    {
    }

    Match forward(std::size_t k, bool zero_mean, bool peak_ratio, std::vector<double>& plane) const
    {
        const std::size_t plane_size = std::size_t(cells) * std::size_t(cells), first = k * plane_size;
        plane.resize(plane_size);
        for (std::size_t x = 0; x < plane_size; ++x)
            plane[x] = summed(kScores, first + x);
        const PlaneMinimum at = locate_minimum(plane.data(), cells);
        double similarity[9];
        const double energy_w = summed(kWindowEnergy, k);
        const double square_w = zero_mean ? summed(kWindowSquare, k) : 0.0;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                const std::size_t cell = std::size_t((at.cy - 1 + i) * cells + (at.cx - 1 + j));
                const double score = plane[cell];
                similarity[3 * i + j] =
                    zero_mean ? zero_mean_similarity(score, summed(kSquaredDifferences, first + cell), energy_w,
                                                     square_w, summed(kBlockEnergies, first + cell),
                                                     summed(kBlockSquares, first + cell),
                                                     counts.empty() ? count : counts[k])
                              : similarity_of(score, energy_w + summed(kBlockEnergies, first + cell));
            }
        }
        return fit_minimum(plane.data(), reach, at, similarity, settings.fit, peak_ratio);
    }

    // B against A over the 3x3 placements round (at_y, at_x) px.
    void back(std::size_t k, int at_y, int at_x, double* dy, double* dx, bool* fit) const
    {
        const std::size_t first = k * std::size_t(cells) * std::size_t(cells);
        const double energy_w = summed(kBackWindowEnergy, k);
        double scores[9], similarity[9];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                const std::size_t cell = first + std::size_t((at_y + reach - 1 + i) * cells + (at_x + reach - 1 + j));
                scores[3 * i + j] = summed(kBackScores, cell);
                similarity[3 * i + j] = similarity_of(scores[3 * i + j], energy_w + summed(kBackBlockEnergies, cell));
            }
        }
        fit_middle(scores, similarity, settings.fit, at_y, at_x, dy, dx, fit);
    }

private:
    const Summed& summed;
    const PairSettings& settings;
    int reach, cells;
    double count;
    std::vector<double> counts;
};

// Per window of the first pass the pixels it is scored on: all of them but where the
// solid pixels cut it (scorer.h); empty without solid pixels.
std::vector<double> scored_counts(const PairSettings& settings, const PairGrid& grid, int window)
{
    if (!grid.solid)
        return {};
    std::vector<std::ptrdiff_t> rows, cols;
    window_corners(settings, grid, window, rows, cols);
    const std::vector<std::int32_t> table = solid_counts(grid.solid, grid.solid_rows, grid.solid_cols,
                                                         grid.pad + kSolidMargin + 1);
    const PixelMask mask{grid.solid, grid.solid_rows, grid.solid_cols, grid.pad, grid.pad, table.data(),
                         grid.pad + kSolidMargin + 1};
    std::vector<double> counts(rows.size(), double(window) * double(window));
    std::vector<int> fluid;
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (mask.cuts(rows[k], cols[k], window, fluid))
            counts[k] = double(fluid.size());
    return counts;
}

void first_pass(const PairSettings& settings, const PairGrid& grid, Sample frames, const StageSums& whole,
                const StageSums* wide, const std::vector<int>& wide_index, std::vector<int>& again,
                const EnsembleField& field, const std::atomic<bool>& stop)
{
    const std::size_t n = std::size_t(grid.ny()) * std::size_t(grid.nx());
    const int window = settings.windows[0];
    const bool zero_mean = !settings.sad;
    EnsembleStage stage;
    stage.reach = settings.search;
    const StageLayout layout = stage_layout(settings, grid, frames, stage);
    const Summed summed(whole, layout);
    const std::vector<double> counts = scored_counts(settings, grid, window);
    const SummedFits fits(summed, settings, window, settings.search, counts);
    PassResult pass(n);
    run_parallel(int(n), settings.threads, [&](int k) {
        thread_local std::vector<double> plane;
        pass.set(std::size_t(k), fits.forward(std::size_t(k), zero_mean, true, plane));
    }, stop);
    Clock clock;
    FieldSteps steps(settings, grid, stop, clock);
    std::vector<std::uint8_t> outliers;
    bool have_outliers = false;
    const std::vector<int> index = steps.widening(pass, outliers, have_outliers);
    if (!index.empty()) {
        if (!wide) {
            again = index;
            return;
        }
        if (wide_index != index)
            throw Failure{Status::out_of_range};
        EnsembleStage widened;
        widened.reach = kWidening * settings.search;
        widened.index = index;
        const StageLayout wide_layout = stage_layout(settings, grid, frames, widened);
        const Summed wide_summed(*wide, wide_layout);
        std::vector<double> wide_counts;
        for (int i : index)
            if (!counts.empty())
                wide_counts.push_back(counts[std::size_t(i)]);
        const SummedFits wide_fits(wide_summed, settings, window, widened.reach, wide_counts);
        std::vector<Match> matches(index.size());
        run_parallel(int(index.size()), settings.threads, [&](int k) {
            thread_local std::vector<double> plane;
            matches[std::size_t(k)] = wide_fits.forward(std::size_t(k), zero_mean, true, plane);
        }, stop);
        if (steps.take_wider(index, matches, pass))
            have_outliers = false;
    }
    std::vector<double> u(pass.dx), v(pass.dy);
    std::vector<std::uint8_t> valid(n), replaced(n);
    steps.validated(u, v, pass.fit, pass.ratio.data(), have_outliers ? outliers.data() : nullptr, valid, replaced);
    std::copy(u.begin(), u.end(), field.u);
    std::copy(v.begin(), v.end(), field.v);
    std::copy(pass.ratio.begin(), pass.ratio.end(), field.peak_ratio);
    std::copy(valid.begin(), valid.end(), field.valid);
    std::copy(replaced.begin(), replaced.end(), field.replaced);
}

void later_pass(int number, const PairSettings& settings, const PairGrid& grid, Sample frames,
                const StageSums& whole, const double* base_u, const double* base_v, const EnsembleField& field,
                const std::atomic<bool>& stop)
{
    const std::size_t n = std::size_t(grid.ny()) * std::size_t(grid.nx());
    EnsembleStage stage;
    stage.number = number;
    stage.reach = kLaterSearch;
    const StageLayout layout = stage_layout(settings, grid, frames, stage);
    const Summed summed(whole, layout);
    const SummedFits fits(summed, settings, settings.windows[std::size_t(number)], kLaterSearch);
    PassResult pass(n);
    run_parallel(int(n), settings.threads, [&](int k) {
        thread_local std::vector<double> plane;
        const std::size_t i = std::size_t(k);
        const Match forward = fits.forward(i, false, false, plane);
        pass.dy[i] = forward.dy;
        pass.dx[i] = forward.dx;
        pass.fit[i] = forward.fit;
        if (!forward.fit)
            return;
        double back_dy, back_dx;
        bool back_fit;
        fits.back(i, -forward.best_y, -forward.best_x, &back_dy, &back_dx, &back_fit);
        if (back_fit) {
            pass.dy[i] = 0.5 * (forward.dy - back_dy);
            pass.dx[i] = 0.5 * (forward.dx - back_dx);
        }
    }, stop);
    std::vector<double> u(n), v(n);
    for (std::size_t i = 0; i < n; ++i) {
        u[i] = base_u[i] + pass.dx[i];
        v[i] = base_v[i] + pass.dy[i];
    }
    Clock clock;
    FieldSteps steps(settings, grid, stop, clock);
    std::vector<std::uint8_t> valid(n), replaced(n);
    steps.validated(u, v, pass.fit, nullptr, nullptr, valid, replaced);
    std::copy(u.begin(), u.end(), field.u);
    std::copy(v.begin(), v.end(), field.v);
    std::copy(valid.begin(), valid.end(), field.valid);
    std::copy(replaced.begin(), replaced.end(), field.replaced);
}

template <typename F>
Status guarded(F work)
{
    try {
        work();
        return Status::done;
    } catch (const Failure& failure) {
        return failure.status;
    } catch (const std::exception&) {
        return Status::out_of_memory;
    }
}

}  // namespace

StageLayout stage_layout(const PairSettings& settings, const PairGrid& grid, Sample frames,
                         const EnsembleStage& stage)
{
    StageLayout layout;
    layout.windows = stage.index.empty() ? grid.ny() * grid.nx() : int(stage.index.size());
    layout.cells = 2 * stage.reach + 1;
    layout.exact = exact_sums(settings, scored_sample(settings, frames));
    for (int term : {kScores, kBlockEnergies, kWindowEnergy})
        layout.present[term] = true;
    if (stage.number == 0 && !settings.sad)
        for (int term : {kSquaredDifferences, kBlockSquares, kWindowSquare})
            layout.present[term] = true;
    if (stage.number > 0)
        for (int term : {kBackScores, kBackBlockEnergies, kBackWindowEnergy})
            layout.present[term] = true;
    return layout;
}

Status ensemble_sums(const Plane* frames_a, const Plane* frames_b, int pairs, const PairSettings& settings,
                     const PairGrid& grid, const EnsembleStage& stage, const double* base_u, const double* base_v,
                     const StageSums& sums, const std::atomic<bool>& stop)
{
    if (pairs <= 0)
        return Status::done;
    const StageLayout layout = stage_layout(settings, grid, frames_a[0].type, stage);
    return guarded([&] {
        switch (scored_sample(settings, frames_a[0].type)) {
        case Sample::u8:
            sum_typed<std::uint8_t>(frames_a, frames_b, pairs, settings, grid, stage, layout, base_u, base_v, sums,
                                    stop);
            return;
        case Sample::u16:
            sum_typed<std::uint16_t>(frames_a, frames_b, pairs, settings, grid, stage, layout, base_u, base_v, sums,
                                     stop);
            return;
        case Sample::f64:
            sum_typed<double>(frames_a, frames_b, pairs, settings, grid, stage, layout, base_u, base_v, sums, stop);
            return;
        case Sample::f32: break;
        }
        throw Failure{Status::out_of_range};
    });
}

Status ensemble_pass(int number, const PairSettings& settings, const PairGrid& grid, Sample frames,
                     const StageSums& whole, const StageSums* wide, const std::vector<int>& wide_index,
                     const double* base_u, const double* base_v, std::vector<int>& again,
                     const EnsembleField& field, const std::atomic<bool>& stop)
{
    again.clear();
    return guarded([&] {
        if (number == 0)
            first_pass(settings, grid, frames, whole, wide, wide_index, again, field, stop);
        else
            later_pass(number, settings, grid, frames, whole, base_u, base_v, field, stop);
    });
}

}  // namespace piv
