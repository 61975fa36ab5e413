#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Fsm/FsmSignal.h"
#include "Fsm/FsmTrace.h"
#include "Fsm/SignalNameTable.h"
#include "LogTrace/LogTrace.h"

// Root of every state machine.
class CFsmBase
{
public:
    CFsmBase() = default;
    virtual ~CFsmBase();

    CFsmBase(const CFsmBase&) = delete;
    CFsmBase& operator=(const CFsmBase&) = delete;
};

// One row of a state's table. Row 0: {number of rows that follow, the state
// itself, the state's default job}; rows 1..n: {signal id, next state, job}.
// A job is a member operation of the owner that receives the signal being
// dispatched; it may keep the signal by moving it out of the reference (or
// drop it early with reset()), otherwise the engine deletes it after the job.
template <class T, class S>
struct tagTransition
{
    int iSignal;
    int iNextState;
    void (T::*pJob)(std::unique_ptr<S>& pSignal);
};

// One entry per state, at index state - 1.
template <class T, class S>
struct tagStateEntry
{
    const tagTransition<T, S>* pTransitions;
    const char* szStateName;
};

// Table-driven engine: current state, tables, name and trace. T is the owning
// class (its member operations are the jobs, and it derives from this class),
// S the signal class.
template <class T, class S>
class CFsm : public CFsmBase
{
public:
    using SignalPtr = std::unique_ptr<S>;
    using Transition = tagTransition<T, S>;
    using StateEntry = tagStateEntry<T, S>;

    // A non-zero trace mask always gets the line-head bit.
    CFsm(const char* szName, int iInitialState, const StateEntry* pStateIndex,
         const tagSignalEntry* pSignalNames, LogTrace* pTrace, std::uint8_t uTraceMask)
        : m_iState(iInitialState)
        , m_pStateIndex(pStateIndex)
        , m_strName(szName != nullptr ? szName : "")
        , m_ppCurrentSignal(nullptr)
        , m_pSignalNames(pSignalNames)
        , m_pTrace(pTrace)
        , m_uTraceMask(uTraceMask != 0 ? std::uint8_t(uTraceMask | FSM_TRACE_HEAD) : 0)
    {
    }

    ~CFsm() override = default;

    // Hands a signal to the machine; takes ownership. Any thread.
    virtual int Input(SignalPtr pSignal, bool bToTail) = 0;

    // Looks the signal up in the current state's table, traces, runs the job
    // and then moves to the row's next state. Returns true when the state
    // changed. Called on the dispatcher thread only.
    bool Dispatch(SignalPtr& pSignal);

    int GetState() const { return m_iState.load(); }
    const char* GetName() const { return m_strName.c_str(); }
    std::uint8_t GetTraceMask() const { return m_uTraceMask; }
    LogTrace* GetTrace() const { return m_pTrace; }

    // Name of the signal from the catalogue, or the id in decimal.
    const char* GetSignalName(int iSignal, char* szOut, std::size_t size) const;
    const char* GetStateName(int iState) const;

    void TraceData(const char* szFormat, ...) const FSM_PRINTF(2, 3);
    void TraceJob(const char* szFormat, ...) const FSM_PRINTF(2, 3);
    void TraceTimer(const CFsmTimeSignal& timer, bool bStart, const char* szFormat, ...) const FSM_PRINTF(4, 5);

protected:
    using Job = void (T::*)(SignalPtr& pSignal);

    // The signal being dispatched (valid while its job runs).
    SignalPtr* CurrentSignal() const { return m_ppCurrentSignal; }

    // Runs the job that the table names for the signal. An owner's test can
    // override it to see which job a row names without running the job.
    virtual void RunJob(Job pJob, SignalPtr& pSignal) { (static_cast<T*>(this)->*pJob)(pSignal); }

private:
    std::atomic<int> m_iState;
    const StateEntry* m_pStateIndex;
    std::string m_strName;
    SignalPtr* m_ppCurrentSignal;
    const tagSignalEntry* m_pSignalNames;
    LogTrace* m_pTrace;
    std::uint8_t m_uTraceMask;
};

