#pragma once

#include <cstddef>
#include <list>
#include <memory>

#include <ace/Guard_T.h>
#include <ace/Manual_Event.h>
#include <ace/Mutex.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>

#include "Fsm/FsmSignal.h"
#include "LogTrace/LogTrace.h"

// Timer list of a machine and the loop that ticks it every 100 ms.
// Ticks are counted, not timed: a timer fires on the first tick at which its
// remaining time falls below 0 (500 ms: the 6th tick after it was started).
// T provides OnTimerExpired(std::unique_ptr<S>), called with the timer lock
// held; S is constructible from an expired CFsmTimeSignal.
template <class T, class S>
class CFsmTimer
{
public:
    using TimerPtr = std::unique_ptr<CFsmTimeSignal>;
    static constexpr int kTickMs = 100;

    CFsmTimer(T* pOwner, LogTrace* pTrace)
        : m_pOwner(pOwner)
        , m_pTrace(pTrace)
    {
    }

    ~CFsmTimer()
    {
        ACE_Guard<ACE_Mutex> guard(m_mutex);
        m_timers.clear();
    }

    CFsmTimer(const CFsmTimer&) = delete;
    CFsmTimer& operator=(const CFsmTimer&) = delete;

    void Add(TimerPtr pTimer)
    {
        if (!pTimer)
            return;
        ACE_Guard<ACE_Mutex> guard(m_mutex);
        m_timers.push_back(std::move(pTimer));
    }

    // Frees every timer for that target signal, then runs fnUnderLock while
    // the timer lock is still held.
    template <class F>
    void Remove(int iTargetSignal, F&& fnUnderLock)
    {
        ACE_Guard<ACE_Mutex> guard(m_mutex);
        m_timers.remove_if([iTargetSignal](const TimerPtr& p) { return p->iTargetSignal == iTargetSignal; });
        fnUnderLock();
    }

    // One tick: counts iMs off every timer and raises the expired ones, in
    // list order. Returns the number that fired.
    int Tick(int iMs)
    {
        ACE_Guard<ACE_Mutex> guard(m_mutex);
        int iFired = 0;
        for (auto it = m_timers.begin(); it != m_timers.end();)
        {
            CFsmTimeSignal& timer = **it;
            if (!timer.Tick(iMs))
            {
                ++it;
                continue;
            }
            std::unique_ptr<S> pExpired(new S(timer));
            if (timer.iPeriodMs != 0)
            {
                timer.iRemainingMs = timer.iPeriodMs;
                ++it;
            }
            else
            {
                it = m_timers.erase(it);
            }
            m_pOwner->OnTimerExpired(std::move(pExpired));
            ++iFired;
        }
        return iFired;
    }

    std::size_t Count() const
    {
        ACE_Guard<ACE_Mutex> guard(m_mutex);
        return m_timers.size();
    }

    // The timer loop, until the thread manager cancels this thread. Wake()
    // ends the current wait at once.
    void Run(ACE_Thread_Manager* pThreadManager)
    {
        const ACE_Time_Value tick(0, kTickMs * 1000);
        while (pThreadManager->testcancel(ACE_Thread::self()) == 0)
        {
            Tick(kTickMs);
            ACE_Time_Value wait(tick);
            m_wake.wait(&wait, 0);
        }
    }

    void Wake() { m_wake.signal(); }

private:
    mutable ACE_Mutex m_mutex;
    T* m_pOwner;
    LogTrace* m_pTrace;
    std::list<TimerPtr> m_timers;
    ACE_Manual_Event m_wake;
};
