// The multi-pass analysis of one pair (see engine.h).
#include "engine.h"

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "batch.h"
#include "batch_choice.h"
#include "grid.h"
#include "registry.h"

namespace piv {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Rows of the resampled box handed out at a time: small enough to balance,
// large enough that a band's shifts stay in the core's cache.
constexpr std::ptrdiff_t kBandRows = 16;
// Grid rows of a band of the median test.
constexpr int kGridBandRows = 8;

// Floor division, as the grid's offsets are defined (Python's //).
std::ptrdiff_t floor_div(std::ptrdiff_t a, std::ptrdiff_t b)
{
    std::ptrdiff_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Failure {
    Status status;
};

// job(k) for k < count on the batch pool (or, for one thread, on this one), the
// stop flag handed on. Throws Failure.
//
// The pool gets one share per thread, and the shares take the jobs from one
// counter here, in granules of about a 64th of a thread's part: the pool's own
// chunks are an eighth of it, and a thread that the system took away for a
// while (other work on the machine) held up the whole run for the rest of its
// chunk.
void run_parallel(int count, int threads, std::function<void(int)> job, const std::atomic<bool>& stop)
{
    if (count <= 0)
        return;
    if (stop.load())
        throw Failure{Status::stopped};
    const int shares = std::min(threads, count);
    if (shares <= 1) {
        // Here, without the hand-over to the pool (tens of microseconds a run).
        for (int k = 0; k < count; ++k) {
            if (stop.load(std::memory_order_relaxed))
                throw Failure{Status::stopped};
            job(k);
        }
        return;
    }
    const int grain = std::max(1, count / (64 * shares));
    std::atomic<int> next{0};
    std::atomic<bool> halted{false};
    BatchRunner runner(shares, shares, [&](int) {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) {
                halted.store(true);
                return;
            }
            const int first = next.fetch_add(grain, std::memory_order_relaxed);
            if (first >= count)
                return;
            const int last = std::min(count, first + grain);
            for (int k = first; k < last; ++k)
                job(k);
        }
    });
    if (!runner.Start())
        throw Failure{Status::no_threads};
    while (!runner.WaitFor(std::chrono::milliseconds(2))) {
        if (stop.load())
            runner.RequestStop();
    }
    runner.Join();
    if (runner.OutOfMemory())
        throw Failure{Status::out_of_memory};
    if (halted.load() || !runner.Unfinished().empty())
        throw Failure{Status::stopped};
}

void check_stop(const std::atomic<bool>& stop)
{
    if (stop.load())
        throw Failure{Status::stopped};
}

// A frame as the scoring reads it: C order, `pitch` elements a row.
template <typename T>
struct Frame {
    const T* data;
    std::ptrdiff_t rows, cols, pitch;
    const T* At(std::ptrdiff_t r, std::ptrdiff_t c) const { return data + r * pitch + c; }
};

// Energies (sum of x^2 for SSD, of |x| for SAD) and plain sums of blocks:
// exact integers for integer frames, float64 running sums otherwise.
template <typename T>
using Accumulator = typename std::conditional<std::is_integral<T>::value, std::int64_t, double>::type;

// Per row: 8-bit squares summed in int32 (a row of up to 2^15 of them fits),
// 16-bit ones in int64.
template <typename T>
using RowAccumulator =
    typename std::conditional<std::is_same<T, std::uint8_t>::value, std::int32_t, Accumulator<T>>::type;

template <typename T>
RowAccumulator<T> energy_term(T x, bool sad)
{
    using A = RowAccumulator<T>;
    if (sad)
        return std::is_integral<T>::value ? A(x) : A(std::fabs(double(x)));
    return A(x) * A(x);
}

// Energy (and, with `sums`, plain sum) of row[0 .. width): loops without a
// branch inside, so that they vectorise.
template <typename T, bool sums>
void span(const T* row, int width, bool sad, RowAccumulator<T>* energy, RowAccumulator<T>* sum)
{
    using A = RowAccumulator<T>;
    A e = 0, s = 0;
    if (sad && std::is_integral<T>::value) {
        for (int x = 0; x < width; ++x)
            e += A(row[x]);
        s = e;
    } else if (sad) {
        for (int x = 0; x < width; ++x) {
            e += A(std::fabs(double(row[x])));
            if (sums)
                s += A(row[x]);
        }
    } else {
        for (int x = 0; x < width; ++x) {
            e += A(row[x]) * A(row[x]);
            if (sums)
                s += A(row[x]);
        }
    }
    *energy = e;
    *sum = s;
}

// The window x window block of `frame` at (r, c): its energy and (with `sums`) its plain sum.
template <typename T, bool sums>
void block_sums(const Frame<T>& frame, std::ptrdiff_t r, std::ptrdiff_t c, int window, bool sad, double* energy,
                double* sum)
{
    Accumulator<T> e = 0, s = 0;
    for (int y = 0; y < window; ++y) {
        RowAccumulator<T> le, ls;
        span<T, sums>(frame.At(r + y, c), window, sad, &le, &ls);
        e += le;
        s += ls;
    }
    *energy = double(e);
    *sum = double(s);
}

