// The range scan of int32 SAD input: an OR over every element, tested once
// after the whole array, written once against Vec and compiled per
// instruction set, for views whose columns are adjacent (ScanRowsApplies; the
// registry gives the others to the element-wise scan). No include guard: this is text for one target region.

inline bool ScanRows(const View2D<const int>& array)
{
    int columns = array.Columns();
    Vec::I orVec = Vec::ZeroI();
    unsigned orRest = 0;
    for (int y = 0; y < array.Rows(); y++) {
        const int* row = array.Data() + std::ptrdiff_t(y) * array.RowStride();
        int x = 0;
        for (; x <= columns - Vec::kInt32Lanes; x += Vec::kInt32Lanes)
            orVec = Vec::Or(orVec, Vec::LoadI(row + x));
        for (; x < columns; x++)
            orRest |= unsigned(row[x]);
    }
    return ((Vec::OrOfLanes(orVec) | orRest) & 0xFFFF0000u) != 0;
}
