// Every registered kernel variant against the reference entry of its table,
// without Python: random shapes, layouts (column steps, reversed rows,
// repeated rows and columns, strided results) and values, scores compared
// bit for bit, cells outside the result never written. The resampler's
// entries likewise: random frames, positions and output types, every output
// byte compared, the bytes past each row never written. Each variant runs
// through the registry as a caller reaches it (made active, then
// correlation3), so the fallbacks of calls it does not apply to run too; a
// variant that applied to no call fails the check, so that the shapes keep
// reaching it. Trials also paint full-scale patterns (both ends of the range,
// a window at the top over a region at the bottom, checkerboards, constants),
// and fixed cases sit at the bounds where lanes widen or paths switch. The
// uncertainty's copies of the window code (each applies to every call, so each
// is called straight from its entry) against the baseline's bits: random
// frames, windows partly beyond them and settings.
//
//     kernel_check [trials per table] [seed]
//
// Exit status 0 when everything matched, 1 with one line per mismatch.
#include "registry.h"
#include "resample.h"
#include "uncertainty_window.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Random = std::mt19937_64;

// Both ends are included, so low must not exceed high. Calls that pick an array index pass the
// count minus one.
int Uniform(Random& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

bool Chance(Random& random, double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; }

// Where the elements of one view lie in its buffer.
struct Layout {
    // Element [r][c] lies at origin + r * rowStride + c * columnStride. Both strides count
    // elements, not bytes, and may be negative or zero.
    int rows;
    int columns;
    std::ptrdiff_t rowStride;
    std::ptrdiff_t columnStride;
    std::ptrdiff_t origin;  // element [0][0]
    std::size_t size;       // of the buffer, in elements
    std::string text;
};

// A random layout of rows x columns: adjacent or stepped columns, rows in
// order or reversed, now and then a repeated row or column (stride 0).
Layout RandomLayout(Random& random, int rows, int columns)
{
    Layout layout{rows, columns, 0, 1, 0, 1, ""};
    int kind = Uniform(random, 0, 9);
    // Kinds 0 to 5 give adjacent columns, 6 and 7 a step of two, 8 and 9 reversed columns. About
    // half of kind 9 then turns into one repeated column.
    std::ptrdiff_t step = kind < 6 ? 1 : kind < 8 ? 2 : -1;
    if (kind == 9 && columns > 1 && Chance(random, 0.5))
        step = 0;
    // Zero to three spare elements follow each row, so that the row stride often differs from the
    // row's own width.
    std::ptrdiff_t span = std::ptrdiff_t(columns) * (step < 0 ? -step : step) + Uniform(random, 0, 3);
    // Without columns, or with step 0, the span can come out as 0. Raising it to 1 keeps rows
    // apart, so rows repeat only where the branch below chooses it.
    if (span == 0)
        span = 1;
    std::ptrdiff_t rowStride = Chance(random, 0.15) ? -span : span;
    // Only a layout whose columns still step gets repeated rows, so the two strides are never both
    // made 0.
    if (kind == 9 && step != 0 && rows > 1)
        rowStride = 0;
    layout.columnStride = step;
    layout.rowStride = rowStride;
    std::ptrdiff_t lastRow = rows > 0 ? std::ptrdiff_t(rows - 1) : 0;
    std::ptrdiff_t lastColumn = columns > 0 ? std::ptrdiff_t(columns - 1) : 0;
    // With a negative stride the first row or column lies at the far end of the buffer. For
    // example, 3x4 with strides (-5, -1) has origin 10 + 3 = 13, and element [2][3] lands on index
    // 0.
    layout.origin = (rowStride < 0 ? -rowStride * lastRow : 0) + (step < 0 ? -step * lastColumn : 0);
    // The size ends right after the highest index the view reaches, with no slack behind it. It is
    // at least 1 even for an empty shape, because the last row and column are clamped to 0 above.
    layout.size = std::size_t(layout.origin + (rowStride > 0 ? rowStride * lastRow : 0) +
                              (step > 0 ? step * lastColumn : 0) + 1);
    char text[96];
    std::snprintf(text, sizeof text, "%dx%d strides (%td, %td)", rows, columns, rowStride, step);
    layout.text = text;
    return layout;
}

// Element values of one trial: a range of integers or float64 values with
// the odd special one.
template <typename TYPE> struct Values;

template <> struct Values<double> {
    int kind;
    static Values Pick(Random& random, bool) { return Values{Uniform(random, 0, 3)}; }
    static Values Widest(bool) { return Values{1}; }
    double Draw(Random& random) const
    {
        if (kind == 3 && Chance(random, 0.02)) {
            const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(), -0.0, 1e300};
            return specials[Uniform(random, 0, 4)];
        }
        if (kind == 0)
            return double(Uniform(random, -300, 300));
        return std::normal_distribution<double>(0, kind == 1 ? 1.0 : 1e6)(random);
    }
    const char* Text() const { return kind == 0 ? "integers" : kind == 3 ? "with NaN and inf" : "normal"; }
    // A value at an end of the range or where float sums lose bits.
    static double End(Random& random)
    {
        const double ends[] = {0.0, -0.0, 1e300, -1e300, 5e-324, 9007199254740992.0, 1.0, 1.0 + 0x1p-52, -0x1p30};
        return ends[Uniform(random, 0, int(sizeof ends / sizeof ends[0]) - 1)];
    }
    double High() const { return 1e300; }
    double Low() const { return -1e300; }
};

