#pragma once

#include <cstdint>
#include <memory>

#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>

#include "Fsm/Fsm.h"
#include "Fsm/FsmInput.h"
#include "Fsm/FsmTimer.h"

// Application state machine: the engine plus its dispatcher thread
// (InputThread), its timer thread (TimerThread), the input lists and the
// timers.
//
// The owner T derives publicly from CApplFsm<T, S>, supplies the state tables
// and the jobs, and must call Stop() in its own destructor: the threads run
// the owner's jobs, so they have to end before the owner is taken apart.
template <class T, class S>
class CApplFsm : public CFsm<T, S>
{
public:
    using Base = CFsm<T, S>;
    using SignalPtr = std::unique_ptr<S>;
    using StateEntry = typename Base::StateEntry;

    CApplFsm(const char* szName, int iInitialState, const StateEntry* pStateIndex,
             const tagSignalEntry* pSignalNames, LogTrace* pTrace, std::uint8_t uTraceMask)
        : Base(szName, iInitialState, pStateIndex, pSignalNames, pTrace, uTraceMask)
        , m_pThreadTrace(pTrace)
        , m_timerArgs{nullptr, nullptr}
        , m_inputArgs{nullptr, nullptr}
    {
    }

    ~CApplFsm() override
    {
        Stop();
        m_pInput.reset();
        m_pTimer.reset();
        m_pThreadManager.reset();
    }

    // Makes the input and timer objects, runs InitJob on the calling thread,
    // then starts the timer thread and the dispatcher thread and queues a
    // wake-up at the head of the external list. Priority 0 keeps the default
    // scheduling. Returns 0, or -1 when already started or a thread could not
    // be started.
    int Start(std::uint8_t uPriority)
    {
        if (m_pThreadManager)
            return -1;
        m_pThreadManager.reset(new ACE_Thread_Manager());
        m_pTimer.reset(new CFsmTimer<T, S>(Owner(), m_pThreadTrace));
        m_pInput.reset(new CFsmInput<T, S>(Owner(), m_pThreadTrace));

        InitJob();

        m_timerArgs = {m_pThreadManager.get(), m_pTimer.get()};
        m_inputArgs = {m_pThreadManager.get(), m_pInput.get()};
        const long lFlags = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED;
        const long lPriority = uPriority == 0 ? long(ACE_DEFAULT_THREAD_PRIORITY) : long(uPriority);
        if (m_pThreadManager->spawn(&CApplFsm::TimerThread, &m_timerArgs, lFlags, &m_timerThreadId, nullptr,
                                    lPriority) == -1)
            return -1;
        m_bThreadsStarted = true;
        if (m_pThreadManager->spawn(&CApplFsm::InputThread, &m_inputArgs, lFlags, &m_inputThreadId, nullptr,
                                    lPriority) == -1)
        {
            Stop();
            return -1;
        }
        return Input(SignalPtr(new S(-1, nullptr, 0)), false);
    }

    // Cancels both threads, wakes them and waits for them to end: at most
    // *pTimeout (relative) when given, else until they have ended. Returns 0
    // when both have ended, -1 when the time ran out. Called on one of the
    // machine's own threads it only cancels them.
    int Stop(const ACE_Time_Value* pTimeout = nullptr)
    {
        if (!m_bThreadsStarted)
            return 0;
        m_pThreadManager->cancel_all();
        m_pTimer->Wake();
        m_pInput->PutExternal(SignalPtr(new S(-1, nullptr, 0)), false);

        const ACE_thread_t self = ACE_Thread::self();
        if (ACE_OS::thr_equal(self, m_inputThreadId) || ACE_OS::thr_equal(self, m_timerThreadId))
            return 0;

        int iResult = 0;
        if (pTimeout != nullptr)
        {
            const ACE_Time_Value deadline = ACE_OS::gettimeofday() + *pTimeout;
            iResult = m_pThreadManager->wait(&deadline);
        }
        else
        {
            iResult = m_pThreadManager->wait();
        }
        if (iResult == 0 && m_pThreadManager->count_threads() == 0)
            m_bThreadsStarted = false;
        return m_bThreadsStarted ? -1 : 0;
    }

