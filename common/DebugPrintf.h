// Diagnostic printing to standard error.
#ifndef DEBUGPRINTF_H
#define DEBUGPRINTF_H

// The formatted text as it is: no prefix, no newline added.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "Fatal error - <errorIntro>: " and then the formatted text. Does not end the
// process; callers that must stop do so themselves.
void DebugPrintfFatal(const char* errorIntro, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