template <typename TYPE> struct IntegerValues {
    long long high;
    long long low = 0;
    static IntegerValues Pick(Random& random, bool limited16)
    {
        // 4095 and 8191: 12- and 13-bit data, which some uint16 kernels take alone.
        const long long highs[] = {15, 255, 65535, 4095, 8191};
        int choices = sizeof(TYPE) == 1 ? 2 : sizeof(TYPE) == 2 ? 5 : 3;
        IntegerValues values{highs[Uniform(random, 0, choices - 1)]};
        if (sizeof(TYPE) == 4 && !limited16 && Chance(random, 0.3)) {
            values.low = std::numeric_limits<int>::min();
            values.high = std::numeric_limits<int>::max();
        }
        return values;
    }
    // The whole range the kernels take.
    static IntegerValues Widest(bool limited16)
    {
        if (sizeof(TYPE) == 4 && !limited16)
            return IntegerValues{std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
        return IntegerValues{sizeof(TYPE) == 1 ? 255 : 65535};
    }
    TYPE Draw(Random& random) const
    {
        return TYPE(std::uniform_int_distribution<long long>(low, high)(random));
    }
    std::string Text() const { return "integers " + std::to_string(low) + ".." + std::to_string(high); }
    TYPE End(Random& random) const { return Chance(random, 0.5) ? TYPE(low) : TYPE(high); }
    TYPE High() const { return TYPE(high); }
    TYPE Low() const { return TYPE(low); }
};

template <> struct Values<unsigned char> : IntegerValues<unsigned char> {
    static Values Pick(Random& random, bool limited16) { return Values{IntegerValues::Pick(random, limited16)}; }
    static Values Widest(bool limited16) { return Values{IntegerValues::Widest(limited16)}; }
};
template <> struct Values<unsigned short> : IntegerValues<unsigned short> {
    static Values Pick(Random& random, bool limited16) { return Values{IntegerValues::Pick(random, limited16)}; }
    static Values Widest(bool limited16) { return Values{IntegerValues::Widest(limited16)}; }
};
template <> struct Values<int> : IntegerValues<int> {
    static Values Pick(Random& random, bool limited16) { return Values{IntegerValues::Pick(random, limited16)}; }
    static Values Widest(bool limited16) { return Values{IntegerValues::Widest(limited16)}; }
};

template <typename TYPE> struct Array {
    Layout layout;
    std::vector<TYPE> buffer;

    Array(Random& random, Layout layoutIn, const Values<TYPE>& values) : layout(layoutIn), buffer(layout.size)
    {
        for (TYPE& element : buffer)
            element = values.Draw(random);
    }
    View2D<const TYPE> View() const
    {
        return View2D<const TYPE>(buffer.data() + layout.origin, layout.rows, layout.columns, layout.rowStride,
                            layout.columnStride);
    }
};

// Full-scale patterns painted over the drawn elements of a trial: every lane
// of a kernel gets the most (or the least) it can hold.
enum class Pattern { kDrawn, kEnds, kTopOverBottom, kCheckerboard, kConstant, kCount };

const char* PatternText(Pattern pattern)
{
    const char* texts[] = {"drawn", "range ends", "window at the top over a region at the bottom", "checkerboard",
                           "constant"};
    return texts[int(pattern)];
}

template <typename TYPE>
void Paint(Random& random, Array<TYPE>& array, Pattern pattern, const Values<TYPE>& values, bool window)
{
    if (pattern == Pattern::kDrawn)
        return;
    const TYPE first = values.End(random);
    const TYPE second = values.End(random);
    const Layout& layout = array.layout;
    for (int r = 0; r < layout.rows; r++) {
        for (int c = 0; c < layout.columns; c++) {
            TYPE& element = array.buffer[std::size_t(layout.origin + r * layout.rowStride + c * layout.columnStride)];
            if (pattern == Pattern::kEnds)
                element = values.End(random);
            else if (pattern == Pattern::kTopOverBottom)
                element = window ? values.High() : values.Low();
            else if (pattern == Pattern::kCheckerboard)
                element = (r + c + int(window)) % 2 ? first : second;
            else
                element = first;
        }
    }
}

// A result of rows x columns, column stride 1 or 2, inside a buffer of NaNs
// with a payload no score has: every element that is not a cell must keep it.
struct Scores {
    // Cells are kept as integers so that they compare by bit pattern: equal NaNs match, and -0.0
    // differs from 0.0.
    static constexpr std::uint64_t kUntouched = 0x7ff4dead0000beefull;
    int rows;
    int columns;
    std::ptrdiff_t columnStride;
    std::ptrdiff_t rowStride;
    std::vector<std::uint64_t> bits;

    // There are 8 guard elements before the first cell, 8 after the last row, and at least one
    // spare at the end of each row. A 2x3 result with column stride 2 has row stride 7 and 30
    // elements, with cells at 8, 10, 12, 15, 17 and 19.
    Scores(int rows, int columns, std::ptrdiff_t columnStride)
        : rows(rows), columns(columns), columnStride(columnStride), rowStride(columns * columnStride + 1),
          bits(std::size_t(rows * rowStride + 16), kUntouched)
    {
    }
    View2D<double> View()
    {
        return View2D<double>(reinterpret_cast<double*>(bits.data()) + 8, rows, columns, rowStride, columnStride);
    }
    // Inverts the addressing of View. In the 2x3 example, index 13 is a gap (rest 5 is odd), index
    // 14 lies past the columns (6 / 2 = 3), and from index 22 on dy is 2, past the rows.
    bool IsCell(std::size_t i) const
    {
        if (i < 8)
            return false;
        std::ptrdiff_t k = std::ptrdiff_t(i) - 8;
        std::ptrdiff_t dy = k / rowStride;
        std::ptrdiff_t rest = k % rowStride;
        return dy < rows && rest % columnStride == 0 && rest / columnStride < columns;
    }
};

// One mismatch line; false.
bool Report(const char* table, const char* entry, const std::string& what)
{
    std::printf("MISMATCH %s %s: %s\n", table, entry, what.c_str());
    return false;
}

// Both results must have the same shape and column stride, since one index serves both buffers. It
// stops at the first difference, and sets where only when it returns false.
bool SameScores(const Scores& expected, const Scores& got, std::string* where)
{
    for (std::size_t i = 0; i < got.bits.size(); i++) {
        bool cell = got.IsCell(i);
        if (!cell && got.bits[i] != Scores::kUntouched) {
            *where = "wrote outside the result at element " + std::to_string(i);
            return false;
        }
        if (cell && got.bits[i] != expected.bits[i]) {
            double a, b;
            std::memcpy(&a, &expected.bits[i], 8);
            std::memcpy(&b, &got.bits[i], 8);
            std::ptrdiff_t k = std::ptrdiff_t(i) - 8;
            char text[160];
            // The hexadecimal bits tell apart values that print alike, such as NaNs with different
            // payloads.
            std::snprintf(text, sizeof text, "cell [%td][%td] is %.17g (0x%016" PRIx64 "), the reference %.17g (0x%016" PRIx64 ")",
                          k / got.rowStride, (k % got.rowStride) / got.columnStride, b, got.bits[i], a,
                          expected.bits[i]);
            *where = text;
            return false;
        }
    }
    return true;
}

// Window and search shapes: mostly small, with the widths that select paths
// (8, 16, 17 and more), every width up to 70 (the 4- to 32-byte steps and
// their remainders twice over), a few that take several chunks per row,
// few-cell searches and now and then a large window.
void RandomShape(Random& random, int* rows, int* columns, int* maxDX, int* maxDY)
{
    const int widths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 20, 24, 31, 32, 33, 40, 48, 64, 95, 96, 97, 127, 128, 129};
    int pick = Uniform(random, 0, 10);
    if (pick == 10) {
        *rows = Uniform(random, 0, 20);
        *columns = Uniform(random, 0, 70);
        *maxDX = Uniform(random, 0, 40);
        *maxDY = Uniform(random, 0, 40);
        return;
    }
    if (pick == 0) {  // large windows over a wide search: the minimal-filtering path
        *rows = Uniform(random, 16, 48);
        *columns = Uniform(random, 16, 48);
        *maxDX = Uniform(random, 8, 32);
        *maxDY = Uniform(random, 8, 32);
        return;
    }
    *rows = pick == 1 ? Uniform(random, 0, 3) : Uniform(random, 1, 24);
    *columns = widths[Uniform(random, 0, int(sizeof widths / sizeof widths[0]) - 1)];
    bool fewCells = pick < 6;
    *maxDX = fewCells ? Uniform(random, 0, 4) : Uniform(random, 0, 40);
    *maxDY = fewCells ? Uniform(random, 0, 4) : Uniform(random, 0, 40);
}