    // Takes ownership of the signal. Any thread.
    int Input(SignalPtr pSignal, bool bToTail) override
    {
        if (!m_pInput)
            return -1;
        return m_pInput->PutExternal(std::move(pSignal), bToTail);
    }

    // Runs on the thread that calls Start, before the machine's threads exist.
    virtual void InitJob() {}

    // A job's follow-up, dispatched before the next external signal.
    // Dispatcher thread (and InitJob) only.
    void InputInternal(int iSignal, FsmPayload pPayload = nullptr, int iLength = 0)
    {
        if (!m_pInput)
            return;
        m_pInput->PutInternal(SignalPtr(new S(iSignal, this, std::move(pPayload), iLength)));
    }

    // One-shot timer raising iSignal (with the payload) after iDelayMs.
    // Several timers for one signal may coexist.
    void StartTimer(int iSignal, int iDelayMs, FsmPayload pPayload = nullptr, int iLength = 0)
    {
        std::unique_ptr<CFsmTimeSignal> pTimer(new CFsmTimeSignal(-2, iSignal, iDelayMs, std::move(pPayload), iLength));
        this->TraceTimer(*pTimer, true, "%s", "");
        pTimer->iPeriodMs = 0;
        if (m_pTimer)
            m_pTimer->Add(std::move(pTimer));
    }

    // Removes every timer for iSignal and every iSignal on the internal list.
    void StopTimer(int iSignal)
    {
        std::unique_ptr<CFsmTimeSignal> pKey(new CFsmTimeSignal(-2, iSignal, 0, nullptr, 0));
        this->TraceTimer(*pKey, false, "%s", "");
        RemoveTimers(std::move(pKey));
    }

    // Frees every timer whose target is the key's, then every signal with
    // that (non-zero) id on the internal list. The external and saved lists
    // are left alone.
    void RemoveTimers(std::unique_ptr<CFsmTimeSignal> pKey)
    {
        if (!pKey || !m_pTimer)
            return;
        const int iTarget = pKey->iTargetSignal;
        m_pTimer->Remove(iTarget, [this, iTarget] { m_pInput->RemoveInternal(iTarget); });
    }

    // Job usable in any table: keeps the signal (with its payload) on the
    // saved list until the next state change.
    void Save(SignalPtr& pSignal)
    {
        this->TraceJob("Save");
        if (pSignal && m_pInput)
            m_pInput->PutSaved(std::move(pSignal));
    }

    // Called by the timer object, with the timer lock held, for each expiry.
    void OnTimerExpired(SignalPtr pSignal)
    {
        m_pInput->PutInternal(std::move(pSignal));
        Input(SignalPtr(new S(-1, nullptr, 0)), false);
    }

private:
    struct tagTimerThreadArgs
    {
        ACE_Thread_Manager* pThreadManager;
        CFsmTimer<T, S>* pTimer;
    };
    struct tagInputThreadArgs
    {
        ACE_Thread_Manager* pThreadManager;
        CFsmInput<T, S>* pInput;
    };

    T* Owner() { return static_cast<T*>(this); }

    static ACE_THR_FUNC_RETURN TimerThread(void* pArg)
    {
        auto* pArgs = static_cast<tagTimerThreadArgs*>(pArg);
        pArgs->pTimer->Run(pArgs->pThreadManager);
        return 0;
    }

    static ACE_THR_FUNC_RETURN InputThread(void* pArg)
    {
        auto* pArgs = static_cast<tagInputThreadArgs*>(pArg);
        pArgs->pInput->Run(pArgs->pThreadManager);
        return 0;
    }

    LogTrace* m_pThreadTrace;
    tagTimerThreadArgs m_timerArgs;
    tagInputThreadArgs m_inputArgs;
    std::unique_ptr<CFsmInput<T, S>> m_pInput;
    std::unique_ptr<CFsmTimer<T, S>> m_pTimer;
    std::unique_ptr<ACE_Thread_Manager> m_pThreadManager;
    ACE_thread_t m_timerThreadId{};
    ACE_thread_t m_inputThreadId{};
    bool m_bThreadsStarted = false;
};
