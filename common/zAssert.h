// Process-wide assertion handler. Assertions are always active, also in
// optimised builds: ZAssert does not look at NDEBUG.
#ifndef ZASSERT_H
#define ZASSERT_H

class BaseAssertionHandler {
protected:
    // Brings the process down. Virtual so that a derived handler can choose
    // another way out while keeping the report.
    virtual void PullDownCode();

public:
    virtual ~BaseAssertionHandler();
#ifdef ZCOMMON_MOVIE_VARIANT
    virtual void AssertionFailed(long line, const char* file);
#else
    virtual void AssertionFailed(int line, const char* function, const char* file);
    // Reports a failed soft check on standard error and carries on.
    virtual bool CheckCondition(bool condition, int line, const char* function, const char* file);
#endif
};

extern BaseAssertionHandler* assertionHandler;

#ifdef ZCOMMON_MOVIE_VARIANT
#define ZAssert(condition) \
    ((condition) ? (void)0 : assertionHandler->AssertionFailed(__LINE__, __FILE__))
#else
#define ZAssert(condition) \
    ((condition) ? (void)0 : assertionHandler->AssertionFailed(__LINE__, __PRETTY_FUNCTION__, __FILE__))
#define ZCheck(condition) \
    assertionHandler->CheckCondition((condition), __LINE__, __PRETTY_FUNCTION__, __FILE__)
#endif

#endif
