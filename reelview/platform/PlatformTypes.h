// Types shared by the movie, drawing and window layers that reelview runs on.
// Widths are fixed where the reader depends on them: coordinates are signed
// 16 bits, movie times signed 32 bits. Pointers and handles are native width.
#ifndef REELVIEW_PLATFORMTYPES_H
#define REELVIEW_PLATFORMTYPES_H

#include <cstdint>

typedef int16_t OSErr;
typedef int32_t OSStatus;

// Movie time, counted in units of the movie's time scale.
typedef int32_t TimeValue;
// Time units per second.
typedef int32_t TimeScale;

// A rectangle on a pixel grid: top and left are inside, bottom and right just
// outside, so the width is right - left.
struct Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};

// A screen position: vertical coordinate first.
struct Point {
    int16_t v;
    int16_t h;
};

// An open movie; see MovieToolbox.h.
struct MovieRecord;
typedef MovieRecord* Movie;

// A colour table. Worlds of 32 bits per pixel are direct colour and carry an
// empty table; it exists so that a world can be made with a device's table.
struct ColorTable {
    int32_t seed;
    int16_t flags;
    int16_t size;  // number of entries minus one; -1 for an empty table
};
typedef ColorTable** CTabHandle;

// A block of pixels. A pixel of 32 bits is the native word 0xAARRGGBB, so on
// a little-endian machine its bytes are B, G, R, A.
struct PixMap {
    void* baseAddr;
    int32_t rowBytes;
    Rect bounds;
    int16_t pixelSize;
    CTabHandle pmTable;
};
typedef PixMap** PixMapHandle;

// A drawing device: the pixel map it draws into.
struct GDevice {
    PixMapHandle gdPMap;
    Rect gdRect;
};
typedef GDevice** GDHandle;

// A place to draw: an off-screen world or the port of a window.
struct GrafPortRecord;
typedef GrafPortRecord* CGrafPtr;
typedef CGrafPtr GWorldPtr;

struct WindowRecord;
typedef WindowRecord* WindowRef;

typedef uint32_t WindowClass;
typedef uint32_t WindowAttributes;
typedef uint32_t GWorldFlags;

// Statuses of the platform layer. Failures are negative.
enum : OSErr {
    kStatusOK = 0,
    kStatusOutOfMemory = -1,
    kStatusBadParameter = -2,

    kMovieFileNotFound = -100,  // with the errno of the failed look-up
    kMovieNotReadable = -101,   // exists but cannot be opened; with errno
    kMovieNotAMovie = -102,     // no container format recognised
    kMovieNoVideoTrack = -103,
    kMovieNoDecoder = -104,
    kMovieNoFrames = -105,       // no video packet could be read
    kMovieNoTimestamps = -106,   // video packets carry no time stamps
    kMovieTimeOverflow = -107,   // times do not fit TimeValue
    kMovieDecodeFailed = -108,   // a frame could not be decoded
    kMovieNoPathGiven = -109,    // no movie was chosen
    kMovieNotRegularFile = -110, // a FIFO, device, socket: never opened
    kMovieOpensOtherFiles = -111,  // a playlist, list or pattern, refused unless allowed

    kWindowNoDisplay = -200,     // no X display could be opened
    kWindowServerError = -201,   // the X server refused a request
    kWindowConnectionLost = -202,  // the X server went away
};

// Window classes and attributes understood by CreateNewWindow.
enum : WindowClass { kDocumentWindowClass = 6 };
enum : WindowAttributes { kWindowNoAttributes = 0, kWindowCloseBoxAttribute = 1 };

#endif
