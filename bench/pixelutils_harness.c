/* FFmpeg's av_pixelutils SAD over every displacement of a uint8 window in a
 * uint8 region, timed in C (a call from Python would cost as much as the work).
 *
 *   pixelutils_harness WINDOW.raw SIZE REGION.raw ROWS COLUMNS OUT.raw MIN_SECONDS
 *
 * The window is SIZE x SIZE bytes, row-major; SIZE is 2, 4, 8, 16 or 32, or a
 * multiple of 32 (then each cell adds the SADs of its 32 x 32 tiles). The
 * region is ROWS x COLUMNS bytes. OUT.raw receives the matrix as float64,
 * row-major. Prints the best time of one full matrix in seconds. */
#define _POSIX_C_SOURCE 200809L

#include <libavutil/pixelutils.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static uint8_t* ReadBytes(const char* path, size_t count, size_t alignment)
{
    size_t padded = (count + alignment - 1) / alignment * alignment;
    uint8_t* data = aligned_alloc(alignment, padded);
    FILE* file = fopen(path, "rb");
    if (data == NULL || file == NULL || fread(data, 1, count, file) != count) {
        fprintf(stderr, "pixelutils_harness: cannot read %zu bytes from %s\n", count, path);
        exit(2);
    }
    fclose(file);
    return data;
}

static int Log2(int size)
{
    int bits = 0;
    while ((1 << bits) < size)
        bits++;
    return (1 << bits) == size ? bits : -1;
}

int main(int argc, char** argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: %s WINDOW.raw SIZE REGION.raw ROWS COLUMNS OUT.raw MIN_SECONDS\n", argv[0]);
        return 2;
    }
    int size = atoi(argv[2]);
    int rows = atoi(argv[4]);
    int columns = atoi(argv[5]);
    double minSeconds = atof(argv[7]);
    int tile = size <= 32 ? size : 32;
    int bits = Log2(tile);
    if (bits < 1 || size % tile != 0 || rows < size || columns < size) {
        fprintf(stderr, "pixelutils_harness: unsupported window size %d in %d x %d\n", size, rows, columns);
        return 2;
    }
    av_pixelutils_sad_fn sad = av_pixelutils_get_sad_fn(bits, bits, 1, NULL);
    if (sad == NULL) {
        fprintf(stderr, "pixelutils_harness: no SAD function for %d x %d\n", tile, tile);
        return 2;
    }
    const uint8_t* window = ReadBytes(argv[1], (size_t)size * size, 64);
    const uint8_t* region = ReadBytes(argv[3], (size_t)rows * columns, 64);
    int cellRows = rows - size + 1;
    int cellColumns = columns - size + 1;
    double* cells = malloc(sizeof(double) * (size_t)cellRows * cellColumns);

    double best = 1e300;
    double started = Now();
    do {
        double t0 = Now();
        for (int dy = 0; dy < cellRows; dy++) {
            for (int dx = 0; dx < cellColumns; dx++) {
                int total = 0;
                for (int ty = 0; ty < size; ty += tile)
                    for (int tx = 0; tx < size; tx += tile)
                        total += sad(window + (size_t)ty * size + tx, size,
                                     region + (size_t)(dy + ty) * columns + dx + tx, columns);
                cells[(size_t)dy * cellColumns + dx] = total;
            }
        }
        double elapsed = Now() - t0;
        best = elapsed < best ? elapsed : best;
    } while (Now() - started < minSeconds);

    FILE* out = fopen(argv[6], "wb");
    if (out == NULL || fwrite(cells, sizeof(double), (size_t)cellRows * cellColumns, out)
                           != (size_t)cellRows * cellColumns) {
        fprintf(stderr, "pixelutils_harness: cannot write %s\n", argv[6]);
        return 2;
    }
    fclose(out);
    printf("%.9g\n", best);
    return 0;
}