// The same for the 3x3 blocks with top-left corners (r + i, c + j), i, j < 3,
// row major: each row's three spans (the first summed, the others slid on
// from it), then each block's rows.
template <typename T, bool sums>
void block_sums_3x3(const Frame<T>& frame, std::ptrdiff_t r, std::ptrdiff_t c, int window, bool sad,
                    double energy[9], double sum[9])
{
    using A = Accumulator<T>;
    using R = RowAccumulator<T>;
    A e[9] = {}, s[9] = {};
    for (int y = 0; y < window + 2; ++y) {
        const T* row = frame.At(r + y, c);
        R span_e[3], span_s[3];
        span<T, sums>(row, window, sad, &span_e[0], &span_s[0]);
        for (int j = 1; j < 3; ++j) {
            span_e[j] = span_e[j - 1] - energy_term(row[j - 1], sad) + energy_term(row[window + j - 1], sad);
            span_s[j] = sums ? span_s[j - 1] - R(row[j - 1]) + R(row[window + j - 1]) : R(0);
        }
        const int first = std::max(0, y - window + 1), last = std::min(2, y);
        for (int i = first; i <= last; ++i) {
            for (int j = 0; j < 3; ++j) {
                e[3 * i + j] += span_e[j];
                s[3 * i + j] += span_s[j];
            }
        }
    }
    for (int k = 0; k < 9; ++k) {
        energy[k] = double(e[k]);
        sum[k] = double(s[k]);
    }
}

// The smallest and the largest of values[0 .. n), n >= 1, two lanes at a time:
// for scores (never NaN) they are exact in any order.
void min_max(const double* values, std::ptrdiff_t n, double* low, double* high)
{
    __m128d lo = _mm_set1_pd(values[0]), hi = lo;
    std::ptrdiff_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(values + i);
        lo = _mm_min_pd(lo, x);
        hi = _mm_max_pd(hi, x);
    }
    double l = std::min(_mm_cvtsd_f64(lo), _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo)));
    double h = std::max(_mm_cvtsd_f64(hi), _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi)));
    for (; i < n; ++i) {
        l = std::min(l, values[i]);
        h = std::max(h, values[i]);
    }
    *low = l;
    *high = h;
}

// The smallest of values[0 .. n); infinity for none.
double min_of(const double* values, std::ptrdiff_t n)
{
    if (n <= 0)
        return kInf;
    double low, high;
    min_max(values, n, &low, &high);
    return low;
}

// The first index holding `value` (std::min_element's pick where value is the
// minimum); std::min_element itself where none does (a NaN in the plane).
int first_of(const std::vector<double>& plane, double value)
{
    const auto at = std::find(plane.begin(), plane.end(), value);
    if (at != plane.end())
        return int(at - plane.begin());
    return int(std::min_element(plane.begin(), plane.end()) - plane.begin());
}

double similarity_of(double score, double energy)
{
    const double s = 1.0 - score / energy;
    return std::isfinite(s) ? s : 1.0;
}

// Offset of the vertex of the parabola through (-1, lo), (0, mid), (1, hi); NaN if not a maximum.
double vertex(double lo, double mid, double hi)
{
    const double curvature = lo - 2.0 * mid + hi;
    return curvature < 0 ? (lo - hi) / (2.0 * curvature) : kNaN;
}

bool fits(double fy, double fx)
{
    return std::isfinite(fy) && std::isfinite(fx) && std::fabs(fy) <= 1 && std::fabs(fx) <= 1;
}

// Frame-sized memory kept from pair to pair: fresh pages cost about 0.3 ms a
// megabyte, as much as a pass's fits. One workspace per analysis running at
// once, taken from a process-wide list and handed back at the end. Left
// uninitialised (every user writes all it reads first), so that a fresh
// buffer's pages are first touched by the pool threads that fill it, side by
// side, rather than cleared here on one.
class Buffer {
public:
    template <typename T>
    T* get(std::size_t count)
    {
        const std::size_t need = count * sizeof(T);
        if (size < need) {
            bytes.reset();
            size = 0;
            bytes.reset(new unsigned char[need]);
            size = need;
        }
        return reinterpret_cast<T*>(bytes.get());
    }

private:
    std::unique_ptr<unsigned char[]> bytes;  // operator new's alignment, enough for double
    std::size_t size = 0;
};

struct Workspace {
    Buffer padded_a, padded_b, coefficients_a, coefficients_b, moved_a, moved_b;
};

class Workspaces {
public:
    static std::unique_ptr<Workspace> Take()
    {
        Workspaces& kept = Instance();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.idle.empty())
            return std::unique_ptr<Workspace>(new Workspace());
        std::unique_ptr<Workspace> workspace = std::move(kept.idle.back());
        kept.idle.pop_back();
        return workspace;
    }

    static void Give(std::unique_ptr<Workspace> workspace)
    {
        Workspaces& kept = Instance();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.idle.size() < kKept)
            kept.idle.push_back(std::move(workspace));
    }

private:
    static constexpr std::size_t kKept = 16;  // about one per core of a large machine; more are freed
    static Workspaces& Instance()
    {
        static Workspaces* kept = new Workspaces();  // never destroyed: analyses may outlive static destructors
        return *kept;
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<Workspace>> idle;
};

// A workspace for the length of one analysis.
class WorkspaceLease {
public:
    WorkspaceLease() : workspace(Workspaces::Take()) {}
    ~WorkspaceLease() { Workspaces::Give(std::move(workspace)); }
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;
    Workspace& operator*() const { return *workspace; }

private:
    std::unique_ptr<Workspace> workspace;
};

