// Movies on FFmpeg: open a movie file, learn its size and times, and draw
// the frame at a movie time into a port.
//
// Movie time is counted in the video stream's own time base: a movie's time
// scale is the denominator of that base and a time value is a stream time
// stamp times the base's numerator, less the first frame's, so the first
// frame starts at 0. Frame start times come from an index of every video
// packet in the file, read when the movie is opened; the container's frame
// count, duration and frame rate are not used. A frame lasts until the next
// one starts; the last lasts for its packet's duration, or else as long as
// the frame before it, or else one time unit. The movie's duration is the
// end of its last frame.
//
// Only regular files are opened, through a descriptor of our own: a path is
// never a protocol, and formats that open further files by name (playlists,
// concatenation lists, image sequences, streaming descriptions) are refused
// unless kMovieOpenAllowOtherFiles is given, and then reach local files only.
//
// Errors: each call clears the movies error and sets it when it fails;
// GetMoviesError gives the last status, with an errno and a text for the
// failures that have them. The error state is per thread, and one movie may
// be used by one thread at a time.
#ifndef REELVIEW_MOVIETOOLBOX_H
#define REELVIEW_MOVIETOOLBOX_H

#include "PlatformExport.h"
#include "PlatformTypes.h"

#include <cstddef>

// Layouts a frame can be copied out in: 4 bytes B, G, R, A; 3 bytes R, G, B;
// one byte of grey; one native 16-bit word of grey.
enum MoviePixelFormat : int32_t { kPixelBGRA = 0, kPixelRGB = 1, kPixelGray = 2, kPixelGray16 = 3 };

enum : uint32_t { kMovieOpenAllowOtherFiles = 1 };

extern "C" {

PLATFORM_API OSErr EnterMovies(void);

// Opens the movie file at path, indexes its first video stream and decodes
// its first frame. On failure *movie is null and the status tells why.
PLATFORM_API OSErr OpenMovieFile(Movie* movie, const char* path);
PLATFORM_API OSErr OpenMovieFileWithOptions(Movie* movie, const char* path, uint32_t options);
PLATFORM_API void DisposeMovie(Movie movie);

PLATFORM_API OSErr GetMoviesError(void);
PLATFORM_API int GetMoviesErrorErrno(void);
PLATFORM_API const char* GetMoviesErrorText(void);

// The movie's natural size, with its top-left corner at (0, 0).
PLATFORM_API void GetMovieBox(Movie movie, Rect* box);
PLATFORM_API TimeValue GetMovieDuration(Movie movie);
PLATFORM_API TimeScale GetMovieTimeScale(Movie movie);
PLATFORM_API long GetMovieFrameCount(Movie movie);
// The duration in seconds the file itself states (its header or index), 0 if
// none: longer than the frames found when the file was cut short.
PLATFORM_API double GetMovieDeclaredSeconds(Movie movie);

// The start of the first frame that starts after time, or -1 if none does.
PLATFORM_API TimeValue GetMovieNextFrameTime(Movie movie, TimeValue time);
// The start of frame index (0 to frame count - 1), or -1 outside.
PLATFORM_API TimeValue GetMovieFrameTime(Movie movie, long index);
// The index of the frame shown at time: the last one starting at or before
// it (0 before the first); the frame count at or after the duration.
PLATFORM_API long GetMovieFrameIndex(Movie movie, TimeValue time);

// Decodes the frame shown at time ahead of a CopyMovieFrame or MoviesTask
// that draws it, with the same failures.
PLATFORM_API OSErr PrerollMovieFrame(Movie movie, TimeValue time);

// Decodes the frame shown at time and converts it to format at pixels,
// rows rowBytes apart. Decoding starts from the nearest key frame at or
// before the frame, or goes on from the frame decoded last. A frame that
// cannot be decoded sets kMovieDecodeFailed and leaves pixels as they were;
// later frames are still read.
//
// Conversion by swscale. Grey output, and every output of RGB and grey
// frames, is bit-exact, accurately rounded and not dithered. Grey is full
// range: grey and 16-bit grey movies give their samples as they are (8 bits
// to 16 as v * 257, 16 to 8 by the top byte), colour movies their luma
// (YUV's Y expanded to full range; BT.601 weights of RGB). Colour from YUV
// frames takes swscale's fast BT.601 path with bilinear chroma.
PLATFORM_API OSErr CopyMovieFrame(Movie movie, TimeValue time, MoviePixelFormat format, void* pixels,
                                  ptrdiff_t rowBytes);

// Where the movie draws: the movie's box, in the port's coordinates, clipped
// to the port's bounds. A port without pixels (a window's) is not drawn into.
PLATFORM_API void SetMovieGWorld(Movie movie, CGrafPtr port, GDHandle device);
// Times before 0 are 0; times at or after the duration show the last frame.
PLATFORM_API void SetMovieTimeValue(Movie movie, TimeValue time);
PLATFORM_API TimeValue GetMovieTimeValue(Movie movie);
// Asks for the frame at the movie's time to be drawn at the next MoviesTask.
PLATFORM_API OSErr UpdateMovie(Movie movie);
// Draws what UpdateMovie asked for, decoding as needed; maxMilliseconds is
// not used, the work is always finished. A frame that cannot be decoded
// leaves the port as it was and sets kMovieDecodeFailed.
PLATFORM_API void MoviesTask(Movie movie, long maxMilliseconds);

}

#endif
