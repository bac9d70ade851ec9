// Integer SSD, the vector part: the cross sums of int16 values (see
// ssd_paths.h for the form and when that path applies), written once against
// Vec and compiled per instruction set (isa_sse2.cpp, isa_avx2.cpp). Products
// pair up into 32-bit lanes (pmaddwd), exact there, and are widened to 64
// bits before a lane can overflow. With `signedLanes` the lanes hold signed
// sums (the split path of full-range 16-bit values) and widen by sign; the
// 64-bit totals are modular either way. No include guard: this is text for
// one target region.

const int kLanes16 = Vec::kInt16Lanes;

template <bool signedLanes>
inline Vec::I WidenLanes(Vec::I sum64, Vec::I sum32)
{
    return signedLanes ? Vec::Widen32To64Signed(sum64, sum32) : Vec::Widen32To64(sum64, sum32);
}

inline Vec::I AddProducts(Vec::I sum, Vec::I window, const int16_t* region)
{
    return Vec::Add32(sum, Vec::MultiplyAddPairs(window, Vec::LoadI(region)));
}

// Cross sums of cells [row0][dx, dx + 4) and [row1][dx, dx + 4): each window
// chunk is loaded once for eight cells.
template <bool signedLanes>
inline void CrossBlock8(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross, int row0,
                        int row1, int dx, int rowsPerFlush)
{
    int chunks = (window.Columns() + kLanes16 - 1) / kLanes16;
    Vec::I total[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++)
        total[k] = Vec::ZeroI();
    for (int y0 = 0; y0 < window.Rows(); y0 += rowsPerFlush) {
        int y1 = y0 + rowsPerFlush < window.Rows() ? y0 + rowsPerFlush : window.Rows();
        Vec::I a[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            a[k] = Vec::ZeroI();
        for (int y = y0; y < y1; y++) {
            const int16_t* windowRow = window.Row(y);
            const int16_t* p = region.Row(row0 + y) + dx;
            const int16_t* q = region.Row(row1 + y) + dx;
            for (int c = 0; c < kLanes16 * chunks; c += kLanes16) {
                Vec::I w = Vec::LoadI(windowRow + c);
#pragma GCC unroll 4
                for (int k = 0; k < 4; k++) {
                    a[k] = AddProducts(a[k], w, p + c + k);
                    a[4 + k] = AddProducts(a[4 + k], w, q + c + k);
                }
            }
        }
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            total[k] = WidenLanes<signedLanes>(total[k], a[k]);
    }
    for (int k = 0; k < 4; k++) {
        cross.At(row0, dx + k) = Vec::Sum64(total[k]);
        cross.At(row1, dx + k) = Vec::Sum64(total[4 + k]);
    }
}

// The cross sum of one cell, for rows of fewer than four cells.
template <bool signedLanes>
inline void CrossCell(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross, int dy,
                      int dx, int rowsPerFlush)
{
    int chunks = (window.Columns() + kLanes16 - 1) / kLanes16;
    Vec::I total = Vec::ZeroI();
    for (int y0 = 0; y0 < window.Rows(); y0 += rowsPerFlush) {
        int y1 = y0 + rowsPerFlush < window.Rows() ? y0 + rowsPerFlush : window.Rows();
        Vec::I sum = Vec::ZeroI();
        for (int y = y0; y < y1; y++)
            for (int c = 0; c < kLanes16 * chunks; c += kLanes16)
                sum = AddProducts(sum, Vec::LoadI(window.Row(y) + c), region.Row(dy + y) + dx + c);
        total = WidenLanes<signedLanes>(total, sum);
    }
    cross.At(dy, dx) = Vec::Sum64(total);
}

// Cross sums of cells [dy0, dy0 + 4) x [dx, dx + 2), region-row major: the
// chunk of region row dy0 + t serves the four cells whose window row is
// t - j, so each region chunk is loaded once for four rows of cells and the
// loads (two unaligned, four aligned window rows) stay below the multiplies.
// The window carries three zero rows above and below, so every step runs all
// four rows (the zero rows add nothing).
template <bool signedLanes>
inline void CrossBlockRows(const Plane<int16_t>& paddedWindow, int windowRows, const Plane<int16_t>& region,
                           ssd::CrossSums& cross, int dy0, int dx, int stepsPerFlush)
{
    const int steps = windowRows + 3;
    int chunkEnd = int(paddedWindow.RowStride());  // whole chunks, zero padded
    Vec::I total[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++)
        total[k] = Vec::ZeroI();
    for (int t0 = 0; t0 < steps; t0 += stepsPerFlush) {
        int t1 = t0 + stepsPerFlush < steps ? t0 + stepsPerFlush : steps;
        Vec::I a[8];  // cell row j, column i in a[2 j + i]
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            a[k] = Vec::ZeroI();
        for (int t = t0; t < t1; t++) {
            const int16_t* p = region.Row(dy0 + t) + dx;
            for (int c = 0; c < chunkEnd; c += kLanes16) {
                Vec::I r0 = Vec::LoadI(p + c);
                Vec::I r1 = Vec::LoadI(p + c + 1);
#pragma GCC unroll 4
                for (int j = 0; j < 4; j++) {
                    Vec::I w = Vec::LoadI(paddedWindow.Row(t + 3 - j) + c);
                    a[2 * j] = Vec::Add32(a[2 * j], Vec::MultiplyAddPairs(w, r0));
                    a[2 * j + 1] = Vec::Add32(a[2 * j + 1], Vec::MultiplyAddPairs(w, r1));
                }
            }
        }
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            total[k] = WidenLanes<signedLanes>(total[k], a[k]);
    }
    for (int j = 0; j < 4; j++) {
        cross.At(dy0 + j, dx) = Vec::Sum64(total[2 * j]);
        cross.At(dy0 + j, dx + 1) = Vec::Sum64(total[2 * j + 1]);
    }
}

// Four rows of cells or more, where Vec says so: blocks of 2 adjacent cells by
// 4 rows, region-row major, over the window with three zero rows above and
// below. Otherwise:
// blocks of 4 cells by 2 rows, window-row major. The last block of a row, or
// of the rows, moves back (or repeats the last row) and recomputes equal sums.
template <bool signedLanes>
inline void Int16CrossSums(const Plane<int16_t>& window, const Plane<int16_t>& region, ssd::CrossSums& cross,
                           int cellRows, int rowsPerFlush, ScratchScope& scratch)
{
    int cellColumns = cross.columns;
    if (Vec::kCrossByRegionRows && cellRows >= 4 && cellColumns >= 2) {
        std::size_t rowLength = std::size_t(window.RowStride());
        int16_t* padded = scratch.TakeZeroed<int16_t>((std::size_t(window.Rows()) + 6) * rowLength);
        for (int y = 0; y < window.Rows(); y++)
            std::memcpy(padded + (std::size_t(y) + 3) * rowLength, window.Row(y), rowLength * sizeof(int16_t));
        Plane<int16_t> paddedWindow = kern::PlaneOf<int16_t>(padded, window.RowStride(), window.Rows() + 6,
                                                             window.Columns());
        for (int by = 0; by < ssd::BlockCount(4, cellRows); by++) {
            int dy0 = ssd::BlockStart(by, 4, cellRows);
            for (int bx = 0; bx < ssd::BlockCount(2, cellColumns); bx++)
                CrossBlockRows<signedLanes>(paddedWindow, window.Rows(), region, cross, dy0,
                                            ssd::BlockStart(bx, 2, cellColumns), rowsPerFlush);
        }
        return;
    }
    if (cellColumns < 4) {
        for (int dy = 0; dy < cellRows; dy++)
            for (int dx = 0; dx < cellColumns; dx++)
                CrossCell<signedLanes>(window, region, cross, dy, dx, rowsPerFlush);
        return;
    }
    for (int dy = 0; dy < cellRows; dy += 2) {
        int row1 = dy + 1 < cellRows ? dy + 1 : dy;
        for (int b = 0; b < ssd::BlockCount(4, cellColumns); b++)
            CrossBlock8<signedLanes>(window, region, cross, dy, row1, ssd::BlockStart(b, 4, cellColumns), rowsPerFlush);
    }
}