// Every entry of the table, made active in turn, against the reference entry
// on one call, counting in `applied` the entries that apply to it. False
// after the first mismatch, which it reports.
template <bool sad, typename TYPE>
bool EveryVariantMatches(CorrelationTable<TYPE>& table, const char* name, Array<TYPE>& window, Array<TYPE>& region,
                         int maxDX, int maxDY, std::ptrdiff_t resultStep, const std::string& what,
                         std::vector<int>& applied)
{
    View2D<const TYPE> windowView = window.View();
    View2D<const TYPE> regionView = region.View();
    Scores expected(maxDY + 1, maxDX + 1, resultStep);
    View2D<double> expectedView = expected.View();
    table.entries[0].run(windowView, regionView, expectedView, maxDX, maxDY);
    for (int i = 0; i < table.Count(); i++) {
        if (table.entries[i].AppliesTo(windowView, regionView, maxDX, maxDY))
            applied[i]++;
        table.active = i;
        Scores got(maxDY + 1, maxDX + 1, resultStep);
        View2D<double> gotView = got.View();
        correlation3<sad, TYPE>(windowView, regionView, gotView, maxDX, maxDY);
        std::string where;
        if (!SameScores(expected, got, &where))
            return Report(name, table.entries[i].name,
                          "window " + window.layout.text + ", region " + region.layout.text + ", " + what +
                              ", result column stride " + std::to_string(resultStep) + ": " + where);
    }
    return true;
}

template <bool sad, typename TYPE>
bool CheckTable(Random& random, int trials)
{
    CorrelationTable<TYPE>& table = Kernels().Correlation<sad, TYPE>();
    const int active = table.active;
    std::vector<int> applied(table.Count(), 0);
    char name[32];
    std::snprintf(name, sizeof name, "%s/%s", table.kind, table.typeName);
    bool ok = true;
    // The integer SAD kernels take 16-bit samples only (the callers check).
    const bool limited16 = sad && sizeof(TYPE) != 8;
    for (int trial = 0; trial < trials && ok; trial++) {
        int rows, columns, maxDX, maxDY;
        RandomShape(random, &rows, &columns, &maxDX, &maxDY);
        // Most trials keep their drawn elements; the others paint a full-scale pattern.
        Pattern pattern = Chance(random, 0.6) ? Pattern::kDrawn : Pattern(Uniform(random, 1, int(Pattern::kCount) - 1));
        Values<TYPE> values =
            pattern == Pattern::kDrawn ? Values<TYPE>::Pick(random, limited16) : Values<TYPE>::Widest(limited16);
        Array<TYPE> window(random, RandomLayout(random, rows, columns), values);
        Array<TYPE> region(random, RandomLayout(random, rows + maxDY, columns + maxDX), values);
        Paint(random, window, pattern, values, true);
        Paint(random, region, pattern, values, false);
        if (sad && sizeof(TYPE) == 2 && SadSizeLimitExceeded(maxDX, maxDY))
            continue;
        std::ptrdiff_t resultStep = Chance(random, 0.2) ? 2 : 1;
        ok = EveryVariantMatches<sad, TYPE>(table, name, window, region, maxDX, maxDY, resultStep,
                                            std::string(values.Text()) + ", " + PatternText(pattern), applied);
    }
    table.active = active;
    std::printf("%-14s", name);
    for (int i = 0; i < table.Count(); i++) {
        std::printf(" %s %d", table.entries[i].name, applied[i]);
        if (ok && applied[i] == 0)
            ok = Report(name, table.entries[i].name, "applied to none of the calls tried");
    }
    std::printf("\n");
    return ok;
}

// Elements of one side of a fixed case: drawn from low..high (a constant
// when they are equal), a checkerboard of the two (low at the window's first
// element, high at the region's), or nine in ten high and the rest low.
enum class Spread { kBetween, kCheckerboard, kMostlyHigh };

struct Fill {
    long long low;
    long long high;
    Spread spread = Spread::kBetween;
};

// A fixed case: a window of rows x columns over maxDY + 1 by maxDX + 1
// displacements; with `oddCell` the region's last element is the window's
// low, so that one cell differs from the rest.
struct Bound {
    int rows;
    int columns;
    int maxDY;
    int maxDX;
    Fill window;
    Fill region;
    bool oddCell = false;
};