// Thread-seconds spent in the kernels and in the rest of the window work.
// Thread-nanoseconds summed per thread on cache lines of their own: one
// counter that every thread added to twice a window took a contended atomic
// each time, and on eight threads half again the kernels' own time.
class ThreadNanoseconds {
public:
    void add(long long ns) { slots[slot()].ns.fetch_add(ns, std::memory_order_relaxed); }
    long long total() const
    {
        long long sum = 0;
        for (const Slot& s : slots)
            sum += s.ns.load(std::memory_order_relaxed);
        return sum;
    }

private:
    static constexpr int kSlots = 64;  // threads past this share slots, still exactly
    struct alignas(64) Slot {
        std::atomic<long long> ns{0};
    };
    static int slot()
    {
        static std::atomic<int> threads{0};
        thread_local const int mine = threads.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return mine;
    }
    Slot slots[kSlots];
};

using Instant = std::chrono::steady_clock::time_point;

long long between(Instant t0, Instant t1)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

struct Clock {
    ThreadNanoseconds kernel_ns, fit_ns, resample_ns;
    long long prefilter_ns = 0;   // wall time of the steps done once, on the analysis's thread
    long long grid_ns = 0;
    long long pad_ns = 0;
};

long long since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

// What one search of a window gives.
struct Match {
    double dy, dx;      // from the window's corner (the search's centre)
    bool fit;
    double ratio;       // peak ratio, where asked for
    int best_y, best_x; // the whole-pixel best, from the centre
};

// Scores and fits of one pass's windows on frames of type T through kernels of type K == T.
template <typename T>
class Scorer {
public:
    Scorer(Frame<T> a, Frame<T> b, bool sad, Fit fit, Clock& clock) : a(a), b(b), sad(sad), fit(fit), clock(clock) {}

    // Window of side `window` at (r, c) of frame A over the placements up to
    // `reach` px from (r, c) in frame B. Peak ratio and the zero-mean
    // similarity (SSD only) where asked for.
    Match search(std::ptrdiff_t r, std::ptrdiff_t c, int window, int reach, bool peak_ratio, bool zero_mean,
                 std::vector<double>& plane) const
    {
        const int cells = 2 * reach + 1;
        plane.resize(std::size_t(cells) * cells);
        const Instant t0 = std::chrono::steady_clock::now();
        score(a, b, r, c, r - reach, c - reach, window, cells, plane.data());
        const Instant t1 = std::chrono::steady_clock::now();
        clock.kernel_ns.add(between(t0, t1));

        double lowest, top;
        min_max(plane.data(), std::ptrdiff_t(plane.size()), &lowest, &top);
        const int best = first_of(plane, lowest);
        const int by = best / cells, bx = best % cells;
        const bool inner = by > 0 && by < cells - 1 && bx > 0 && bx < cells - 1;
        const int cy = std::min(std::max(by, 1), cells - 2), cx = std::min(std::max(bx, 1), cells - 2);
        double similarity[9];
        double fy = kNaN, fx = kNaN;
        if (cells >= 3) {
            double scores[9];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    scores[3 * i + j] = plane[std::size_t(cy - 1 + i) * cells + (cx - 1 + j)];
            similarities(b, a, r - reach + cy - 1, c - reach + cx - 1, r, c, window, scores, zero_mean && !sad,
                         similarity);
            subpixel_peak(similarity, fit, &fy, &fx);
        }
        Match m;
        m.fit = inner && fits(fy, fx);
        m.dy = m.fit ? cy + fy - reach : double(by - reach);
        m.dx = m.fit ? cx + fx - reach : double(bx - reach);
        m.best_y = by - reach;
        m.best_x = bx - reach;
        m.ratio = peak_ratio ? ratio_of(plane.data(), cells, by, bx, top) : kNaN;
        clock.fit_ns.add(between(t1, std::chrono::steady_clock::now()));
        return m;
    }

    // Window at (r, c) of frame B (the frames swapped) over the 3x3 placements
    // round (at_y, at_x) px in frame A: a fit where the middle one is the best.
    void around(std::ptrdiff_t r, std::ptrdiff_t c, int window, int at_y, int at_x, double* dy, double* dx,
                bool* fit_out) const
    {
        double scores[9];
        const Instant t0 = std::chrono::steady_clock::now();
        score(b, a, r, c, r + at_y - 1, c + at_x - 1, window, 3, scores);
        const Instant t1 = std::chrono::steady_clock::now();
        clock.kernel_ns.add(between(t0, t1));
        const bool middle = std::min_element(scores, scores + 9) - scores == 4;
        double similarity[9];
        similarities(a, b, r + at_y - 1, c + at_x - 1, r, c, window, scores, false, similarity);
        double fy, fx;
        subpixel_peak(similarity, fit, &fy, &fx);
        *fit_out = middle && fits(fy, fx);
        *dy = at_y + (std::isnan(fy) ? 0.0 : fy);
        *dx = at_x + (std::isnan(fx) ? 0.0 : fx);
        clock.fit_ns.add(between(t1, std::chrono::steady_clock::now()));
    }

private:
    // cells x cells scores of the window at (wr, wc) of `from` over the region at (rr, rc) of `into`.
    void score(const Frame<T>& from, const Frame<T>& into, std::ptrdiff_t wr, std::ptrdiff_t wc, std::ptrdiff_t rr,
               std::ptrdiff_t rc, int window, int cells, double* out) const
    {
        View2D<T> windowView(const_cast<T*>(from.At(wr, wc)), window, window, from.pitch, 1);
        View2D<T> regionView(const_cast<T*>(into.At(rr, rc)), window + cells - 1, window + cells - 1, into.pitch, 1);
        View2D<double> planeView(out, cells, cells, cells, 1);
        if (sad)
            BatchKernel<true, T>()(windowView, regionView, planeView, cells - 1, cells - 1);
        else
            BatchKernel<false, T>()(windowView, regionView, planeView, cells - 1, cells - 1);
    }

