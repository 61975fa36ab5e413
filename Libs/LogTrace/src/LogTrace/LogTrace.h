#pragma once

#include <cstddef>
#include <memory>

#include <log4cplus/logger.h>

class ACE_Token;

#if defined(__GNUC__)
#define LOGTRACE_PRINTF(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
#else
#define LOGTRACE_PRINTF(fmtIndex, argIndex)
#endif

// Trace sink of the application. Every appended line goes to the log4cplus
// logger "LogTrace" (at DEBUG, when that level is enabled) and, with the echo
// on, to standard error (std::cerr, so a redirected stream buffer sees it).
// Callable from any thread; one line is written as a whole before the next.
class LogTrace
{
public:
    // Size of the formatting buffer of one Append call; longer texts are cut
    // to kBufferSize - 1 characters.
    static constexpr std::size_t kBufferSize = 30000;

    LogTrace();
    virtual ~LogTrace();

    LogTrace(const LogTrace&) = delete;
    LogTrace& operator=(const LogTrace&) = delete;

    // Reserved operations, kept empty; start-up calls the first one once.
    virtual void Reserved1();
    virtual void Reserved2();
    virtual void Reserved3();

    virtual void SetEcho(bool bOn);

    // printf-style. A finished line that may hold '%' must be passed as the
    // argument of "%s", never as the format.
    virtual void Append(const char* szFormat, ...) LOGTRACE_PRINTF(2, 3);

private:
    bool m_bEcho;
    std::unique_ptr<ACE_Token> m_pLock;
    log4cplus::Logger m_logger;
};
