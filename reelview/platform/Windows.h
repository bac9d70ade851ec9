// Top-level windows on X11. All windows share one connection to the X
// server, opened from $DISPLAY when the first window is made; readers
// without a window never open one. Calls may come from any thread.
//
// A lost server does not end the process: Xlib's I/O error handling is
// made to return, the connection and its windows are marked lost, and the
// windows then only free their own memory. The next window opens a new
// connection.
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
// opened, kStatusBadParameter for another class or an empty rectangle,
// kWindowServerError when the server refuses and kWindowConnectionLost
// when it goes away; *window is then null and GetWindowErrorText says why.
PLATFORM_API OSStatus CreateNewWindow(WindowClass windowClass, WindowAttributes attributes,
                                      const Rect* contentBounds, WindowRef* window);
PLATFORM_API void ShowWindow(WindowRef window);
PLATFORM_API void DisposeWindow(WindowRef window);

PLATFORM_API CGrafPtr GetWindowPort(WindowRef window);
// Makes the window's port the current port.
PLATFORM_API void SetPortWindowPort(WindowRef window);

// The X window id, for tools that talk to the X server.
PLATFORM_API unsigned long GetWindowXID(WindowRef window);

// kStatusOK while the window's server is there, kWindowConnectionLost once
// it has gone (looked for without waiting on the server).
PLATFORM_API OSStatus CheckWindowConnection(WindowRef window);

// The text of the calling thread's last window failure.
PLATFORM_API const char* GetWindowErrorText(void);

}

#endif
