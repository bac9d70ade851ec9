/*
 * Makes off-screen worlds as heap records and keeps one current port and device for the process,
 * with the static screen port standing in when none is set. Both ways of making a world share a
 * step that checks the arguments and fills the record; then pixels are allocated or the caller's
 * are adopted, and the record is deleted if that fails. Disposal drops the world as current port
 * before deleting it, so the current port is not left pointing at freed memory.
 */
#include "Drawing.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "GrafPort.h"

GrafPortRecord::GrafPortRecord()
{
    pixMap.pixelSize = 32;
    pixMap.pmTable = &coloursRef;
    device.gdPMap = &pixMapRef;
}

GrafPortRecord::~GrafPortRecord()
{
    // Null in a world over the caller's pixels, which are stored only in baseAddr and so outlive
    // the world.
    free(pixels);
}

namespace {

GrafPortRecord& ScreenPort()
{
    static GrafPortRecord screen;
    return screen;
}

// One current port per process, as readers on several threads share it.
std::mutex currentPortMutex;
CGrafPtr currentPort = nullptr;
GDHandle currentDevice = nullptr;

bool IsEmpty(const Rect& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

}  // namespace

void ReleaseCurrentPort(CGrafPtr port)
{
    std::lock_guard<std::mutex> lock(currentPortMutex);
    if (currentPort == port) {
        currentPort = nullptr;
        currentDevice = nullptr;
    }
}

void OffsetRect(Rect* r, short dh, short dv)
{
    // Each sum is made in int and cut to 16 bits: an edge at 32767 moved by 1 becomes -32768.
    r->left = int16_t(r->left + dh);
    r->right = int16_t(r->right + dh);
    r->top = int16_t(r->top + dv);
    r->bottom = int16_t(r->bottom + dv);
}

void GetGWorld(CGrafPtr* port, GDHandle* device)
{
    // GetMainDevice() takes no lock, so it can be called while this one is held.
    std::lock_guard<std::mutex> lock(currentPortMutex);
    *port = currentPort ? currentPort : &ScreenPort();
    *device = currentDevice ? currentDevice : GetMainDevice();
}

void SetGWorld(CGrafPtr port, GDHandle device)
{
    std::lock_guard<std::mutex> lock(currentPortMutex);
    currentPort = port;
    // A port given without a device brings its own; null for both returns to the screen.
    currentDevice = device ? device : (port ? &port->deviceRef : nullptr);
}

GDHandle GetMainDevice(void)
{
    return &ScreenPort().deviceRef;
}

namespace {

OSErr NewWorldRecord(GWorldPtr* world, short pixelDepth, const Rect* bounds, CTabHandle colours)
{
    *world = nullptr;
    if ((pixelDepth != 32 && pixelDepth != 0) || bounds == nullptr || IsEmpty(*bounds))
        return kStatusBadParameter;
    GrafPortRecord* port = new (std::nothrow) GrafPortRecord;
    if (port == nullptr)
        return kStatusOutOfMemory;
    port->pixMap.bounds = *bounds;
    // Rows are packed: 320 pixels take 1280 bytes.
    port->pixMap.rowBytes = int32_t(port->Width()) * 4;
    port->device.gdRect = *bounds;
    if (colours != nullptr && *colours != nullptr)
        port->colours = **colours;
    *world = port;
    return kStatusOK;
}

}  // namespace

OSErr NewGWorld(GWorldPtr* world, short pixelDepth, const Rect* bounds, CTabHandle colours, GDHandle device,
                GWorldFlags flags)
{
    (void)device;
    (void)flags;
    OSErr status = NewWorldRecord(world, pixelDepth, bounds, colours);
    if (status != kStatusOK)
        return status;
    GrafPortRecord* port = *world;
    // Multiplied as size_t, since 40000 by 40000 pixels need 6400000000 bytes, more than an int
    // holds.
    size_t byteCount = size_t(port->pixMap.rowBytes) * size_t(port->Height());
    port->pixels = static_cast<unsigned char*>(calloc(byteCount, 1));
    if (port->pixels == nullptr) {
        delete port;
        *world = nullptr;
        return kStatusOutOfMemory;
    }
    port->pixMap.baseAddr = port->pixels;
    return kStatusOK;
}

OSErr NewGWorldFromPtr(GWorldPtr* world, short pixelDepth, const Rect* bounds, CTabHandle colours,
                       GDHandle device, GWorldFlags flags, void* pixels, int32_t rowBytes)
{
    (void)device;
    (void)flags;
    OSErr status = NewWorldRecord(world, pixelDepth, bounds, colours);
    if (status != kStatusOK)
        return status;
    // NewWorldRecord left the packed row length in rowBytes, so a world 320 wide needs at least
    // 1280 here; negative distances fail too.
    if (pixels == nullptr || rowBytes < (*world)->pixMap.rowBytes) {
        delete *world;
        *world = nullptr;
        return kStatusBadParameter;
    }
    (*world)->pixMap.baseAddr = pixels;
    (*world)->pixMap.rowBytes = rowBytes;
    return kStatusOK;
}

void DisposeGWorld(GWorldPtr world)
{
    if (world == nullptr)
        return;
    ReleaseCurrentPort(world);
    delete world;
}

GDHandle GetGWorldDevice(GWorldPtr world)
{
    return world ? &world->deviceRef : nullptr;
}

PixMapHandle GetGWorldPixMap(GWorldPtr world)
{
    return world ? &world->pixMapRef : nullptr;
}