template <class T, class S>
bool CFsm<T, S>::Dispatch(SignalPtr& pSignal)
{
    if (!pSignal || m_pStateIndex == nullptr)
        return false;
    m_ppCurrentSignal = &pSignal;

    const int iState = m_iState.load();
    const Transition* pRows = m_pStateIndex[iState - 1].pTransitions;
    const int iRows = pRows[0].iSignal;
    const int iSignal = pSignal->GetSignal();

    const Transition* pFound = nullptr;
    for (int i = 1; i <= iRows; ++i)
    {
        if (pRows[i].iSignal == iSignal)
        {
            pFound = &pRows[i];
            break;
        }
    }
    const int iNextState = pFound != nullptr ? pFound->iNextState : pRows[0].iNextState;

    if (m_pTrace != nullptr)
    {
        char szSignal[64];
        char szLine[fsm_trace::kDispatchLineSize];
        fsm_trace::BuildDispatchLine(szLine, sizeof szLine, m_uTraceMask, GetName(),
                                     GetSignalName(iSignal, szSignal, sizeof szSignal), pFound != nullptr,
                                     GetStateName(iState), GetStateName(iNextState));
        if (szLine[0] != '\0')
            m_pTrace->Append("%s", szLine);
    }

    const Job pJob = pFound != nullptr ? pFound->pJob : pRows[0].pJob;
    if (pJob != nullptr)
        RunJob(pJob, pSignal);

    m_ppCurrentSignal = nullptr;
    m_iState.store(iNextState);
    return iNextState != iState;
}

template <class T, class S>
const char* CFsm<T, S>::GetSignalName(int iSignal, char* szOut, std::size_t size) const
{
    if (szOut == nullptr || size == 0)
        return "";
    const char* szName = FindSignalName(m_pSignalNames, iSignal);
    if (szName != nullptr)
        std::snprintf(szOut, size, "%s", szName);
    else
        std::snprintf(szOut, size, "%d", iSignal);
    return szOut;
}

template <class T, class S>
const char* CFsm<T, S>::GetStateName(int iState) const
{
    if (m_pStateIndex == nullptr || iState < 1)
        return "";
    const char* szName = m_pStateIndex[iState - 1].szStateName;
    return szName != nullptr ? szName : "";
}

template <class T, class S>
void CFsm<T, S>::TraceData(const char* szFormat, ...) const
{
    if (m_pTrace == nullptr || !(m_uTraceMask & FSM_TRACE_DATA))
        return;
    va_list args;
    va_start(args, szFormat);
    fsm_trace::WriteColumnLine(m_pTrace, fsm_trace::kDataLineSize, GetName(), "Data: ", szFormat, args);
    va_end(args);
}

template <class T, class S>
void CFsm<T, S>::TraceJob(const char* szFormat, ...) const
{
    if (m_pTrace == nullptr || !(m_uTraceMask & FSM_TRACE_JOB))
        return;
    va_list args;
    va_start(args, szFormat);
    fsm_trace::WriteColumnLine(m_pTrace, fsm_trace::kJobLineSize, GetName(), "Job: ", szFormat, args);
    va_end(args);
}

template <class T, class S>
void CFsm<T, S>::TraceTimer(const CFsmTimeSignal& timer, bool bStart, const char* szFormat, ...) const
{
    if (m_pTrace == nullptr || !(m_uTraceMask & FSM_TRACE_TIMER))
        return;
    char szSignal[64];
    char szTag[96];
    std::snprintf(szTag, sizeof szTag, bStart ? "T+:  %-17.17s  Delay: %u" : "T-:  %-17.17s  Delay: %u",
                  GetSignalName(timer.iTargetSignal, szSignal, sizeof szSignal), unsigned(timer.iRemainingMs));
    va_list args;
    va_start(args, szFormat);
    fsm_trace::WriteColumnLine(m_pTrace, fsm_trace::kJobLineSize, GetName(), szTag, szFormat, args);
    va_end(args);
}
