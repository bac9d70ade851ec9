#include "reference.h"

#include "entries.h"

bool ScanOutside16BitsReference(const View2D<const int>& array)
{
    int rows = array.Rows();
    int columns = array.Columns();
    unsigned bitsSet = 0;
    for (int y = 0; y < rows; y++) {
        View1D<const int> row = array[y];
        for (int x = 0; x < columns; x++)
            bitsSet |= unsigned(row[x]);
    }
    return (bitsSet & 0xFFFF0000u) != 0;
}

bool ScanRowsApplies(const View2D<const int>& array) { return array.ColumnStride() == 1 || array.Columns() <= 1; }
