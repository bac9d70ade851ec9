/*
 * Opens movies and steps through their frame times by forwarding to the movie toolbox calls.
 */
#include "MovieUtilities.h"

#include <cstring>

#include "MovieToolbox.h"

OSErr QTUSimpleGetMovieFromPath(Movie* movie, void* openInfo, const char* path)
{
    if (openInfo != nullptr)
        memset(openInfo, 0, kMovieOpenInfoSize);
    return OpenMovieFile(movie, path);
}

OSErr QTUSimpleGetMovie(Movie* movie, void* openInfo)
{
    return QTUSimpleGetMovieFromPath(movie, openInfo, nullptr);
}

TimeValue ZGetMovieNextInterestingTime(Movie movie, TimeValue time)
{
    TimeValue next = GetMovieNextFrameTime(movie, time);
    // A negative answer means no later frame; 0 or more is a time.
    return next >= 0 ? next : GetMovieDuration(movie);
}