    // The similarity of 3x3 scores: blocks of `blocks` with corners (br + i, bc + j)
    // against the window of `window_frame` at (wr, wc).
    void similarities(const Frame<T>& blocks, const Frame<T>& window_frame, std::ptrdiff_t br, std::ptrdiff_t bc,
                      std::ptrdiff_t wr, std::ptrdiff_t wc, int window, const double scores[9], bool zero_mean,
                      double similarity[9]) const
    {
        double energy_w, sum_w, energy_b[9], sum_b[9];
        if (zero_mean) {
            block_sums<T, true>(window_frame, wr, wc, window, sad, &energy_w, &sum_w);
            block_sums_3x3<T, true>(blocks, br, bc, window, sad, energy_b, sum_b);
        } else {
            block_sums<T, false>(window_frame, wr, wc, window, sad, &energy_w, &sum_w);
            block_sums_3x3<T, false>(blocks, br, bc, window, sad, energy_b, sum_b);
        }
        for (int k = 0; k < 9; ++k) {
            if (zero_mean) {
                const double count = double(window) * double(window);
                const double difference = sum_w - sum_b[k];
                const double zero_score = scores[k] - difference * difference / count;
                const double ew = energy_w - sum_w * sum_w / count;
                const double eb = energy_b[k] - sum_b[k] * sum_b[k] / count;
                similarity[k] = similarity_of(zero_score, ew + eb);
            } else {
                similarity[k] = similarity_of(scores[k], energy_w + energy_b[k]);
            }
        }
    }

    // Depth of the best below the plane's top over that of the best outside the
    // +-kPeakExclusion square round it (1 for a flat plane).
    static double ratio_of(const double* plane, int cells, int by, int bx, double top)
    {
        double second = kInf;
        const int y0 = std::max(0, by - kPeakExclusion), y1 = std::min(cells, by + kPeakExclusion + 1);
        const int x0 = std::max(0, bx - kPeakExclusion), x1 = std::min(cells, bx + kPeakExclusion + 1);
        second = std::min(second, min_of(plane, std::ptrdiff_t(y0) * cells));
        second = std::min(second, min_of(plane + std::ptrdiff_t(y1) * cells, std::ptrdiff_t(cells - y1) * cells));
        for (int y = y0; y < y1; ++y) {
            const double* row = plane + std::ptrdiff_t(y) * cells;
            second = std::min(second, min_of(row, x0));
            second = std::min(second, min_of(row + x1, cells - x1));
        }
        const double lowest = plane[std::size_t(by) * cells + bx];
        second = std::min(second, top);
        const double ratio = (top - lowest) / (top - second);
        return std::isnan(ratio) ? 1.0 : ratio;
    }

    Frame<T> a, b;
    bool sad;
    Fit fit;
    Clock& clock;
};

template <typename T>
Sample sample_of()
{
    if (std::is_same<T, std::uint8_t>::value)
        return Sample::u8;
    if (std::is_same<T, std::uint16_t>::value)
        return Sample::u16;
    return Sample::f64;
}

template <typename S>
S read_raw(const Plane& plane, std::ptrdiff_t r, std::ptrdiff_t c)
{
    S value;
    std::memcpy(&value, static_cast<const char*>(plane.data) + r * plane.row_stride + c * plane.col_stride, sizeof(S));
    return value;
}

// Pixel (r, c) of the plane as a T (the plane's own type, or float64).
template <typename T>
T read_sample(const Plane& plane, std::ptrdiff_t r, std::ptrdiff_t c)
{
    switch (plane.type) {
    case Sample::u8: return T(read_raw<std::uint8_t>(plane, r, c));
    case Sample::u16: return T(read_raw<std::uint16_t>(plane, r, c));
    case Sample::f32: return T(read_raw<float>(plane, r, c));
    case Sample::f64: break;
    }
    return T(read_raw<double>(plane, r, c));
}

// The whole analysis for frames of type T.
template <typename T>
class Analysis {
public:
    Analysis(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
             const PairResult& result, const std::atomic<bool>& stop)
        : settings(settings), grid(grid), result(result), stop(stop), source(frame_a.type), ny(grid.ny()),
          nx(grid.nx()), n(std::size_t(ny) * nx)
    {
        padded_rows = frame_a.rows + 2 * grid.pad;
        padded_cols = frame_a.cols + 2 * grid.pad;
        const auto t0 = std::chrono::steady_clock::now();
        pad_frames(frame_a, frame_b);
        clock.pad_ns += since(t0);
    }

