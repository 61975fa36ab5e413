/*
 * Formats each Append line under one lock, passes it to the logger only when DEBUG is enabled, and
 * echoes it to std::cerr when SetEcho turned the echo on.
 */
#include "LogTrace/LogTrace.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>

#include <ace/Guard_T.h>
#include <ace/Token.h>
#include <log4cplus/loggingmacros.h>

LogTrace::LogTrace()
    : m_bEcho(false)
    , m_pLock(new ACE_Token())
    , m_logger(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("LogTrace")))
{
}

LogTrace::~LogTrace() = default;

void LogTrace::Reserved1() {}
void LogTrace::Reserved2() {}
void LogTrace::Reserved3() {}

void LogTrace::SetEcho(bool bOn)
{
    ACE_Guard<ACE_Token> guard(*m_pLock);
    m_bEcho = bOn;
}

void LogTrace::Append(const char* szFormat, ...)
{
    // A null format writes nothing and takes no lock.
    if (szFormat == nullptr)
        return;

    ACE_Guard<ACE_Token> guard(*m_pLock);

    // The lock is recursive, so the buffer lives on the stack of each call.
    char szText[kBufferSize];
    va_list args;
    va_start(args, szFormat);
    const int iLen = std::vsnprintf(szText, sizeof szText, szFormat, args);
    va_end(args);
    // A format error from vsnprintf leaves an empty line rather than undefined buffer contents.
    if (iLen < 0)
        szText[0] = '\0';

    if (m_logger.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL))
        LOG4CPLUS_DEBUG_STR(m_logger, szText);

    // m_bEcho is read under the same lock SetEcho takes, so a change never lands in the middle of
    // a line.
    if (m_bEcho)
        std::cerr << szText << std::endl;
}
