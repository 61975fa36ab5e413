/*
 * Formats the machine's trace lines in bounded buffers. The dispatch line is built from the head,
 * signal and state columns that the mask selects. A column line (job, data or timer) is a padded
 * name prefix plus formatted text, and it is written straight to the LogTrace sink. AppendTo is
 * the shared appender. It keeps pos on the terminating nul, so each append continues the text, and
 * once the buffer is full later appends do nothing.
 */
#include "Fsm/FsmTrace.h"

#include <cstdio>
#include <vector>

#include "LogTrace/LogTrace.h"

namespace fsm_trace {

namespace {

// Appends to a fixed buffer and keeps the position within it.
void AppendTo(char* szLine, std::size_t size, std::size_t& pos, const char* szFormat, ...) FSM_PRINTF(4, 5);

void AppendTo(char* szLine, std::size_t size, std::size_t& pos, const char* szFormat, ...)
{
    // Only the nul still fits, so nothing more can be written; for example, size 128 and pos 127
    // returns here.
    if (pos + 1 >= size)
        return;
    va_list args;
    va_start(args, szFormat);
    const int n = std::vsnprintf(szLine + pos, size - pos, szFormat, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it wrote, so on a cut pos is clamped to the
    // final nul: size 128, pos 120, n 20 gives pos 127.
    if (n > 0)
        pos = (pos + std::size_t(n) < size) ? pos + std::size_t(n) : size - 1;
}

} // namespace

void BuildDispatchLine(char* szLine, std::size_t size, std::uint8_t uMask, const char* szName,
                       const char* szSignal, bool bRowFound, const char* szFromState, const char* szToState)
{
    if (size == 0)
        return;
    szLine[0] = '\0';
    std::size_t pos = 0;
    if (uMask & FSM_TRACE_HEAD)
        AppendTo(szLine, size, pos, "\n\n*F: %-12.12s ", szName);
    if (uMask & FSM_TRACE_SIGNAL)
        AppendTo(szLine, size, pos, "S: %-17.17s ", szSignal);
    if (uMask & FSM_TRACE_STATE)
        AppendTo(szLine, size, pos, bRowFound ? "St:  %-15.15s --> %-15.15s" : "ASt: %-15.15s --> %-15.15s",
                 szFromState, szToState);
}

void WriteColumnLine(LogTrace* pTrace, std::size_t size, const char* szName, const char* szTag,
                     const char* szFormat, va_list args)
{
    if (pTrace == nullptr || size == 0)
        return;
    std::vector<char> line(size);
    std::size_t pos = 0;
    // "%22s" with an empty string yields the 22 blanks between the name and the tag.
    AppendTo(line.data(), size, pos, "*F: %-12.12s%22s%s", szName, "", szTag);
    // The text is added only if room is left; with a null format the line is just the prefix and
    // tag.
    if (pos + 1 < size && szFormat != nullptr)
        std::vsnprintf(line.data() + pos, size - pos, szFormat, args);
    // The finished line goes in only as the argument of "%s", so any '%' in the name or text is
    // printed as it is.
    pTrace->Append("%s", line.data());
}

} // namespace fsm_trace
