// float64 SSD and SAD, one cell per lane, written once against Vec and
// compiled per instruction set (isa_sse2.cpp, isa_avx2.cpp). No include
// guard: this is text for one target region.
//
// The lanes run across neighbouring displacements. Each lane owns one cell
// and adds that cell's terms in the reference's order (window row-major, one
// running sum from +0.0, each term rounded, term + sum as the reference's
// compiled addition orders its operands), so every cell is the reference's
// running sum to the bit, NaN and infinities included. Blocks of 16 cells
// keep 16 / lanes independent sums in flight; narrower remainders run
// several result rows at once.

const int kVectorsInFlight = 16 / Vec::kDoubleLanes;

template <bool sad>
inline Vec::D Term(Vec::D window, Vec::D region)
{
    Vec::D diff = Vec::Sub(window, region);
    return sad ? Vec::Abs(diff) : Vec::Mul(diff, diff);
}

// kVectorsInFlight vectors of cells, each a running sum per lane: vector k
// covers the region elements from origin[k] on, laid over the window.
template <bool sad>
void CellBlock(const Plane<double>& window, std::ptrdiff_t regionStride, const double* const (&origin)[kVectorsInFlight],
               double* lanes)
{
    Vec::D s[kVectorsInFlight];
    const double* r[kVectorsInFlight];
#pragma GCC unroll 8
    for (int k = 0; k < kVectorsInFlight; k++) {
        s[k] = Vec::ZeroD();
        r[k] = origin[k];
    }
    for (int y = 0; y < window.Rows(); y++) {
        const double* windowRow = window.Row(y);
        for (int x = 0; x < window.Columns(); x++) {
            Vec::D a = Vec::Broadcast(windowRow + x);
#pragma GCC unroll 8
            for (int k = 0; k < kVectorsInFlight; k++)
                s[k] = Vec::AddTermFirst(Term<sad>(a, Vec::LoadD(r[k] + x)), s[k]);
        }
#pragma GCC unroll 8
        for (int k = 0; k < kVectorsInFlight; k++)
            r[k] += regionStride;
    }
#pragma GCC unroll 8
    for (int k = 0; k < kVectorsInFlight; k++)
        Vec::StoreD(lanes + k * Vec::kDoubleLanes, s[k]);
}

// Cells [dy, dy + GY) x [dx, dx + lanes * GX) with GX * GY vectors in flight.
// Rows past the last result row (fewer rows than GY) repeat the last one.
template <bool sad, int GX, int GY>
void CellRect(const Plane<double>& window, const Plane<double>& region, const Cells& cells, int dy, int dx)
{
    static_assert(GX * GY == kVectorsInFlight, "every vector in flight");
    const double* origin[kVectorsInFlight];
    int rows[GY];
    for (int j = 0; j < GY; j++) {
        rows[j] = dy + j < cells.rows ? dy + j : cells.rows - 1;
        for (int g = 0; g < GX; g++)
            origin[j * GX + g] = region.Row(rows[j]) + dx + Vec::kDoubleLanes * g;
    }
    double lanes[16];
    CellBlock<sad>(window, region.RowStride(), origin, lanes);
    for (int j = 0; j < GY; j++)
        for (int i = 0; i < Vec::kDoubleLanes * GX; i++)
            cells.At(rows[j], dx + i) = lanes[j * Vec::kDoubleLanes * GX + i];
}

// All cells of columns [x0, x1) in rectangles `width` columns wide; one that
// would pass x1 (or the last row) is moved back and recomputes cells with
// the same values. Requires x1 >= width.
template <bool sad, int width>
void CellSweep(const Plane<double>& window, const Plane<double>& region, const Cells& cells, int x0, int x1)
{
    const int gx = width / Vec::kDoubleLanes;
    const int gy = kVectorsInFlight / gx;
    for (int by = 0; by < BlockCount(gy, cells.rows); by++) {
        int dy = cells.rows < gy ? 0 : BlockStart(by, gy, cells.rows);
        for (int start = x0; start < x1; start += width) {
            int dx = start + width <= x1 ? start : x1 - width;
            CellRect<sad, gx, gy>(window, region, cells, dy, dx);
        }
    }
}

// The columns from `main` on (fewer than 16) in the widest rectangles that
// the rest fills more than half of, down to one vector wide.
template <bool sad, int width>
void CellRest(const Plane<double>& window, const Plane<double>& region, const Cells& cells, int main)
{
    int n = cells.columns;
    if constexpr (width > Vec::kDoubleLanes) {
        if (!(n - main > width / 2 && n >= width)) {
            CellRest<sad, width / 2>(window, region, cells, main);
            return;
        }
    }
    CellSweep<sad, width>(window, region, cells, main, n);
}

// Every cell: rows of 16 cells or more in blocks of 16 adjacent cells, the
// rest of a row and narrower rows in rectangles of several rows; rows of
// fewer cells than a vector has lanes one cell at a time.
template <bool sad>
void CellLanes(const Plane<double>& window, const Plane<double>& region, const Cells& cells)
{
    int n = cells.columns;
    if (n < Vec::kDoubleLanes) {
        for (int dy = 0; dy < cells.rows; dy++)
            for (int dx = 0; dx < n; dx++)
                cells.At(dy, dx) = ScalarCell<sad>(window, region, dy, dx);
        return;
    }
    int main = n / 16 * 16;
    if (main > 0)
        CellSweep<sad, 16>(window, region, cells, 0, main);
    if (main < n)
        CellRest<sad, 16>(window, region, cells, main);
}
