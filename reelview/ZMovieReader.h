// A reader that steps through a movie frame by frame and draws frames into
// off-screen worlds, optionally with a window of the movie's size on screen.
#ifndef ZMOVIEREADER_H
#define ZMOVIEREADER_H

#include "platform/Drawing.h"
#include "platform/MovieToolbox.h"
#include "platform/MovieUtilities.h"
#include "platform/PlatformTypes.h"
#include "platform/Windows.h"

class ZMovieReader {
public:
    // Opens the movie at path (or, without a path, whatever movie
    // QTUSimpleGetMovie chooses) and, unless where.h is -1, makes and shows a
    // window of the movie's size with its top-left corner at where. Check
    // OpenStatus() and WindowStatus() before using the reader.
    ZMovieReader(Point where, const char* path);
    // The same with options for opening the movie (kMovieOpenAllowOtherFiles).
    ZMovieReader(Point where, const char* path, uint32_t openOptions);
    // Closes the movie and disposes of the window.
    ~ZMovieReader();
    ZMovieReader(const ZMovieReader&) = delete;
    ZMovieReader& operator=(const ZMovieReader&) = delete;

    bool MaybeCreateWindow(Point& where);

    // Moves past the frame that would be drawn next; returns the time of the
    // frame after the new current one.
    TimeValue SkipFrame();
    // Draws the frame at the current time into world and moves to the next
    // frame, whose time it returns. After the last frame the current time
    // rests at the movie's duration; see ZGetMovieNextInterestingTime.
    // GetMoviesError() tells whether the frame could be decoded.
    TimeValue DrawNextFrameIntoGWorld(GWorldPtr world);
    // The duration divided by the first frame's length; 0 if that length is
    // not positive.
    int EstimatedFrameCount();
    // A new 32-bit world of the movie's box, for DrawNextFrameIntoGWorld;
    // null when it cannot be made. The caller disposes of it (DisposeGWorld).
    GWorldPtr NewDestGWorld();

    OSErr OpenStatus() const { return openStatus; }
    OSStatus WindowStatus() const { return windowStatus; }
    Movie GetMovie() const { return movie; }
    WindowRef GetWindow() const { return window; }
    TimeValue CurrentTime() const { return currentTime; }
    // Makes time the time of the frame drawn next.
    void SetCurrentTime(TimeValue time) { currentTime = time; }

private:
    WindowRef window = nullptr;
    Movie movie = nullptr;
    Rect movieBox{0, 0, 0, 0};  // recorded when a window is made
    unsigned char openInfo[kMovieOpenInfoSize];
    TimeValue currentTime = 0;
    OSErr openStatus = kStatusOK;
    OSStatus windowStatus = kStatusOK;
};

#endif
