// Movie utility functions. They are exported by name with default
// visibility, so that where the host process already defines them its
// definitions are the ones used, by reelview too.
#ifndef REELVIEW_MOVIEUTILITIES_H
#define REELVIEW_MOVIEUTILITIES_H

#include "PlatformExport.h"
#include "PlatformTypes.h"

// Size of the area a caller hands to the movie-opening functions.
enum { kMovieOpenInfoSize = 256 };

extern "C" {

// Opens the movie file at path into *movie. openInfo (kMovieOpenInfoSize
// bytes) is cleared and otherwise unused. On failure *movie is null and the
// status, with GetMoviesError's errno and text, tells why.
MOVIE_UTILITY_API OSErr QTUSimpleGetMovieFromPath(Movie* movie, void* openInfo, const char* path);

// Obtains a movie without a path. There is nothing to choose one from here,
// so it reports kMovieNoPathGiven and sets *movie to null.
MOVIE_UTILITY_API OSErr QTUSimpleGetMovie(Movie* movie, void* openInfo);

// The time at which the first frame after time begins: for 0, the length of
// the first frame. At or after the start of the last frame there is no next
// frame and the answer is the movie's duration, the end of the last frame,
// so a reader stepping through the movie comes to rest there.
MOVIE_UTILITY_API TimeValue ZGetMovieNextInterestingTime(Movie movie, TimeValue time);

}

#endif
