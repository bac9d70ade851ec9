/*
 * Reports failed assertions through a replaceable handler object and then ends the process. The
 * location is printed first and the virtual PullDownCode called last, whereas a soft check only
 * prints and hands its condition back.
 */
#include "zAssert.h"

#include <cstdio>
#include <cstdlib>

#ifndef ZCOMMON_MOVIE_VARIANT
#include "DebugPrintf.h"
#endif

void BaseAssertionHandler::PullDownCode()
{
    // abort() need not flush stdio buffers, so a report still held in stdout could be lost.
    fflush(stdout);
    fflush(stderr);
    // Abnormal end: no exit handlers, no unwinding, no return to the interpreter.
    abort();
}

BaseAssertionHandler::~BaseAssertionHandler() {}

#ifdef ZCOMMON_MOVIE_VARIANT

void BaseAssertionHandler::AssertionFailed(long line, const char* file)
{
    printf("Assertion failed on line %ld, file %s\n", line, file);
    PullDownCode();
}

#else

void BaseAssertionHandler::AssertionFailed(int line, const char* function, const char* file)
{
    DebugPrintfFatal("An assertion was failed and the program has crashed",
                     "Assertion failed on line %d, function %s, file %s\n", line, function, file);
    // If an override of this returns, the code after the failed ZAssert runs on.
    PullDownCode();
}

bool BaseAssertionHandler::CheckCondition(bool condition, int line, const char* function, const char* file)
{
    if (!condition)
        DebugPrintf("Check failed on line %d, function %s, file %s\n", line, function, file);
    return condition;
}

#endif

static BaseAssertionHandler defaultHandler;

// Constant-initialised: valid before any constructor of the module runs.
BaseAssertionHandler* assertionHandler = &defaultHandler;