// rows x columns in order, each row `pad` elements longer than its columns.
Layout RowsOf(int rows, int columns, int pad)
{
    std::ptrdiff_t rowStride = std::ptrdiff_t(columns) + pad;
    char text[64];
    std::snprintf(text, sizeof text, "%dx%d row stride %td", rows, columns, rowStride);
    return Layout{rows, columns, rowStride, 1, 0, std::size_t(std::max<std::ptrdiff_t>(1, rows * rowStride)), text};
}

template <typename TYPE>
Array<TYPE> Filled(Random& random, Layout layout, Fill fill, bool window)
{
    Values<TYPE> values{};
    values.low = std::min(fill.low, fill.high);
    values.high = std::max(fill.low, fill.high);
    Array<TYPE> array(random, layout, values);
    for (int r = 0; fill.spread != Spread::kBetween && r < layout.rows; r++) {
        for (int c = 0; c < layout.columns; c++) {
            bool high = fill.spread == Spread::kCheckerboard ? (r + c + int(!window)) % 2 != 0 : Chance(random, 0.9);
            array.buffer[std::size_t(r * layout.rowStride + c)] = TYPE(high ? fill.high : fill.low);
        }
    }
    return array;
}

std::string FillText(const Fill& fill)
{
    const char* spreads[] = {"..", " and ", " mostly at "};
    return std::to_string(fill.low) + spreads[int(fill.spread)] + std::to_string(fill.high);
}

// The fixed cases of one table, through every entry; window rows in order,
// the region's rows five elements apart.
template <bool sad, typename TYPE>
bool CheckBounds(Random& random, const std::vector<Bound>& bounds)
{
    CorrelationTable<TYPE>& table = Kernels().Correlation<sad, TYPE>();
    const int active = table.active;
    std::vector<int> applied(table.Count(), 0);
    char name[32];
    std::snprintf(name, sizeof name, "%s/%s", table.kind, table.typeName);
    bool ok = true;
    for (const Bound& bound : bounds) {
        if (!ok)
            break;
        Array<TYPE> window = Filled<TYPE>(random, RowsOf(bound.rows, bound.columns, 0), bound.window, true);
        Array<TYPE> region = Filled<TYPE>(random, RowsOf(bound.rows + bound.maxDY, bound.columns + bound.maxDX, 5),
                                          bound.region, false);
        if (bound.oddCell)
            region.buffer[region.buffer.size() - 6] = TYPE(bound.window.low);  // the last element, before the pad
        ok = EveryVariantMatches<sad, TYPE>(table, name, window, region, bound.maxDX, bound.maxDY, 1,
                                            "window " + FillText(bound.window) + ", region " + FillText(bound.region) +
                                                (bound.oddCell ? ", one cell differs" : ""),
                                            applied);
    }
    table.active = active;
    std::printf("%-14s %zu bounds:", name, bounds.size());
    for (int i = 0; i < table.Count(); i++)
        std::printf(" %s %d", table.entries[i].name, applied[i]);
    std::printf("\n");
    return ok;
}

// Each of the three fills of the small-search and tall-window bounds: a window
// at the top of the range over a region at the bottom, drawn elements, and
// checkerboards of both ends.
std::vector<Bound> WithFills(const std::vector<Bound>& shapes, long long top)
{
    std::vector<Bound> bounds;
    for (Bound shape : shapes) {
        for (int fill = 0; fill < 3; fill++) {
            Fill full{0, top, fill == 2 ? Spread::kCheckerboard : Spread::kBetween};
            shape.window = fill == 0 ? Fill{top, top} : full;
            shape.region = fill == 0 ? Fill{0, 0} : full;
            bounds.push_back(shape);
        }
    }
    return bounds;
}

// Kernels for narrow uint8 SAD windows add a row's scores in 16-bit lanes and
// widen them every few rows: windows taller than one such span, up to the
// tallest such a kernel takes and one past.
std::vector<Bound> TallNarrowWindows()
{
    std::vector<Bound> shapes;
    const int sizes[][2] = {{33, 8}, {65, 8}, {17, 16}, {40, 16}, {4096, 8}, {4097, 16}};
    for (const auto& size : sizes)
        shapes.push_back(size[0] > 100 ? Bound{size[0], size[1], 2, 16, {}, {}} : Bound{size[0], size[1], 9, 21, {}, {}});
    return WithFills(shapes, 255);
}

// Searches over a few displacements, where some kernels read each cell
// straight from the rows: 32-byte steps, a 16-byte one, the masked last
// pixels, groups of 1..4 cells, and (the `largest` shapes) windows at the
// most pixels whose 32-bit sums cannot overflow and one past.
std::vector<Bound> SmallSearches(long long top, const std::vector<Bound>& largest)
{
    std::vector<Bound> shapes;
    const int sizes[][2] = {{32, 32}, {5, 17}, {3, 31}, {4, 47}, {2, 48}, {7, 65}, {3, 100}, {6, 9}};
    const int reaches[][2] = {{0, 0}, {1, 1}, {0, 3}, {1, 2}, {2, 5}, {4, 7}};
    for (const auto& size : sizes)
        for (const auto& reach : reaches)
            shapes.push_back(Bound{size[0], size[1], reach[0], reach[1], {}, {}});
    shapes.push_back(Bound{12, 60, 20, 14, {}, {}});
    shapes.push_back(Bound{8, 40, 24, 24, {}, {}});
    shapes.insert(shapes.end(), largest.begin(), largest.end());
    return WithFills(shapes, top);
}

