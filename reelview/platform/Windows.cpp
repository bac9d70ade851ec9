#include "Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <new>

#include "Drawing.h"
#include "GrafPort.h"

struct WindowRecord {
    Display* display = nullptr;
    ::Window xid = 0;
    GrafPortRecord port;
};

namespace {

// Xlib's default error handler ends the process. While one of our requests
// is in flight a recording handler is installed instead, and the host's
// handler is put back afterwards.
int trappedErrorCode = 0;

int RecordXError(Display*, XErrorEvent* event)
{
    trappedErrorCode = event->error_code;
    return 0;
}

class XErrorTrap {
public:
    explicit XErrorTrap(Display* display) : display(display)
    {
        XSync(display, False);
        trappedErrorCode = 0;
        previous = XSetErrorHandler(RecordXError);
    }
    ~XErrorTrap() { XSetErrorHandler(previous); }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits for the server to handle every request so far; true if all went well.
    bool Succeeded()
    {
        XSync(display, False);
        return trappedErrorCode == 0;
    }

private:
    Display* display;
    XErrorHandler previous;
};

void SetWindowManagerHints(Display* display, ::Window xid, const Rect& bounds)
{
    XSizeHints* sizeHints = XAllocSizeHints();
    if (sizeHints != nullptr) {
        // A document window without a resize control: fixed size, placed where asked.
        sizeHints->flags = USPosition | USSize | PMinSize | PMaxSize;
        sizeHints->x = bounds.left;
        sizeHints->y = bounds.top;
        sizeHints->width = sizeHints->min_width = sizeHints->max_width = bounds.right - bounds.left;
        sizeHints->height = sizeHints->min_height = sizeHints->max_height = bounds.bottom - bounds.top;
        XSetWMNormalHints(display, xid, sizeHints);
        XFree(sizeHints);
    }
    XStoreName(display, xid, "reelview");

    Atom windowType = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom normalType = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    XChangeProperty(display, xid, windowType, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&normalType), 1);

    // Always take part in WM_DELETE_WINDOW: without it a window manager closes
    // the window by killing the connection, and Xlib then ends the process.
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, xid, &deleteWindow, 1);
}

}  // namespace

OSStatus CreateNewWindow(WindowClass windowClass, WindowAttributes attributes, const Rect* contentBounds,
                         WindowRef* window)
{
    (void)attributes;  // the close box is always offered, see SetWindowManagerHints
    *window = nullptr;
    if (windowClass != kDocumentWindowClass || contentBounds == nullptr ||
        contentBounds->right <= contentBounds->left || contentBounds->bottom <= contentBounds->top)
        return kStatusBadParameter;

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return kWindowNoDisplay;

    WindowRecord* record = new (std::nothrow) WindowRecord;
    if (record == nullptr) {
        XCloseDisplay(display);
        return kStatusOutOfMemory;
    }
    record->display = display;
    record->port.window = record;
    // The port's coordinates are local to the content area.
    record->port.pixMap.bounds = Rect{0, 0, int16_t(contentBounds->bottom - contentBounds->top),
                                      int16_t(contentBounds->right - contentBounds->left)};
    record->port.device.gdRect = *contentBounds;

    {
        XErrorTrap trap(display);
        int screen = DefaultScreen(display);
        record->xid = XCreateSimpleWindow(display, RootWindow(display, screen), contentBounds->left,
                                          contentBounds->top, unsigned(record->port.Width()),
                                          unsigned(record->port.Height()), 0, BlackPixel(display, screen),
                                          BlackPixel(display, screen));
        SetWindowManagerHints(display, record->xid, *contentBounds);
        if (!trap.Succeeded()) {
            XDestroyWindow(display, record->xid);
            trap.Succeeded();
            record->xid = 0;
        }
    }
    if (record->xid == 0) {
        DisposeWindow(record);
        return kWindowServerError;
    }
    *window = record;
    return kStatusOK;
}

void ShowWindow(WindowRef window)
{
    if (window == nullptr)
        return;
    XErrorTrap trap(window->display);
    XMapWindow(window->display, window->xid);
    trap.Succeeded();
}

void DisposeWindow(WindowRef window)
{
    if (window == nullptr)
        return;
    ReleaseCurrentPort(&window->port);
    if (window->xid != 0) {
        XErrorTrap trap(window->display);
        XDestroyWindow(window->display, window->xid);
        trap.Succeeded();
    }
    XCloseDisplay(window->display);
    delete window;
}

CGrafPtr GetWindowPort(WindowRef window)
{
    return window ? &window->port : nullptr;
}

void SetPortWindowPort(WindowRef window)
{
    if (window != nullptr)
        SetGWorld(&window->port, GetMainDevice());
}

unsigned long GetWindowXID(WindowRef window)
{
    return window ? window->xid : 0;
}
