// Drives ZMovieReader as a native caller does and prints what it sees, one
// "name values..." line per step, for test_reelview.py to check.
//   reelview_native_check MOVIE PIXELS_OUT [H V]
// Without H V the reader has no window (h = -1).
#include <cstdio>
#include <cstdlib>

#include "ZMovieReader.h"

// Prints the bounds as top, left, bottom, right, then pixel depth and row stride, or "none" for a
// null world.
static void PrintWorld(const char* name, GWorldPtr world)
{
    if (world == nullptr) {
        printf("%s none\n", name);
        return;
    }
    const PixMap* pixMap = *GetGWorldPixMap(world);
    printf("%s %d %d %d %d %d %d\n", name, pixMap->bounds.top, pixMap->bounds.left, pixMap->bounds.bottom,
           pixMap->bounds.right, int(pixMap->pixelSize), int(pixMap->rowBytes));
}

// Dumps whole rows, including any padding at their ends, so the file must be read using the
// rowBytes printed by PrintWorld. With 240 rows of 1280 bytes it holds 307200 bytes.
static bool WritePixels(const char* path, GWorldPtr world)
{
    const PixMap* pixMap = *GetGWorldPixMap(world);
    FILE* out = fopen(path, "wb");
    if (out == nullptr)
        return false;
    // Height is the difference of the bounds, since top need not be 0.
    int rows = pixMap->bounds.bottom - pixMap->bounds.top;
    const unsigned char* base = static_cast<const unsigned char*>(pixMap->baseAddr);
    for (int y = 0; y < rows; y++)
        fwrite(base + size_t(y) * size_t(pixMap->rowBytes), 1, size_t(pixMap->rowBytes), out);
    // Buffered data may be written only at close, so the result of fclose decides success.
    return fclose(out) == 0;
}

int main(int argc, char** argv)
{
    // H and V come as a pair: one without the other gives the usage message and exit code 2. Later
    // failures exit with 1.
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: %s MOVIE PIXELS_OUT [H V]\n", argv[0]);
        return 2;
    }
    Point where;
    where.h = int16_t(argc == 5 ? atoi(argv[3]) : -1);
    where.v = int16_t(argc == 5 ? atoi(argv[4]) : 0);

    ZMovieReader reader(where, argv[1]);
    // Both statuses are printed before the check, but only a failed open ends the run.
    printf("status %d %d\n", int(reader.OpenStatus()), int(reader.WindowStatus()));
    if (reader.OpenStatus() != kStatusOK)
        return 1;
    printf("window %d\n", reader.GetWindow() != nullptr);
    printf("estimate %d\n", reader.EstimatedFrameCount());
    GWorldPtr world = reader.NewDestGWorld();
    PrintWorld("world", world);
    if (world == nullptr)
        return 1;
    // Drawing is a statement of its own because the order in which printf's arguments are
    // evaluated is unspecified; CurrentTime must be read after the draw. The skip below follows
    // the same pattern.
    TimeValue next = reader.DrawNextFrameIntoGWorld(world);
    printf("draw %d %d %d\n", int(next), int(reader.CurrentTime()), int(GetMoviesError()));
    if (!WritePixels(argv[2], world))
        return 1;
    TimeValue afterNext = reader.SkipFrame();
    printf("skip %d %d\n", int(afterNext), int(reader.CurrentTime()));
    // The world is released here, after its last use.
    DisposeGWorld(world);

    // A second reader, given a null path, is opened while the first still exists. The line prints
    // its open status and 1 if it holds no movie.
    ZMovieReader withoutPath(where, nullptr);
    printf("nopath %d %d\n", int(withoutPath.OpenStatus()), withoutPath.GetMovie() == nullptr);
    return 0;
}
