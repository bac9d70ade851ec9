#include "Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "Drawing.h"
#include "GrafPort.h"

namespace {

// One connection shared by every window on the display $DISPLAY names. One
// that is lost, or left behind when $DISPLAY changes, stays while windows
// refer to it; a lost one's Display is never closed, since Xlib must not be
// called on it again.
struct Connection {
    std::string name;
    Display* display = nullptr;
    std::atomic<bool> lost{false};
    int windows = 0;
};

}  // namespace

struct WindowRecord {
    Connection* connection = nullptr;
    ::Window xid = 0;
    GrafPortRecord port;
};

namespace {

// Guards the shared connection and every request made on it, so that the
// error handlers know which call an error belongs to.
std::mutex connectionMutex;
Connection* shared = nullptr;
// Our displays, for the error handlers, which also see the host's.
const int kMaxConnections = 8;
std::atomic<Display*> ourDisplays[kMaxConnections];

bool IsOurs(Display* display)
{
    for (const std::atomic<Display*>& ours : ourDisplays)
        if (ours.load() == display)
            return true;
    return false;
}

bool Register(Display* display)
{
    for (std::atomic<Display*>& ours : ourDisplays) {
        Display* expected = nullptr;
        if (ours.compare_exchange_strong(expected, display))
            return true;
    }
    return false;
}

void Unregister(Display* display)
{
    for (std::atomic<Display*>& ours : ourDisplays) {
        Display* expected = display;
        ours.compare_exchange_strong(expected, nullptr);
    }
}

XErrorHandler hostErrorHandler = nullptr;
XIOErrorHandler hostIOErrorHandler = nullptr;
int trappedErrorCode = 0;  // written only while connectionMutex is held

thread_local char windowErrorText[256] = "";

__attribute__((format(printf, 1, 2))) void SetWindowErrorText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(windowErrorText, sizeof windowErrorText, format, args);
    va_end(args);
}

// Errors on our connection are recorded, those on the host's own
// connections go to the handler the host had.
int RecordXError(Display* display, XErrorEvent* event)
{
    if (IsOurs(display))
        trappedErrorCode = event->error_code;
    else if (hostErrorHandler != nullptr)
        return hostErrorHandler(display, event);
    return 0;
}

// A broken connection of ours: nothing to print, nothing to end. Xlib calls
// the exit handler next, which returns control to the call that found it.
int NoteIOError(Display* display)
{
    if (!IsOurs(display) && hostIOErrorHandler != nullptr)
        return hostIOErrorHandler(display);
    return 0;
}

void MarkConnectionLost(Display*, void* data)
{
    static_cast<Connection*>(data)->lost = true;
}

void FreeConnection(Connection* connection)
{
    if (!connection->lost)
        XCloseDisplay(connection->display);
    Unregister(connection->display);
    delete connection;
}

// Makes the shared connection when there is none for $DISPLAY or it is lost.
OSStatus RequireConnection()
{
    const char* name = getenv("DISPLAY");
    std::string wanted = name ? name : "";
    if (shared != nullptr && !shared->lost && shared->name == wanted)
        return kStatusOK;
    if (shared != nullptr) {
        Connection* old = shared;
        shared = nullptr;
        if (old->windows == 0)
            FreeConnection(old);
    }
    static bool threadsReady = false;
    if (!threadsReady) {
        XInitThreads();
        threadsReady = true;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        SetWindowErrorText("cannot open X display %s", name && *name ? name : "(DISPLAY is not set)");
        return kWindowNoDisplay;
    }
    Connection* connection = new (std::nothrow) Connection;
    if (connection == nullptr || !Register(display)) {
        XCloseDisplay(display);
        delete connection;
        SetWindowErrorText("too many X displays in use at once");
        return kStatusOutOfMemory;
    }
    connection->display = display;
    connection->name = wanted;
    static bool handlersInstalled = false;
    if (!handlersInstalled) {
        hostErrorHandler = XSetErrorHandler(RecordXError);
        hostIOErrorHandler = XSetIOErrorHandler(NoteIOError);
        handlersInstalled = true;
    }
    XSetIOErrorExitHandler(display, MarkConnectionLost, connection);
    shared = connection;
    return kStatusOK;
}

