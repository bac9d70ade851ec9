// Off-screen worlds of 32 bits per pixel, ports and the current port.
#ifndef REELVIEW_DRAWING_H
#define REELVIEW_DRAWING_H

#include "PlatformExport.h"
#include "PlatformTypes.h"

extern "C" {

// Moves r by dh horizontally and dv vertically, in 16-bit arithmetic.
PLATFORM_API void OffsetRect(Rect* r, short dh, short dv);

// The current port and device. At start the current port is the screen's,
// whose device is the main device.
PLATFORM_API void GetGWorld(CGrafPtr* port, GDHandle* device);
PLATFORM_API void SetGWorld(CGrafPtr port, GDHandle device);
PLATFORM_API GDHandle GetMainDevice(void);

// Makes an off-screen world of bounds' size. pixelDepth must be 32 (or 0,
// the main device's depth, which is 32); colours, when given, is copied as
// the world's table; device and flags are accepted and not used. The pixels
// start as 0. Fails with kStatusBadParameter for another depth or empty
// bounds and kStatusOutOfMemory when the pixels cannot be allocated; *world
// is then null.
PLATFORM_API OSErr NewGWorld(GWorldPtr* world, short pixelDepth, const Rect* bounds, CTabHandle colours,
                             GDHandle device, GWorldFlags flags);
// The same over pixels the caller owns, rowBytes apart (at least 4 × width);
// the world does not free them, and they are not cleared.
PLATFORM_API OSErr NewGWorldFromPtr(GWorldPtr* world, short pixelDepth, const Rect* bounds, CTabHandle colours,
                                    GDHandle device, GWorldFlags flags, void* pixels, int32_t rowBytes);
PLATFORM_API void DisposeGWorld(GWorldPtr world);

// The world's own device, whose pixel map is the world's.
PLATFORM_API GDHandle GetGWorldDevice(GWorldPtr world);
PLATFORM_API PixMapHandle GetGWorldPixMap(GWorldPtr world);

}

#endif