    void run()
    {
        const std::vector<int>& windows = settings.windows;
        std::vector<double> u(n, 0.0), v(n, 0.0), ratio(n, kInf), base_u(n, 0.0), base_v(n, 0.0);
        std::vector<std::uint8_t> valid(n), replaced(n, 0), fit(n);
        for (std::size_t i = 0; i < n; ++i)
            valid[i] = !grid.inactive[i];
        std::vector<double> dy(n), dx(n);
        for (std::size_t number = 0; number < windows.size(); ++number) {
            check_stop(stop);
            const int size = windows[number];
            corners(size);
            if (number == 0) {
                std::vector<std::uint8_t> outliers;
                bool have_outliers = false;
                first_pass(size, dy, dx, fit, ratio, outliers, have_outliers);
                std::fill(base_u.begin(), base_u.end(), 0.0);
                std::fill(base_v.begin(), base_v.end(), 0.0);
                for (std::size_t i = 0; i < n; ++i) {
                    u[i] = dx[i];
                    v[i] = dy[i];
                }
                validated(u, v, fit, ratio.data(), have_outliers ? outliers.data() : nullptr, valid, replaced);
            } else {
                const auto t0 = std::chrono::steady_clock::now();
                smooth3x3(u.data(), ny, nx, base_u.data());
                smooth3x3(v.data(), ny, nx, base_v.data());
                clock.grid_ns += since(t0);
                deform(base_u, base_v);
                later_pass(size, dy, dx, fit);
                for (std::size_t i = 0; i < n; ++i) {
                    u[i] = base_u[i] + dx[i];
                    v[i] = base_v[i] + dy[i];
                }
                validated(u, v, fit, nullptr, nullptr, valid, replaced);
            }
        }
        // Windows without signal kept a filled predictor for the deformation; they report none.
        for (std::size_t i = 0; i < n; ++i) {
            const bool dark = grid.inactive[i] && !grid.masked[i];
            result.u[i] = dark ? kNaN : u[i];
            result.v[i] = dark ? kNaN : v[i];
            result.peak_ratio[i] = ratio[i];
            result.valid[i] = valid[i];
            result.replaced[i] = replaced[i];
        }
        copy_if(result.last_dy, dy);
        copy_if(result.last_dx, dx);
        copy_if(result.base_u, base_u);
        copy_if(result.base_v, base_v);
    }

    Clock clock;

private:
    static void copy_if(double* to, const std::vector<double>& from)
    {
        if (to)
            std::copy(from.begin(), from.end(), to);
    }

    // Both frames padded, in one run on the pool: bands of rows of either.
    void pad_frames(const Plane& frame_a, const Plane& frame_b)
    {
        const std::size_t size = std::size_t(padded_rows) * std::size_t(padded_cols);
        padded_a = (*workspace).padded_a.get<T>(size);
        padded_b = (*workspace).padded_b.get<T>(size);
        const int bands = int((padded_rows + kBandRows - 1) / kBandRows);
        run_parallel(2 * bands, settings.threads, [&](int k) {
            const int band = k % bands;
            pad_rows(k < bands ? frame_a : frame_b, k < bands ? padded_a : padded_b, band * kBandRows,
                     std::min(padded_rows, (band + 1) * kBandRows));
        }, stop);
    }

    // Rows [r0, r1) of the padded frame `out`: the frame's rows, edge pixels repeated.
    void pad_rows(const Plane& frame, T* out, std::ptrdiff_t r0, std::ptrdiff_t r1) const
    {
        const std::ptrdiff_t pad = grid.pad;
        for (std::ptrdiff_t r = r0; r < r1; ++r) {
            const std::ptrdiff_t from = std::min(std::max(r - pad, std::ptrdiff_t(0)), frame.rows - 1);
            T* row = out + r * padded_cols;
            if (frame.type == sample_of<T>() && frame.col_stride == std::ptrdiff_t(sizeof(T))) {
                std::memcpy(row + pad, static_cast<const char*>(frame.data) + from * frame.row_stride,
                            sizeof(T) * std::size_t(frame.cols));
            } else {
                for (std::ptrdiff_t c = 0; c < frame.cols; ++c)
                    row[pad + c] = read_sample<T>(frame, from, c);
            }
            std::fill(row, row + pad, row[pad]);
            std::fill(row + pad + frame.cols, row + padded_cols, row[pad + frame.cols - 1]);
        }
    }

    // Top-left corners, in padded pixels, of the windows of side `size`.
    void corners(int size)
    {
        const std::ptrdiff_t shift = floor_div(settings.windows.back() - size, 2);
        rows.resize(n);
        cols.resize(n);
        for (int i = 0; i < ny; ++i)
            for (int j = 0; j < nx; ++j) {
                rows[std::size_t(i) * nx + j] = grid.row0[i] + shift + grid.pad;
                cols[std::size_t(i) * nx + j] = grid.col0[j] + shift + grid.pad;
            }
    }

    Frame<T> padded_frame(const T* frame) const
    {
        return Frame<T>{frame, padded_rows, padded_cols, padded_cols};
    }

    // Searches of the windows `index` (all for an empty one) over +-reach px.
    std::vector<Match> search_windows(const Scorer<T>& scorer, const std::vector<int>& index, int size, int reach,
                              bool peak_ratio, bool zero_mean, std::ptrdiff_t row_offset, std::ptrdiff_t col_offset)
    {
        const int count = index.empty() ? int(n) : int(index.size());
        std::vector<Match> matches(count);
        run_parallel(count, settings.threads, [&](int k) {
            thread_local std::vector<double> plane;
            const std::size_t i = index.empty() ? std::size_t(k) : std::size_t(index[k]);
            matches[k] = scorer.search(rows[i] - row_offset, cols[i] - col_offset, size, reach, peak_ratio, zero_mean,
                                       plane);
        }, stop);
        return matches;
    }