// uint16 SSD of values spanning more than int16 splits the window into high
// and low bytes and adds their cross sums in signed 32-bit lanes, widened
// every 128 chunks of 16 (8) values: windows 2048 (1024) wide widen every
// row, one column more is refused. Constants drive every lane to its bound.
// Over few cells where no difference leaves int16, each difference is squared
// in 32-bit lanes and widened every few rows: spreads of 12 bits, the widest
// that fits (32767, in windows under 16 wide only) and one more, in windows
// tall enough that lanes left unwidened would wrap.
std::vector<Bound> Uint16SquareBounds()
{
    std::vector<Bound> bounds;
    const int splits[][4] = {{2, 2048, 1, 1}, {1, 2049, 1, 0}, {3, 1024, 2, 1}, {2, 1025, 0, 2}, {1024, 2048, 1, 0},
                             {1025, 2048, 0, 1}};
    const long long constants[][2] = {{65535, 0}, {0, 65535}, {32767, 0}, {32768, 65535}, {255, 65535}};
    for (const auto& split : splits) {
        for (const auto& constant : constants)
            bounds.push_back(Bound{split[0], split[1], split[2], split[3], {constant[0], constant[0]},
                                   {constant[1], constant[1]}, true});
        bounds.push_back(Bound{split[0], split[1], split[2], split[3], {0, 65535}, {0, 65535}});
    }
    const int narrow[][4] = {{200, 32, 2, 2}, {70, 8, 1, 3}, {9, 15, 6, 6}, {5, 16, 2, 1}, {3, 47, 3, 0}};
    for (long long spread : {4095, 32767, 32768}) {
        for (long long low : {0LL, 65535 - spread}) {
            for (const auto& shape : narrow) {
                Fill top{low + spread, low + spread}, bottom{low, low}, between{low, low + spread};
                bounds.push_back(Bound{shape[0], shape[1], shape[2], shape[3], top, bottom});
                bounds.push_back(Bound{shape[0], shape[1], shape[2], shape[3], bottom, top});
                bounds.push_back(Bound{shape[0], shape[1], shape[2], shape[3], between, between});
            }
        }
    }
    return bounds;
}

// uint16 SSD by minimal filtering takes values up to 8191 and widens its
// 32-bit lanes every (2^31 - 1) / (8 V^2) window rows, V the largest value
// read: 16 rows at 4095, 4 at 8191; 8192 is refused, and so are windows of
// H rows with H V^2 >= 2^31 (its column sums of squares are 32-bit): 128
// rows at 4095 and 32 at 8191 are taken, one more is not. Windows of one
// run, one run and one row more, several runs and several 16-lane chunks a
// row, odd extents, over searches where the scheme pays; a full window over a
// checkerboard of 0 and V drives the transformed values to their bounds, a
// constant V over V every lane and pair to its largest product. Values past
// 8191 (8192, 65535) go to the byte path, three correlations of bytes
// combined in float64, where its shapes pay.
std::vector<Bound> Uint16MinimalSsd()
{
    const int shapes[][4] = {{32, 32, 16, 16}, {33, 32, 16, 16}, {34, 31, 9, 17}, {8, 8, 8, 8},   {9, 40, 15, 6},
                             {64, 64, 32, 32}, {65, 70, 20, 21}, {200, 33, 6, 6}, {32, 96, 8, 8}, {1, 33, 4, 40},
                             {128, 20, 6, 6},  {129, 20, 6, 6}};
    std::vector<Bound> bounds;
    for (long long top : {4095LL, 8191LL, 8192LL, 65535LL}) {
        for (const auto& shape : shapes) {
            Bound bound{shape[0], shape[1], shape[2], shape[3], {top, top}, {0, top, Spread::kCheckerboard}};
            bounds.push_back(bound);
            bound.window = bound.region = Fill{top, top};
            bounds.push_back(bound);
            bound.window = bound.region = Fill{0, top};
            bound.oddCell = true;
            bounds.push_back(bound);
        }
    }
    return bounds;
}

// SSD of uint16 and int32 with both arrays mostly at the top of a spread and
// the rest at its bottom: products, pairs and 32-bit lanes as large as the
// spread allows, offsets moving it away from zero.
std::vector<Bound> LargestSquares(const std::vector<std::pair<long long, long long>>& spreads)
{
    std::vector<Bound> bounds;
    const int shapes[][2] = {{5, 16}, {6, 17}, {40, 3}, {3, 100}, {9, 33}};
    for (const auto& spread : spreads) {
        Fill fill{spread.first, spread.first + spread.second, Spread::kMostlyHigh};
        for (const auto& shape : shapes)
            bounds.push_back(Bound{shape[0], shape[1], 4, 21, fill, fill});
    }
    return bounds;
}

// uint8 SSD windows up to about 128 x 128 take a path whose sums live in
// 32-bit lanes, and windows 63 or more wide over enough cells the 2 x 2
// scheme nested once more, alone or beside the plain half-size correlations
// (3 x 3 cells); at 128 x 128 the quarter-size lane sums wrap modulo 2^32
// before they rebuild exact sums. A full window over a checkerboard of 0 and
// 255 drives the transformed values to their bounds; odd window and cell
// counts leave parts of every grid unused.
std::vector<Bound> Uint8SsdPaths()
{
    std::vector<Bound> shapes;
    const int limits[][2] = {{128, 128}, {127, 129}, {129, 128}, {128, 130}, {2, 2048}, {3, 2048}};
    for (const auto& limit : limits)
        shapes.push_back(Bound{limit[0], limit[1], 3, 4, {}, {}});
    const int nested[][4] = {{64, 64, 65, 65}, {63, 65, 33, 40}, {64, 64, 3, 3}, {66, 70, 40, 40}, {64, 128, 4, 65},
                             {128, 128, 20, 20}};
    for (const auto& shape : nested)
        shapes.push_back(Bound{shape[0], shape[1], shape[2] - 1, shape[3] - 1, {}, {}});
    std::vector<Bound> bounds;
    for (Bound shape : shapes) {
        shape.window = Fill{255, 255};
        shape.region = Fill{0, 255, Spread::kCheckerboard};
        bounds.push_back(shape);
        shape.window = shape.region = Fill{0, 255};
        bounds.push_back(shape);
    }
    return bounds;
}

