/*
 * Formats printf-style messages straight onto stderr through vfprintf; the fatal variant writes
 * its heading first, in a separate call, and then returns.
 */
#include "DebugPrintf.h"

#include <cstdarg>
#include <cstdio>

void DebugPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void DebugPrintfFatal(const char* errorIntro, const char* format, ...)
{
    fprintf(stderr, "Fatal error - %s: ", errorIntro);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}