    void first_pass(int size, std::vector<double>& dy, std::vector<double>& dx, std::vector<std::uint8_t>& fit,
                   std::vector<double>& ratio, std::vector<std::uint8_t>& outliers, bool& have_outliers)
    {
        const int search = settings.search;
        Scorer<T> scorer(padded_frame(padded_a), padded_frame(padded_b), settings.sad, settings.fit, clock);
        std::vector<Match> matches = search_windows(scorer, {}, size, search, true, true, 0, 0);
        for (std::size_t i = 0; i < n; ++i) {
            dy[i] = matches[i].dy;
            dx[i] = matches[i].dx;
            fit[i] = matches[i].fit;
            ratio[i] = matches[i].ratio;
        }
        std::vector<std::uint8_t> again(n);
        for (std::size_t i = 0; i < n; ++i)
            again[i] = !fit[i];
        have_outliers = false;
        if (settings.validate) {
            std::vector<std::uint8_t> good(n);
            for (std::size_t i = 0; i < n; ++i)
                good[i] = fit[i] && ratio[i] >= kPeakRatioThreshold && !grid.inactive[i];
            outliers.assign(n, 0);
            const auto t0 = std::chrono::steady_clock::now();
            median_test(dx.data(), dy.data(), good.data(), outliers.data());
            clock.grid_ns += since(t0);
            have_outliers = true;
            for (std::size_t i = 0; i < n; ++i)
                again[i] = again[i] || ratio[i] < kPeakRatioThreshold || outliers[i];
        }
        std::vector<int> index;
        for (std::size_t i = 0; i < n; ++i)
            if (again[i] && !grid.inactive[i])
                index.push_back(int(i));
        if (index.empty())
            return;
        check_stop(stop);
        std::vector<Match> wide = search_windows(scorer, index, size, kWidening * search, true, true, 0, 0);
        bool taken = false;
        for (std::size_t k = 0; k < index.size(); ++k) {
            const Match& m = wide[k];
            const std::size_t i = std::size_t(index[k]);
            const int reach = std::max(std::abs(m.best_y), std::abs(m.best_x));
            if (reach > search || (!fit[i] && m.fit)) {
                dy[i] = m.dy;
                dx[i] = m.dx;
                fit[i] = m.fit;
                ratio[i] = m.ratio;
                taken = true;
            }
        }
        if (taken)
            have_outliers = false;
    }

    // Scored (A, B) round the predictor, then (B, A) round the mirrored best where
    // the first fits, the two residuals averaged where both fit: both searches
    // of a window in one job, one hand-over to the pool a pass.
    void later_pass(int size, std::vector<double>& dy, std::vector<double>& dx, std::vector<std::uint8_t>& fit)
    {
        check_stop(stop);
        Frame<T> a{moved_a, box_rows, box_cols, box_cols}, b{moved_b, box_rows, box_cols, box_cols};
        Scorer<T> scorer(a, b, settings.sad, settings.fit, clock);
        run_parallel(int(n), settings.threads, [&](int k) {
            thread_local std::vector<double> plane;
            const std::size_t i = std::size_t(k);
            const std::ptrdiff_t r = rows[i] - grid.box_top, c = cols[i] - grid.box_left;
            const Match forward = scorer.search(r, c, size, kLaterSearch, false, false, plane);
            dy[i] = forward.dy;
            dx[i] = forward.dx;
            fit[i] = forward.fit;
            if (!forward.fit)
                return;
            double back_dy, back_dx;
            bool back_fit;
            scorer.around(r, c, size, -forward.best_y, -forward.best_x, &back_dy, &back_dx, &back_fit);
            if (back_fit) {
                dy[i] = 0.5 * (forward.dy - back_dy);
                dx[i] = 0.5 * (forward.dx - back_dx);
            }
        }, stop);
    }

    // The median test in bands of grid rows on the pool: each band tested as a grid of
    // its own with one row more on either side, whose results are dropped. A vector's
    // test reads its 3x3 neighbours only, and the extrapolation at a band's cut edge
    // reaches those dropped rows alone, so every band gives the whole grid's flags.
    void median_test(const double* u, const double* v, const std::uint8_t* usable, std::uint8_t* outlier)
    {
        const int band = kGridBandRows;
        const int bands = (ny + band - 1) / band;
        run_parallel(bands, settings.threads, [&](int k) {
            const int r0 = k * band, r1 = std::min(ny, r0 + band);
            const int top = std::max(0, r0 - 1), bottom = std::min(ny, r1 + 1);
            const std::size_t offset = std::size_t(top) * std::size_t(nx);
            thread_local std::vector<std::uint8_t> found;
            found.resize(std::size_t(bottom - top) * std::size_t(nx));
            median_outliers(u + offset, v + offset, usable + offset, bottom - top, nx, kMedianThreshold,
                            kMedianEpsilon, found.data());
            std::copy(found.begin() + std::ptrdiff_t(r0 - top) * nx, found.begin() + std::ptrdiff_t(r1 - top) * nx,
                      outlier + std::size_t(r0) * std::size_t(nx));
        }, stop);
    }