bool CheckRangeScans(Random& random, int trials)
{
    RangeScanTable& table = Kernels().range16;
    bool ok = true;
    std::vector<int> applied(table.Count(), 0);
    for (int trial = 0; trial < trials && ok; trial++) {
        int rows = Uniform(random, 0, 20);
        int columns = Uniform(random, 0, 40);
        Values<int> values{65535};
        Array<int> array(random, RandomLayout(random, rows, columns), values);
        if (Chance(random, 0.5) && !array.buffer.empty())
            array.buffer[std::size_t(Uniform(random, 0, int(array.buffer.size()) - 1))] =
                Chance(random, 0.5) ? -1 : 65536 << Uniform(random, 0, 14);
        View2D<const int> view = array.View();
        bool expected = table.entries[0].run(view);
        for (int i = 0; i < table.Count() && ok; i++) {
            if (!table.entries[i].AppliesTo(view))
                continue;
            applied[i]++;
            if (table.entries[i].run(view) != expected)
                ok = Report("range16/int32", table.entries[i].name, "differs on " + array.layout.text);
        }
    }
    std::printf("%-14s", "range16/int32");
    for (int i = 0; i < table.Count(); i++) {
        std::printf(" %s %d", table.entries[i].name, applied[i]);
        if (ok && applied[i] == 0)
            ok = Report("range16/int32", table.entries[i].name, "applied to none of the arrays tried");
    }
    std::printf("\n");
    return ok;
}

// A resampling job of random kind, frame, positions and output, with the
// memory it points into.
struct ResampleTrial {
    std::vector<float> coefficients;
    std::vector<unsigned char> frame;
    std::vector<float> shiftCols;
    std::vector<float> shiftRows;
    piv::SampleJob job{};
    std::string text;

    static constexpr unsigned char kUntouched = 0xA5;

    explicit ResampleTrial(Random& random)
    {
        const int kind = Uniform(random, 0, 3);
        const std::ptrdiff_t rows = Uniform(random, 0, 5) == 0 ? Uniform(random, 1, 3) : Uniform(random, 4, 40);
        const std::ptrdiff_t cols = Uniform(random, 0, 5) == 0 ? Uniform(random, 1, 3) : Uniform(random, 4, 70);
        job.kernel = kind < 2 ? piv::Kernel::bspline : kind == 2 ? piv::Kernel::cubic : piv::Kernel::lanczos4;
        job.degree = kind == 1 ? 5 : 3;
        if (job.kernel == piv::Kernel::bspline)
            MakeCoefficients(random, rows, cols);
        else
            MakeFrame(random, rows, cols);
        job.out_rows = Uniform(random, 1, 12);
        job.out_cols = Uniform(random, 1, 40);
        job.top = Uniform(random, -4, int(rows) + 4);
        job.left = Uniform(random, -4, int(cols) + 4);
        const float scales[] = {1.0f, -1.0f, 0.5f};
        job.scale = scales[Uniform(random, 0, 2)];
        MakeShifts(random);
        const piv::Sample outTypes[] = {piv::Sample::u8, piv::Sample::u16, piv::Sample::f32, piv::Sample::f64};
        job.out_type = outTypes[Uniform(random, 0, 3)];
        job.clip = Chance(random, 0.3);
        job.low = -20.0f;
        job.high = 180.0f;
        job.out_pitch = job.out_cols * piv::sample_bytes(job.out_type) + 16;
        char line[128];
        std::snprintf(line, sizeof line, "kernel %d degree %d, %tdx%td, out %tdx%td of %d bytes at (%td, %td)", kind,
                      job.degree, rows, cols, job.out_rows, job.out_cols, int(piv::sample_bytes(job.out_type)),
                      job.top, job.left);
        text = line + text;
    }

    void MakeCoefficients(Random& random, std::ptrdiff_t rows, std::ptrdiff_t cols)
    {
        coefficients.resize(std::size_t(rows * cols));
        for (float& value : coefficients)
            value = float(std::normal_distribution<double>(100, 80)(random));
        job.coefficients = coefficients.data();
        job.rows = rows;
        job.cols = cols;
    }

    // Adjacent samples mostly, now and then every other one or the rows reversed.
    void MakeFrame(Random& random, std::ptrdiff_t rows, std::ptrdiff_t cols)
    {
        const piv::Sample types[] = {piv::Sample::u8, piv::Sample::u16, piv::Sample::f32, piv::Sample::f64};
        const piv::Sample type = types[Uniform(random, 0, 3)];
        const std::ptrdiff_t bytes = piv::sample_bytes(type);
        const std::ptrdiff_t step = Chance(random, 0.2) ? 2 * bytes : bytes;
        const std::ptrdiff_t pitch = cols * step + bytes * Uniform(random, 0, 3);
        const bool reversed = Chance(random, 0.2);
        frame.resize(std::size_t(rows * pitch));
        for (std::ptrdiff_t r = 0; r < rows; ++r)
            for (std::ptrdiff_t c = 0; c < cols; ++c)
                StoreSample(random, type, frame.data() + r * pitch + c * step);
        job.frame = piv::Plane{frame.data() + (reversed ? (rows - 1) * pitch : 0), type, rows, cols,
                               reversed ? -pitch : pitch, step};
        text = ", frame strides (" + std::to_string(job.frame.row_stride) + ", " + std::to_string(step) + ")";
    }

    static void StoreSample(Random& random, piv::Sample type, unsigned char* at)
    {
        const double value = std::uniform_real_distribution<double>(0, 255)(random);
        if (type == piv::Sample::u8) {
            *at = static_cast<unsigned char>(value);
        } else if (type == piv::Sample::u16) {
            const std::uint16_t sample = static_cast<std::uint16_t>(value * 250);
            std::memcpy(at, &sample, 2);
        } else if (type == piv::Sample::f32) {
            const float sample = static_cast<float>(value);
            std::memcpy(at, &sample, 4);
        } else {
            std::memcpy(at, &value, 8);
        }
    }

    // Within a pixel or far beyond the frame; now and then whole pixels, so
    // that some lanes sit exactly on their cell.
    void MakeShifts(Random& random)
    {
        const float reaches[] = {0.0f, 0.5f, 3.0f, 30.0f};
        const float reach = reaches[Uniform(random, 0, 3)];
        const bool whole = Chance(random, 0.25);
        const std::size_t count = std::size_t(job.out_rows * job.out_cols);
        shiftCols.resize(count);
        shiftRows.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            float dx = float(std::uniform_real_distribution<double>(-reach, reach)(random));
            float dy = float(std::uniform_real_distribution<double>(-reach, reach)(random));
            shiftCols[i] = whole && Chance(random, 0.7) ? std::round(dx) : dx;
            shiftRows[i] = whole && Chance(random, 0.7) ? std::round(dy) : dy;
        }
        job.shift_cols = shiftCols.data();
        job.shift_rows = shiftRows.data();
        job.shift_cols_pitch = job.shift_rows_pitch = job.out_cols;
    }

    std::vector<unsigned char> Output() const
    {
        return std::vector<unsigned char>(std::size_t(job.out_rows * job.out_pitch), kUntouched);
    }
};

