/*
 * Steps through a movie by a current time of its own, which drawing and skipping advance to the
 * next interesting time. Drawing gives the movie a port, a time and an update request, and
 * MoviesTask then decodes and draws. The constructor cannot return its results, so they stay in
 * two status fields.
 */
#include "ZMovieReader.h"

ZMovieReader::ZMovieReader(Point where, const char* path) : ZMovieReader(where, path, 0) {}

ZMovieReader::ZMovieReader(Point where, const char* path, uint32_t openOptions)
{
    EnterMovies();
    if (path != nullptr && openOptions != 0)
        openStatus = OpenMovieFileWithOptions(&movie, path, openOptions);
    else if (path != nullptr)
        openStatus = QTUSimpleGetMovieFromPath(&movie, openInfo, path);
    else
        openStatus = QTUSimpleGetMovie(&movie, openInfo);
    currentTime = 0;
    // Without a movie there is no size to give a window.
    if (movie == nullptr && openStatus == kStatusOK)
        openStatus = kMovieNoPathGiven;
    if (openStatus == kStatusOK)
        MaybeCreateWindow(where);
}

ZMovieReader::~ZMovieReader()
{
    DisposeWindow(window);
    DisposeMovie(movie);
}

bool ZMovieReader::MaybeCreateWindow(Point& where)
{
    // movieBox stays empty on this path, which is why NewDestGWorld asks the movie for its box
    // when there is no window.
    if (where.h == -1) {
        window = nullptr;
        return false;
    }
    GetMovieBox(movie, &movieBox);
    Rect bounds;
    GetMovieBox(movie, &bounds);
    OffsetRect(&bounds, int16_t(where.h - bounds.left), int16_t(where.v - bounds.top));
    windowStatus = CreateNewWindow(kDocumentWindowClass, kWindowCloseBoxAttribute, &bounds, &window);
    if (window == nullptr)
        return false;
    ShowWindow(window);
    SetPortWindowPort(window);
    return true;
}

TimeValue ZMovieReader::SkipFrame()
{
    // With frames at 0, 10 and 20 and the current time 0, this moves to 10 and returns 20.
    currentTime = ZGetMovieNextInterestingTime(movie, currentTime);
    return ZGetMovieNextInterestingTime(movie, currentTime);
}

TimeValue ZMovieReader::DrawNextFrameIntoGWorld(GWorldPtr world)
{
    TimeValue next = ZGetMovieNextInterestingTime(movie, currentTime);
    SetMovieGWorld(movie, world, GetGWorldDevice(world));
    SetMovieTimeValue(movie, currentTime);
    UpdateMovie(movie);
    // Draws nothing unless UpdateMovie came first. It clears the thread's error on entry, so it
    // stays the last movie call here and GetMoviesError() reports on this frame.
    MoviesTask(movie, 0);
    currentTime = next;
    return next;
}

int ZMovieReader::EstimatedFrameCount()
{
    TimeValue step = ZGetMovieNextInterestingTime(movie, 0);
    if (step <= 0)
        return 0;
    return GetMovieDuration(movie) / step;
}

GWorldPtr ZMovieReader::NewDestGWorld()
{
    CGrafPtr port;
    GDHandle device;
    GetGWorld(&port, &device);
    CTabHandle colours = (**(**device).gdPMap).pmTable;
    Rect bounds = movieBox;
    if (window == nullptr)
        GetMovieBox(movie, &bounds);
    GWorldPtr world = nullptr;
    if (NewGWorld(&world, 32, &bounds, colours, nullptr, 0) != kStatusOK)
        return nullptr;
    return world;
}