// Waits for the server to handle every request so far; the error of the
// first that failed, 0 if none did, -1 if the connection was lost.
int SyncAndTakeError(Connection* connection)
{
    if (connection->lost)
        return -1;
    XSync(connection->display, False);
    if (connection->lost)
        return -1;
    int code = trappedErrorCode;
    trappedErrorCode = 0;
    return code;
}

OSStatus ServerFailure(Connection* connection, int code, const char* request)
{
    if (code < 0) {
        SetWindowErrorText("the X server went away during %s", request);
        return kWindowConnectionLost;
    }
    char text[128] = "";
    XGetErrorText(connection->display, code, text, sizeof text);
    SetWindowErrorText("the X server refused %s: %s", request, text);
    return kWindowServerError;
}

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
    // the window by killing the connection.
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, xid, &deleteWindow, 1);
}

// Drops a window's hold on its connection; one that is no longer shared is
// freed with its last window.
void ReleaseConnection(Connection* connection)
{
    connection->windows--;
    if (connection->windows == 0 && connection != shared)
        FreeConnection(connection);
}

}  // namespace

OSStatus CreateNewWindow(WindowClass windowClass, WindowAttributes attributes, const Rect* contentBounds,
                         WindowRef* window)
{
    (void)attributes;  // the close box is always offered, see SetWindowManagerHints
    *window = nullptr;
    if (windowClass != kDocumentWindowClass || contentBounds == nullptr ||
        contentBounds->right <= contentBounds->left || contentBounds->bottom <= contentBounds->top) {
        SetWindowErrorText("no window of that class or size");
        return kStatusBadParameter;
    }

    std::lock_guard<std::mutex> lock(connectionMutex);
    OSStatus status = RequireConnection();
    if (status != kStatusOK)
        return status;
    Connection* connection = shared;
    WindowRecord* record = new (std::nothrow) WindowRecord;
    if (record == nullptr) {
        SetWindowErrorText("out of memory");
        return kStatusOutOfMemory;
    }
    record->connection = connection;
    connection->windows++;
    record->port.window = record;
    // The port's coordinates are local to the content area.
    record->port.pixMap.bounds = Rect{0, 0, int16_t(contentBounds->bottom - contentBounds->top),
                                      int16_t(contentBounds->right - contentBounds->left)};
    record->port.device.gdRect = *contentBounds;

    Display* display = connection->display;
    int code = SyncAndTakeError(connection);  // errors of earlier requests are not this one's
    if (code >= 0) {
        int screen = DefaultScreen(display);
        record->xid = XCreateSimpleWindow(display, RootWindow(display, screen), contentBounds->left,
                                          contentBounds->top, unsigned(record->port.Width()),
                                          unsigned(record->port.Height()), 0, BlackPixel(display, screen),
                                          BlackPixel(display, screen));
        SetWindowManagerHints(display, record->xid, *contentBounds);
        code = SyncAndTakeError(connection);
    }
    if (code != 0) {
        status = ServerFailure(connection, code, "a new window");
        if (code > 0) {
            XDestroyWindow(display, record->xid);
            SyncAndTakeError(connection);
        }
        ReleaseConnection(connection);
        delete record;
        return status;
    }
    *window = record;
    return kStatusOK;
}

void ShowWindow(WindowRef window)
{
    if (window == nullptr)
        return;
    std::lock_guard<std::mutex> lock(connectionMutex);
    Connection* connection = window->connection;
    if (connection->lost)
        return;
    XMapWindow(connection->display, window->xid);
    SyncAndTakeError(connection);
}

void DisposeWindow(WindowRef window)
{
    if (window == nullptr)
        return;
    ReleaseCurrentPort(&window->port);
    std::lock_guard<std::mutex> lock(connectionMutex);
    Connection* connection = window->connection;
    if (!connection->lost) {
        XDestroyWindow(connection->display, window->xid);
        SyncAndTakeError(connection);
    }
    ReleaseConnection(connection);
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

OSStatus CheckWindowConnection(WindowRef window)
{
    if (window == nullptr)
        return kStatusBadParameter;
    std::lock_guard<std::mutex> lock(connectionMutex);
    Connection* connection = window->connection;
    // Reading what the server has sent finds a closed connection at once.
    if (!connection->lost)
        XEventsQueued(connection->display, QueuedAfterReading);
    if (!connection->lost)
        return kStatusOK;
    SetWindowErrorText("the X server of the window has gone away");
    return kWindowConnectionLost;
}

const char* GetWindowErrorText(void)
{
    return windowErrorText;
}