// The first differing byte of two outputs, as text; empty when they match.
std::string OutputDifference(const ResampleTrial& trial, const std::vector<unsigned char>& expected,
                             const std::vector<unsigned char>& got)
{
    const std::ptrdiff_t rowBytes = trial.job.out_cols * piv::sample_bytes(trial.job.out_type);
    for (std::size_t i = 0; i < got.size(); i++) {
        const std::ptrdiff_t r = std::ptrdiff_t(i) / trial.job.out_pitch;
        const std::ptrdiff_t byte = std::ptrdiff_t(i) % trial.job.out_pitch;
        if (byte >= rowBytes && got[i] != ResampleTrial::kUntouched)
            return "wrote past row " + std::to_string(r);
        if (got[i] != expected[i])
            return "row " + std::to_string(r) + " byte " + std::to_string(byte) + " differs";
    }
    return "";
}

bool CheckResampling(Random& random, int trials)
{
    ResampleTable& table = Kernels().resample;
    const int active = table.active;
    bool ok = true;
    std::vector<int> applied(table.Count(), 0);
    for (int trial = 0; trial < trials && ok; trial++) {
        ResampleTrial made(random);
        std::vector<unsigned char> expected = made.Output();
        std::vector<float> values(std::size_t(made.job.out_cols) + 8);
        made.job.out = expected.data();
        table.entries[0].run(made.job, 0, made.job.out_rows, values.data());
        for (int i = 0; i < table.Count() && ok; i++) {
            if (table.entries[i].AppliesTo(made.job))
                applied[i]++;
            table.active = i;
            std::vector<unsigned char> got = made.Output();
            made.job.out = got.data();
            piv::sample_rows(made.job, 0, made.job.out_rows, true);
            std::string where = OutputDifference(made, expected, got);
            if (!where.empty())
                ok = Report("resample/float32", table.entries[i].name, made.text + ": " + where);
        }
    }
    table.active = active;
    std::printf("%-14s", "resample");
    for (int i = 0; i < table.Count(); i++) {
        std::printf(" %s %d", table.entries[i].name, applied[i]);
        if (ok && applied[i] == 0)
            ok = Report("resample/float32", table.entries[i].name, "applied to none of the jobs tried");
    }
    std::printf("\n");
    return ok;
}


// ---- The uncertainty's window code: every copy against the baseline ----

// A random frame (uint8, uint16 or float64, rows padded) that windows read
// partly beyond its edges, with the settings of one call.
struct WindowTrial {
    piv::Sample type;
    std::vector<double> storage;  // float64 elements: aligned for every type
    piv::WindowFrame frame_a, frame_b;
    piv::UncertaintySettings settings;
    std::string text;

    explicit WindowTrial(Random& random)
    {
        const piv::Sample types[] = {piv::Sample::u8, piv::Sample::u16, piv::Sample::f64};
        type = types[Uniform(random, 0, 2)];
        settings.size = Uniform(random, 2, 33);  // sides off every vector width too
        settings.sad = Chance(random, 0.5);
        settings.fit = static_cast<piv::Fit>(Uniform(random, 0, 2));
        settings.radius = Uniform(random, 0, 6);
        settings.symmetric = Chance(random, 0.5);
        const int rows = Uniform(random, settings.size, settings.size + 40);
        const int cols = Uniform(random, settings.size, settings.size + 40);
        const std::ptrdiff_t pitch = (cols + Uniform(random, 0, 5)) * piv::sample_bytes(type);
        storage.assign(2 * Doubles(pitch, rows), 0.0);
        frame_a = Frame(random, rows, cols, pitch, 0);
        frame_b = Frame(random, rows, cols, pitch, 1);
        char line[160];
        std::snprintf(line, sizeof(line), "%s frames %dx%d, side %d, %s, fit %d, radius %d%s",
                      type == piv::Sample::u8 ? "uint8" : type == piv::Sample::u16 ? "uint16" : "float64", rows,
                      cols, settings.size, settings.sad ? "sad" : "ssd", int(settings.fit), settings.radius,
                      settings.symmetric ? ", symmetric" : "");
        text = line;
    }

    static std::size_t Doubles(std::ptrdiff_t pitch, int rows) { return std::size_t((pitch * rows + 7) / 8); }

    // Frame `which` of the two in `storage`, its corner off the windows' origin by a few pixels.
    piv::WindowFrame Frame(Random& random, int rows, int cols, std::ptrdiff_t pitch, int which)
    {
        const std::ptrdiff_t bytes = piv::sample_bytes(type);
        unsigned char* base = reinterpret_cast<unsigned char*>(storage.data() + which * Doubles(pitch, rows));
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                unsigned char* at = base + r * pitch + c * bytes;
                if (type == piv::Sample::u8) {
                    *at = static_cast<unsigned char>(Uniform(random, 0, 255));
                } else if (type == piv::Sample::u16) {
                    const unsigned short value = static_cast<unsigned short>(Uniform(random, 0, 65535));
                    std::memcpy(at, &value, 2);
                } else {
                    const double value = std::uniform_real_distribution<double>(-50, 200)(random);
                    std::memcpy(at, &value, 8);
                }
            }
        }
        piv::WindowFrame frame;
        frame.plane = piv::Plane{base, type, rows, cols, pitch, bytes};
        frame.top = Uniform(random, 0, 3);
        frame.left = Uniform(random, 0, 3);
        return frame;
    }

    // A corner on one axis of a frame `extent` px long: some windows reach past its edges.
    std::int64_t Corner(Random& random, std::ptrdiff_t extent) const
    {
        return Uniform(random, -4, int(extent) - settings.size + 6);
    }
};

// The bits of the two outputs of one window, side by side.
struct WindowBits {
    double first = 0.0, second = 0.0;
    bool Same(const WindowBits& other) const
    {
        return std::memcmp(&first, &other.first, sizeof(double)) == 0 &&
               std::memcmp(&second, &other.second, sizeof(double)) == 0;
    }
};

