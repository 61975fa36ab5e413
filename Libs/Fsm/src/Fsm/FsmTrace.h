#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class LogTrace;

#if defined(__GNUC__)
#define FSM_PRINTF(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
#else
#define FSM_PRINTF(fmtIndex, argIndex)
#endif

// Bits of a machine's trace mask.
enum EFsmTraceBits : std::uint8_t
{
    FSM_TRACE_STATE = 0x01,   // state transitions
    FSM_TRACE_SIGNAL = 0x02,  // signal names
    FSM_TRACE_JOB = 0x04,     // jobs
    FSM_TRACE_DATA = 0x08,    // data
    FSM_TRACE_TIMER = 0x10,   // timers
    FSM_TRACE_HEAD = 0x80     // line head, set whenever any other bit is
};

namespace fsm_trace {

// Longest trace line of one dispatch (head, signal and state columns).
constexpr std::size_t kDispatchLineSize = 128;
// Data lines hold at most 1999 characters, job and timer lines at most 511.
constexpr std::size_t kDataLineSize = 2000;
constexpr std::size_t kJobLineSize = 512;

// Builds the line written before a job runs; empty when the mask selects
// none of its columns.
void BuildDispatchLine(char* szLine, std::size_t size, std::uint8_t uMask, const char* szName,
                       const char* szSignal, bool bRowFound, const char* szFromState, const char* szToState);

// "*F: " + name + 22 blanks + szTag + formatted text, cut to size - 1
// characters, handed to the sink as the argument of "%s".
void WriteColumnLine(LogTrace* pTrace, std::size_t size, const char* szName, const char* szTag,
                     const char* szFormat, va_list args);

} // namespace fsm_trace
