// The vmpsadbw kernel of sad_small_u8.cpp, one text for both instruction
// sets. sad_small_u8.cpp defines, before each include,
//   SMALL_TARGET     the target string, "avx2" or "sse4.1"
//   SMALL_NAMESPACE  the namespace that keeps this copy's functions apart
// and, inside that namespace, struct Mpsadbw: the vector type V, kBlock (the
// displacements one vector of 16-bit sums holds), WindowRow<W>, Region,
// Sad4<group, offset>, Widen, StoreBlock and StoreLanes.
// No include guard: this is text for one target region.

KERNEL_TARGET_BEGIN(SMALL_TARGET)
namespace SMALL_NAMESPACE {

using V = Mpsadbw::V;

// The 16-bit SADs of one window row against the region row at `region`
// (displacements b .. b + kBlock - 1 from byte b on), added to acc.
template <int W>
inline V AddRow(V acc, V window, const uint8_t* region)
{
    V r0 = Mpsadbw::Region(region);
    acc = Mpsadbw::Add16(acc, Mpsadbw::Sad4<0, 0>(r0, window));
    acc = Mpsadbw::Add16(acc, Mpsadbw::Sad4<1, 4>(r0, window));
    if constexpr (W == 16) {
        V r1 = Mpsadbw::Region(region + 8);
        acc = Mpsadbw::Add16(acc, Mpsadbw::Sad4<2, 0>(r1, window));
        acc = Mpsadbw::Add16(acc, Mpsadbw::Sad4<3, 4>(r1, window));
    }
    return acc;
}

// Displacements b .. b + kBlock - 1 of result rows dy and dy + 1 (when
// `two`): the region row dy + y + 1 serves window row y + 1 of row dy and
// window row y of row dy + 1, so each region row is loaded once for both.
template <int W, bool two>
inline void Block(const SmallInput& in, const kern::Cells& cells, int dy, int b)
{
    const int rowsPerSpan = W == 8 ? 32 : 16;  // rows before a 16-bit lane could wrap
    V total0[2] = {Mpsadbw::Zero(), Mpsadbw::Zero()};
    V total1[2] = {Mpsadbw::Zero(), Mpsadbw::Zero()};
    const uint8_t* region = in.region + std::ptrdiff_t(dy) * in.regionStride + b;
    for (int y0 = 0; y0 < in.rows; y0 += rowsPerSpan) {
        int y1 = y0 + rowsPerSpan < in.rows ? y0 + rowsPerSpan : in.rows;
        V acc0 = Mpsadbw::Zero();
        V acc1 = Mpsadbw::Zero();
        for (int y = y0; y < y1; y++) {
            V window = Mpsadbw::WindowRow<W>(in.window + std::ptrdiff_t(y) * 16);
            const uint8_t* row = region + std::ptrdiff_t(y) * in.regionStride;
            acc0 = AddRow<W>(acc0, window, row);
            if (two)
                acc1 = AddRow<W>(acc1, window, row + in.regionStride);
        }
        Mpsadbw::Widen(acc0, total0);
        if (two)
            Mpsadbw::Widen(acc1, total1);
    }
    for (int j = 0; j < (two ? 2 : 1); j++) {
        const V* total = j == 0 ? total0 : total1;
        if (cells.columnStride == 1 && b + Mpsadbw::kBlock <= cells.columns) {
            Mpsadbw::StoreBlock(cells.Row(dy + j) + b, total);
        } else {
            alignas(32) int32_t lanes[Mpsadbw::kBlock];
            Mpsadbw::StoreLanes(lanes, total);
            for (int k = 0; k < Mpsadbw::kBlock && b + k < cells.columns; k++)
                cells.At(dy + j, b + k) = double(lanes[k]);
        }
    }
}

template <int W>
void SmallSad(const SmallInput& in, const kern::Cells& cells)
{
    int dy = 0;
    for (; dy + 2 <= cells.rows; dy += 2)
        for (int b = 0; b < cells.columns; b += Mpsadbw::kBlock)
            Block<W, true>(in, cells, dy, b);
    if (dy < cells.rows)
        for (int b = 0; b < cells.columns; b += Mpsadbw::kBlock)
            Block<W, false>(in, cells, dy, b);
}

void Run(const SmallInput& in, const kern::Cells& cells)
{
    if (in.width == 8)
        SmallSad<8>(in, cells);
    else
        SmallSad<16>(in, cells);
}

}  // namespace SMALL_NAMESPACE
KERNEL_TARGET_END