    // Failed fits and, with validation, low peak ratios (where given) and
    // median outliers (the ones found already where given) replaced from
    // valid neighbours; inactive windows left out, masked ones 0.
    void validated(std::vector<double>& u, std::vector<double>& v, const std::vector<std::uint8_t>& fit,
                   const double* ratio, const std::uint8_t* outliers, std::vector<std::uint8_t>& good,
                   std::vector<std::uint8_t>& replaced)
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            good[i] = fit[i] && !grid.inactive[i];
            if (settings.validate && ratio)
                good[i] = good[i] && ratio[i] >= kPeakRatioThreshold;
            if (settings.validate && outliers)
                good[i] = good[i] && !outliers[i];
        }
        if (settings.validate && !outliers) {
            std::vector<std::uint8_t> found(n, 0);
            median_test(u.data(), v.data(), good.data(), found.data());
            for (std::size_t i = 0; i < n; ++i)
                good[i] = good[i] && !found[i];
        }
        for (std::size_t i = 0; i < n; ++i)
            replaced[i] = !good[i] && !grid.inactive[i];
        fill_from_neighbours(u.data(), good.data(), ny, nx);
        fill_from_neighbours(v.data(), good.data(), ny, nx);
        for (std::size_t i = 0; i < n; ++i) {
            if (grid.masked[i]) {
                u[i] = 0.0;
                v[i] = 0.0;
            }
        }
        clock.grid_ns += since(t0);
    }

    // Frames A(x - d/2) and B(x + d/2) over the box, d the grid field carried to every pixel.
    // Every resampler here samples at the positions exactly as asked (no table of 1/32 px
    // steps), so the displacement applied is the one asked for and the residuals need no
    // applied-offset correction.
    void deform(const std::vector<double>& base_u, const std::vector<double>& base_v)
    {
        if (!carrier) {
            const auto t1 = std::chrono::steady_clock::now();
            set_up();
            clock.prefilter_ns += since(t1);
        }
        carrier->set_field(base_u.data(), base_v.data(), 0.5);
        const int bands = int((box_rows + kBandRows - 1) / kBandRows);
        std::atomic<bool> outside{false};
        run_parallel(bands, settings.threads, [&](int band) {
            const auto t1 = std::chrono::steady_clock::now();
            const std::ptrdiff_t r0 = band * kBandRows, r1 = std::min(box_rows, r0 + kBandRows);
            thread_local std::vector<float> shifts;
            shifts.resize(std::size_t(2 * kBandRows * box_cols));
            float* shift_cols = shifts.data();
            float* shift_rows = shifts.data() + kBandRows * box_cols;
            carrier->fill_rows(r0, r1, shift_cols, shift_rows, box_cols);
            for (int which = 0; which < 2; ++which) {
                SampleJob job;
                job.kernel = kernel;
                job.degree = degree;
                job.coefficients = which == 0 ? coefficients_a : coefficients_b;
                job.rows = padded_rows;
                job.cols = padded_cols;
                job.frame = Plane{which == 0 ? padded_a : padded_b, sample_of<T>(), padded_rows, padded_cols,
                                  padded_cols * std::ptrdiff_t(sizeof(T)), std::ptrdiff_t(sizeof(T))};
                job.shift_cols = shift_cols;
                job.shift_rows = shift_rows;
                job.shift_cols_pitch = job.shift_rows_pitch = box_cols;
                job.scale = which == 0 ? -1.0f : 1.0f;
                job.top = grid.box_top + r0;
                job.left = grid.box_left;
                job.out_rows = r1 - r0;
                job.out_cols = box_cols;
                job.out = (which == 0 ? moved_a : moved_b) + r0 * box_cols;
                job.out_pitch = box_cols * std::ptrdiff_t(sizeof(T));
                job.out_type = sample_of<T>();
                // 16-bit frames scored as float64 (a search too wide for the
                // 16-bit kernels) are held within their range all the same.
                job.clip = std::is_floating_point<T>::value && source == Sample::u16;
                job.low = 0.0f;
                job.high = 65535.0f;
                if (!positions_within(job, 0, job.out_rows)) {
                    outside.store(true);
                    return;
                }
                sample_rows(job, 0, job.out_rows, true);
            }
            clock.resample_ns.add(since(t1));
        }, stop);
        if (outside.load())
            throw Failure{Status::out_of_range};
    }

    // Both frames' B-spline coefficients: the column step of both, then the row step of both.
    void prefilter_frames()
    {
        const std::size_t size = std::size_t(padded_rows) * std::size_t(padded_cols);
        coefficients_a = (*workspace).coefficients_a.get<float>(size);
        coefficients_b = (*workspace).coefficients_b.get<float>(size);
        const Plane planes[2] = {
            {padded_a, sample_of<T>(), padded_rows, padded_cols, padded_cols * std::ptrdiff_t(sizeof(T)),
             std::ptrdiff_t(sizeof(T))},
            {padded_b, sample_of<T>(), padded_rows, padded_cols, padded_cols * std::ptrdiff_t(sizeof(T)),
             std::ptrdiff_t(sizeof(T))}};
        float* coefficients[2] = {coefficients_a, coefficients_b};
        const std::ptrdiff_t strip = 64, block = 32;
        const int strips = int((padded_cols + strip - 1) / strip), blocks = int((padded_rows + block - 1) / block);
        run_parallel(2 * strips, settings.threads, [&](int k) {
            const int which = k / strips, c0 = (k % strips) * int(strip);
            prefilter_columns(planes[which], degree, coefficients[which], c0, std::min(padded_cols, c0 + strip));
        }, stop);
        run_parallel(2 * blocks, settings.threads, [&](int k) {
            const int which = k / blocks, r0 = (k % blocks) * int(block);
            prefilter_rows(coefficients[which], degree, padded_rows, padded_cols, r0,
                           std::min(padded_rows, r0 + block));
        }, stop);
    }

    // The field carrier, the resampler's input and the deformed frames' memory.
    void set_up()
    {
        box_rows = grid.box_bottom - grid.box_top;
        box_cols = grid.box_right - grid.box_left;
        const double half_last = (settings.windows.back() - 1) / 2.0;
        std::vector<double> row_centres(ny), col_centres(nx);
        for (int i = 0; i < ny; ++i)
            row_centres[i] = double(grid.row0[i]) + half_last + double(grid.pad);
        for (int j = 0; j < nx; ++j)
            col_centres[j] = double(grid.col0[j]) + half_last + double(grid.pad);
        carrier.reset(new FieldCarrier(row_centres.data(), ny, col_centres.data(), nx, grid.box_top, grid.box_bottom,
                                       grid.box_left, grid.box_right));
        // Cubic convolution and Lanczos sample the frames themselves; the
        // B-splines their coefficients, made once for all passes.
        switch (settings.interpolation) {
        case Interpolation::cubic: kernel = Kernel::cubic; break;
        case Interpolation::lanczos: kernel = Kernel::lanczos4; break;
        case Interpolation::bspline3: degree = 3; break;
        case Interpolation::bspline5: degree = 5; break;
        }
        if (kernel == Kernel::bspline)
            prefilter_frames();
        const std::size_t box = std::size_t(box_rows) * std::size_t(box_cols);
        if (result.moved_a && result.moved_b) {
            moved_a = static_cast<T*>(result.moved_a);
            moved_b = static_cast<T*>(result.moved_b);
        } else {
            moved_a = (*workspace).moved_a.get<T>(box);
            moved_b = (*workspace).moved_b.get<T>(box);
        }
    }

    const PairSettings& settings;
    const PairGrid& grid;
    const PairResult& result;
    const std::atomic<bool>& stop;
    Sample source;  // the frames' own type
    int ny, nx;
    std::size_t n;
    std::ptrdiff_t padded_rows = 0, padded_cols = 0;
    WorkspaceLease workspace;
    T* padded_a = nullptr;
    T* padded_b = nullptr;
    std::vector<std::ptrdiff_t> rows, cols;

    std::unique_ptr<FieldCarrier> carrier;
    Kernel kernel = Kernel::bspline;
    int degree = 5;
    float* coefficients_a = nullptr;
    float* coefficients_b = nullptr;
    std::ptrdiff_t box_rows = 0, box_cols = 0;
    T* moved_a = nullptr;
    T* moved_b = nullptr;
};

