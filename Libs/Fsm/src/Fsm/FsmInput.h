#pragma once

#include <cstddef>
#include <list>
#include <memory>

#include <ace/Guard_T.h>
#include <ace/Mutex.h>
#include <ace/Semaphore.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include "LogTrace/LogTrace.h"

// Input lists of a machine and the dispatcher loop that empties them.
//  - external list: signals from any thread, counted by the semaphore;
//  - internal list: follow-ups of jobs and expired timers, always emptied
//    before the next external signal is taken;
//  - saved list: signals a state keeps for later; after every state change
//    they go back, in their order, to the front of the internal list.
// T provides Dispatch(std::unique_ptr<S>&) -> bool (state changed) and
// GetSignalName(int, char*, size_t). Every queued signal is owned by its list;
// whatever is still queued when the object goes is freed with its payload.
template <class T, class S>
class CFsmInput
{
public:
    using SignalPtr = std::unique_ptr<S>;

    CFsmInput(T* pOwner, LogTrace* pTrace)
        : m_semaphore(0, USYNC_THREAD, nullptr, nullptr, 0x7fffffff)
        , m_pOwner(pOwner)
        , m_pTrace(pTrace)
    {
    }

    ~CFsmInput()
    {
        {
            ACE_Guard<ACE_Mutex> guard(m_externalMutex);
            m_external.clear();
        }
        {
            ACE_Guard<ACE_Mutex> guard(m_internalMutex);
            m_internal.clear();
        }
        {
            ACE_Guard<ACE_Mutex> guard(m_savedMutex);
            m_saved.clear();
        }
    }

    CFsmInput(const CFsmInput&) = delete;
    CFsmInput& operator=(const CFsmInput&) = delete;

    // Appends (bToTail) or inserts at the head; one semaphore release each.
    int PutExternal(SignalPtr pSignal, bool bToTail)
    {
        if (!pSignal)
            return -1;
        const int iSignal = pSignal->GetSignal();
        std::size_t size = 0;
        {
            ACE_Guard<ACE_Mutex> guard(m_externalMutex);
            if (bToTail)
                m_external.push_back(std::move(pSignal));
            else
                m_external.push_front(std::move(pSignal));
            size = m_external.size();
        }
        m_semaphore.release();

        if (bToTail && m_pTrace != nullptr && size > 10)
        {
            char szName[64];
            m_pTrace->Append("\n*ExternalQ Input: %s. Queue size: %u\n",
                             m_pOwner->GetSignalName(iSignal, szName, sizeof szName), unsigned(size));
        }
        return 0;
    }

    void PutInternal(SignalPtr pSignal)
    {
        ACE_Guard<ACE_Mutex> guard(m_internalMutex);
        m_internal.push_back(std::move(pSignal));
    }

    void PutSaved(SignalPtr pSignal)
    {
        ACE_Guard<ACE_Mutex> guard(m_savedMutex);
        m_saved.push_back(std::move(pSignal));
    }

    // Saved signals to the front of the internal list, in the order saved.
    void MoveSaved()
    {
        ACE_Guard<ACE_Mutex> savedGuard(m_savedMutex);
        if (m_saved.empty())
            return;
        ACE_Guard<ACE_Mutex> internalGuard(m_internalMutex);
        m_internal.splice(m_internal.begin(), m_saved);
    }

    // Frees every internal signal with that id (id 0 is never removed).
    void RemoveInternal(int iSignal)
    {
        if (iSignal == 0)
            return;
        ACE_Guard<ACE_Mutex> guard(m_internalMutex);
        m_internal.remove_if([iSignal](const SignalPtr& p) { return p && p->GetSignal() == iSignal; });
    }

    // The dispatcher loop, until the thread manager cancels this thread.
    void Run(ACE_Thread_Manager* pThreadManager)
    {
        auto cancelled = [pThreadManager] { return pThreadManager->testcancel(ACE_Thread::self()) != 0; };
        while (!cancelled())
        {
            for (;;)
            {
                SignalPtr pSignal;
                {
                    ACE_Guard<ACE_Mutex> guard(m_internalMutex);
                    if (m_internal.empty())
                        break;
                    pSignal = std::move(m_internal.front());
                    m_internal.pop_front();
                }
                if (pSignal)
                    DispatchOne(pSignal);
                if (cancelled())
                    return;
            }

            m_semaphore.acquire();
            if (cancelled())
                return;
            SignalPtr pSignal;
            {
                ACE_Guard<ACE_Mutex> guard(m_externalMutex);
                if (!m_external.empty())
                {
                    pSignal = std::move(m_external.front());
                    m_external.pop_front();
                }
            }
            // A wake-up only ends the wait.
            if (pSignal && pSignal->GetSignal() != -1)
                DispatchOne(pSignal);
        }
    }

private:
    void DispatchOne(SignalPtr& pSignal)
    {
        const bool bStateChanged = m_pOwner->Dispatch(pSignal);
        pSignal.reset();
        if (bStateChanged)
            MoveSaved();
    }

    ACE_Semaphore m_semaphore;
    ACE_Mutex m_externalMutex;
    ACE_Mutex m_internalMutex;
    ACE_Mutex m_savedMutex;
    T* m_pOwner;
    LogTrace* m_pTrace;
    std::list<SignalPtr> m_external;
    std::list<SignalPtr> m_internal;
    std::list<SignalPtr> m_saved;
};
