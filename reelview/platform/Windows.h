// Top-level windows on X11. Every window has its own connection to the X
// server, opened from $DISPLAY when the window is made.
#ifndef REELVIEW_WINDOWS_H
#define REELVIEW_WINDOWS_H

#include "PlatformExport.h"
#include "PlatformTypes.h"

extern "C" {

// Makes a hidden top-level window whose content area is contentBounds, in
// screen coordinates (pixels from the top-left corner of the root window).
// Only kDocumentWindowClass is made; attributes may include the close box,
// which asks the window manager to send a close request instead of ending
// the connection. Fails with kWindowNoDisplay when no display can be
// opened, kStatusBadParameter for another class or an empty rectangle and
// kWindowServerError when the server refuses; *window is then null.
PLATFORM_API OSStatus CreateNewWindow(WindowClass windowClass, WindowAttributes attributes,
                                      const Rect* contentBounds, WindowRef* window);
PLATFORM_API void ShowWindow(WindowRef window);
PLATFORM_API void DisposeWindow(WindowRef window);

PLATFORM_API CGrafPtr GetWindowPort(WindowRef window);
// Makes the window's port the current port.
PLATFORM_API void SetPortWindowPort(WindowRef window);

// The X window id, for tools that talk to the X server.
PLATFORM_API unsigned long GetWindowXID(WindowRef window);

}

#endif