template <typename T>
Status run_typed(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
                 const PairResult& result, const std::atomic<bool>& stop, double* profile)
{
    const auto t0 = std::chrono::steady_clock::now();
    Analysis<T> analysis(frame_a, frame_b, settings, grid, result, stop);
    analysis.run();
    if (profile) {
        profile[0] = double(analysis.clock.kernel_ns.total()) * 1e-9;
        profile[1] = double(analysis.clock.fit_ns.total()) * 1e-9;
        profile[2] = double(analysis.clock.resample_ns.total()) * 1e-9;
        profile[3] = double(analysis.clock.prefilter_ns) * 1e-9;
        profile[4] = double(analysis.clock.grid_ns) * 1e-9;
        profile[5] = double(analysis.clock.pad_ns) * 1e-9;
        profile[6] = double(since(t0)) * 1e-9;
    }
    return Status::done;
}

}  // namespace

Sample scored_sample(const PairSettings& settings, Sample frames)
{
    if (frames != Sample::u16)
        return frames;
    // The widest batch, the widened first pass, decides (batch_choice.h).
    const int widest = 2 * kWidening * settings.search;
    const BatchPath path = settings.sad ? ChooseBatchPath<true, std::uint16_t>(widest, widest)
                                        : ChooseBatchPath<false, std::uint16_t>(widest, widest);
    return path == BatchPath::Float64 ? Sample::f64 : Sample::u16;
}

void subpixel_peak(const double similarity[9], Fit fit, double* dy, double* dx)
{
    if (fit == Fit::centroid) {
        double low = similarity[0];
        for (int k = 1; k < 9; ++k)
            low = std::min(low, similarity[k]);
        double rows[3] = {0, 0, 0}, cols[3] = {0, 0, 0}, total = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const double weight = similarity[3 * i + j] - low;
                rows[i] += weight;
                cols[j] += weight;
                total += weight;
            }
        *dy = (rows[2] - rows[0]) / total;
        *dx = (cols[2] - cols[0]) / total;
        return;
    }
    double values[9];
    for (int k = 0; k < 9; ++k)
        values[k] = fit == Fit::gauss ? std::log(std::max(similarity[k], std::numeric_limits<double>::min()))
                                      : similarity[k];
    *dy = vertex(values[1], values[4], values[7]);
    *dx = vertex(values[3], values[4], values[5]);
}

Status analyze_pair(const Plane& frame_a, const Plane& frame_b, const PairSettings& settings, const PairGrid& grid,
                    const PairResult& result, const std::atomic<bool>& stop, double* profile)
{
    try {
        switch (frame_a.type) {
        case Sample::u8:
            return run_typed<std::uint8_t>(frame_a, frame_b, settings, grid, result, stop, profile);
        case Sample::u16:
            if (scored_sample(settings, Sample::u16) == Sample::f64)
                return run_typed<double>(frame_a, frame_b, settings, grid, result, stop, profile);
            return run_typed<std::uint16_t>(frame_a, frame_b, settings, grid, result, stop, profile);
        case Sample::f64:
            return run_typed<double>(frame_a, frame_b, settings, grid, result, stop, profile);
        case Sample::f32:
            break;
        }
        return Status::out_of_range;
    } catch (const Failure& failure) {
        return failure.status;
    } catch (const std::exception&) {
        // bad_alloc, or a length_error of a size beyond what can be had
        return Status::out_of_memory;
    }
}

}  // namespace piv