bool CheckUncertainty(Random& random, int trials)
{
    WindowTermsTable& table = Kernels().uncertainty;
    bool ok = true;
    int finite = 0;  // trials whose outputs are numbers: NaN against NaN would prove nothing
    for (int trial = 0; trial < trials && ok; trial++) {
        const WindowTrial made(random);
        const std::int64_t row = made.Corner(random, made.frame_a.plane.rows);
        const std::int64_t col = made.Corner(random, made.frame_a.plane.cols);
        std::uniform_real_distribution<double> shift(-2.5, 2.5);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double dy = Chance(random, 0.05) ? nan : shift(random);
        const double dx = shift(random);
        const double fraction = std::uniform_real_distribution<double>(-0.5, 0.5)(random);
        // The two calls the uncertainty makes: the fit against the pixels themselves moved by
        // Lanczos-4, and cubic convolution against Lanczos-4.
        const bool fit_curve = Chance(random, 0.5);
        const piv::Kernel reference = fit_curve ? piv::Kernel::bspline : piv::Kernel::lanczos4;
        const piv::Kernel moved = fit_curve ? piv::Kernel::lanczos4 : piv::Kernel::cubic;
        WindowBits statistics[2], fit[2];
        for (int i = 0; i < table.Count() && ok; i++) {
            const piv::WindowTerms& terms = *table.entries[i].run;
            WindowBits& s = statistics[i == 0 ? 0 : 1];
            WindowBits& f = fit[i == 0 ? 0 : 1];
            terms.statistics(made.frame_a, made.frame_b, row, col, dy, dx, made.settings, &s.first, &s.second);
            terms.fit_moved(made.frame_a, std::ptrdiff_t(row), std::ptrdiff_t(col), made.settings.size, fraction,
                            reference, moved, made.settings, &f.first, &f.second);
            if (i == 0) {
                finite += std::isfinite(s.first) && std::isfinite(f.first);
                continue;
            }
            char where[160];
            std::snprintf(where, sizeof(where), ": window at (%" PRId64 ", %" PRId64 "), shift (%.17g, %.17g), "
                          "fraction %.17g", row, col, dy, dx, fraction);
            if (!statistics[1].Same(statistics[0]))
                ok = Report("uncertainty/float64", table.entries[i].name,
                            "statistics differ for " + made.text + where);
            else if (!fit[1].Same(fit[0]))
                ok = Report("uncertainty/float64", table.entries[i].name,
                            "fit_moved differs for " + made.text + where);
        }
    }
    std::printf("%-14s", "uncertainty");
    for (int i = 0; i < table.Count(); i++)
        std::printf(" %s %d", table.entries[i].name, trials);
    std::printf(" (%d with finite outputs)\n", finite);
    if (ok && finite < trials / 2)
        ok = Report("uncertainty/float64", table.entries[0].name, "too few trials gave finite outputs");
    return ok;
}
}  // namespace

int main(int argc, char** argv)
{
    int trials = argc > 1 ? std::atoi(argv[1]) : 400;
    unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261224ull;
    if (trials < 1) {
        std::fprintf(stderr, "usage: kernel_check [trials per table, at least 1] [seed]\n");
        return 2;
    }
    InitKernels();
    Random random(seed);
    std::printf("kernel_check: %d trials per table, seed %llu\n", trials, seed);
    bool ok = true;
    try {
        ok = CheckTable<true, double>(random, trials) & ok;
        ok = CheckTable<true, unsigned char>(random, trials) & ok;
        ok = CheckTable<true, unsigned short>(random, trials) & ok;
        ok = CheckTable<true, int>(random, trials) & ok;
        ok = CheckTable<false, double>(random, trials) & ok;
        ok = CheckTable<false, unsigned char>(random, trials) & ok;
        ok = CheckTable<false, unsigned short>(random, trials) & ok;
        ok = CheckTable<false, int>(random, trials) & ok;
        ok = CheckRangeScans(random, trials) & ok;
        // The bounds: widest uint8 SSD 33025 px, uint16 SAD 32768 px, and one past.
        ok = CheckBounds<true, unsigned char>(random, TallNarrowWindows()) & ok;
        ok = CheckBounds<true, unsigned char>(random, SmallSearches(255, {{1321, 25, 0, 1, {}, {}}, {1322, 25, 1, 0, {}, {}},
                                                                          {1, 33025, 0, 2, {}, {}}})) & ok;
        ok = CheckBounds<false, unsigned char>(random, SmallSearches(255, {{1321, 25, 0, 1, {}, {}}, {1322, 25, 1, 0, {}, {}},
                                                                           {1, 33025, 0, 2, {}, {}}})) & ok;
        ok = CheckBounds<true, unsigned short>(random, SmallSearches(65535, {{1024, 32, 1, 1, {}, {}}, {1025, 32, 1, 0, {}, {}}})) & ok;
        ok = CheckBounds<false, unsigned short>(random, SmallSearches(65535, {{1024, 32, 1, 1, {}, {}}, {1025, 32, 1, 0, {}, {}}})) & ok;
        ok = CheckBounds<false, unsigned short>(random, Uint16SquareBounds()) & ok;
        ok = CheckBounds<false, unsigned short>(random, Uint16MinimalSsd()) & ok;
        ok = CheckBounds<false, unsigned short>(random, LargestSquares({{1000, 32767}, {1000, 32768}, {0, 65535}})) & ok;
        ok = CheckBounds<false, int>(random, LargestSquares({{-7, 32767}, {-7, 32768}, {-7, 1 << 26},
                                                             {std::numeric_limits<int>::min(), 0xffffffffLL}})) & ok;
        ok = CheckBounds<false, unsigned char>(random, Uint8SsdPaths()) & ok;
        ok = CheckResampling(random, trials) & ok;
        ok = CheckUncertainty(random, trials) & ok;
    } catch (const std::bad_alloc&) {
        std::printf("kernel_check: out of memory\n");
        return 1;
    }
    std::printf("kernel_check: %s\n", ok ? "every variant matches the reference" : "MISMATCHES");
    return ok ? 0 : 1;
}
