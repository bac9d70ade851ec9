// The inside of a port, shared by the drawing, window and movie layers.
#ifndef REELVIEW_GRAFPORT_H
#define REELVIEW_GRAFPORT_H

#include "PlatformTypes.h"

// Handles point into the record itself, so a record never moves: it is made
// on the heap (or statically) and not copied.
struct GrafPortRecord {
    PixMap pixMap{};
    PixMap* pixMapRef = &pixMap;
    GDevice device{};
    GDevice* deviceRef = &device;
    ColorTable colours{0, 0, -1};
    ColorTable* coloursRef = &colours;
    WindowRecord* window = nullptr;  // set for a window's port
    unsigned char* pixels = nullptr; // owned; null when the port has no pixels

    // An empty port: no pixels, bounds (0, 0, 0, 0), 32 bits per pixel.
    GrafPortRecord();
    ~GrafPortRecord();
    GrafPortRecord(const GrafPortRecord&) = delete;
    GrafPortRecord& operator=(const GrafPortRecord&) = delete;

    int Width() const { return pixMap.bounds.right - pixMap.bounds.left; }
    int Height() const { return pixMap.bounds.bottom - pixMap.bounds.top; }
};

// Forgets port as the current port if it is, returning to the screen's.
void ReleaseCurrentPort(CGrafPtr port);

#endif
