/*
 * Test scaffolding for the state machine framework. CToyFsm plugs three states and their
 * transition tables into CApplFsm, and each of its jobs calls Note to append a Record to a list
 * guarded by one mutex. Every Note wakes the condition variable, so a test thread can block in
 * WaitForRecords or WaitForGate until the machine's threads have done enough, then read copies
 * through Records. Signals are CountedSignal objects whose embedded LiveCounter keeps a
 * process-wide tally of live instances. RecordingTrace replaces LogTrace's output with a list of
 * formats and formatted lines.
 */
#pragma once

// A small owner of the framework for the tests: three states, a few jobs that
// record what they see, and signals that count how many of them are alive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Fsm/ApplFsm.h"
#include "Fsm/SignalNameTable.h"
#include "LogTrace/LogTrace.h"

namespace toy {

// Counts the signal objects alive, to show that every one is freed.
struct LiveCounter
{
    // A function-local static gives one counter shared by every LiveCounter, created on first use.
    static std::atomic<int>& Count()
    {
        static std::atomic<int> count{0};
        return count;
    }
    LiveCounter() { ++Count(); }
    // Copying is deleted, so the count moves only by construction and destruction.
    LiveCounter(const LiveCounter&) = delete;
    ~LiveCounter() { --Count(); }
};

// Adds nothing but the counter member: every signal object raises Count while it exists and lowers
// it when freed.
class CountedSignal : public CQELSignal
{
public:
    using CQELSignal::CQELSignal;

private:
    LiveCounter m_counter;
};

using SignalPtr = std::unique_ptr<CountedSignal>;

// Copies the bytes without a terminating zero, so the length must travel beside the pointer, as
// Sig and the jobs pass it.
inline FsmPayload Bytes(const std::string& text)
{
    FsmPayload p(new char[text.size()]);
    std::memcpy(p.get(), text.data(), text.size());
    return p;
}

inline SignalPtr Sig(int iSignal, const std::string& payload = std::string())
{
    // An empty payload gives a null pointer and length 0 instead of a zero-length array; Note then
    // records an empty string.
    if (payload.empty())
        return SignalPtr(new CountedSignal(iSignal, nullptr, 0));
    return SignalPtr(new CountedSignal(iSignal, Bytes(payload), int(payload.size())));
}

// Numbered from 1, in the same order as the entries of the StateIndex table: Idle, Hold, Busy.
enum EToyStates
{
    Idle = 1,
    Hold = 2,
    Busy = 3
};

enum EToySignals
{
    TOY_FOLLOW_UP = 103,
    TOY_HOLD = 101,
    TOY_GO = 102,
    TOY_STOP_CASE = 110,
    TOY_START_TIMERS = 120,
    TOY_TIMER_FIRES = 130,
    TOY_TIMER_STOPPED = 131,
    TOY_STOPPED_TARGET = 301,
    TOY_GATE = 401,
    TOY_KEEP = 402,
    TOY_TRACE = 50006
};

// One job call as Note saw it: the signal number, the machine's state at that moment, the payload
// bytes and the time.
struct Record
{
    int iSignal;
    int iState;
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

// Records every Append call: its format and the text it formats to.
class RecordingTrace : public LogTrace
{
public:
    // Overrides Append without calling LogTrace's version, so nothing reaches the logger or
    // std::cerr.
    void Append(const char* szFormat, ...) override
    {
        // Uses the base's buffer size, so texts are cut at kBufferSize - 1 characters just as
        // LogTrace cuts them.
        char szText[LogTrace::kBufferSize];
        va_list args;
        va_start(args, szFormat);
        std::vsnprintf(szText, sizeof szText, szFormat, args);
        va_end(args);
        // Only the two pushes are locked; doing both under one lock keeps formats and lines paired
        // by index.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_formats.emplace_back(szFormat);
        m_lines.emplace_back(szText);
    }
    // Returns a copy, so a test can read it while jobs still append.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> Formats()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_formats;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_formats;
};

class CToyFsm : public CApplFsm<CToyFsm, CountedSignal>
{
public:
    explicit CToyFsm(LogTrace* pTrace = nullptr, std::uint8_t uMask = 0, const char* szName = "PAVR_ZQ60_101")
        : CApplFsm(szName, Idle, StateIndex(), SignalNameTable, pTrace, uMask)
    {
    }

    // Stop runs in this destructor body, before m_kept, m_records and m_mutex are destroyed.
    ~CToyFsm() override { Stop(); }

    // Runs inside InitJob, before the machine's threads exist.
    std::function<void(CToyFsm&)> onInit;

    // onInit is optional; when it is empty, InitJob does nothing.
    void InitJob() override
    {
        if (onInit)
            onInit(*this);
    }

    void JobRecord(SignalPtr& p) { Note(p); }

    void JobFollowUp(SignalPtr& p)
    {
        Note(p);
        InputInternal(TOY_FOLLOW_UP);
    }

    // Queues its target signal on the internal list and arms two timers for
    // it, then stops that timer: none of the three may ever run.
    void JobStopCase(SignalPtr& p)
    {
        Note(p);
        InputInternal(TOY_STOPPED_TARGET, Bytes("int"), 3);
        StartTimer(TOY_STOPPED_TARGET, 0);
        StartTimer(TOY_STOPPED_TARGET, 100, Bytes("tmr"), 3);
        StopTimer(TOY_STOPPED_TARGET);
    }

    void JobStartTimers(SignalPtr& p)
    {
        Note(p);
        // Of the two timers only TOY_TIMER_FIRES is left running; TOY_TIMER_STOPPED is stopped
        // right after it is started.
        StartTimer(TOY_TIMER_FIRES, 500, Bytes("pay"), 3);
        StartTimer(TOY_TIMER_STOPPED, 200, Bytes("never"), 5);
        StopTimer(TOY_TIMER_STOPPED);
    }

    // Blocks until released (bounded), so that signals stay queued.
    void JobGate(SignalPtr& p)
    {
        Note(p);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_gateEntered = true;
        m_changed.notify_all();
        // wait_for releases m_mutex while blocked, so Note and ReleaseGate can take it; after 5 s
        // the job returns even without a release.
        m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_gateReleased; });
    }

    // Keeps the signal beyond its job; it then belongs to this object.
    void JobKeep(SignalPtr& p)
    {
        Note(p);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moves the signal out of the job's pointer, so it outlives the job and is freed only when
        // this object is destroyed.
        m_kept.push_back(std::move(p));
    }

    void JobTrace(SignalPtr& p)
    {
        Note(p);
        TraceJob("JobReadDB\n");
        TraceData("\n\tvalue %d", 5);
        StartTimer(53012, 20000);
        StopTimer(53012);
    }

    void JobDisregard(SignalPtr& p)
    {
        TraceJob("JobDisregardSig");
        Note(p);
    }

    bool WaitForRecords(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // True as soon as n records exist; false when the timeout ends with fewer.
        return m_changed.wait_for(lock, timeout, [&] { return m_records.size() >= n; });
    }

    bool WaitForGate()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // True once JobGate has started; false after 5 s without it.
        return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_gateEntered; });
    }

    void ReleaseGate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is never cleared, so every later JobGate passes its wait at once.
        m_gateReleased = true;
        m_changed.notify_all();
    }

    std::vector<Record> Records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    // Every job calls this; the payload is read as iLen bytes from pData, or left empty when pData
    // is null.
    void Note(const SignalPtr& p)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back({p->GetSignal(), GetState(),
                             p->pData ? std::string(p->pData.get(), std::size_t(p->iLen)) : std::string(),
                             std::chrono::steady_clock::now()});
        // Wakes every waiter; each rechecks its own predicate under the mutex.
        m_changed.notify_all();
    }

    // The tables are function-local statics, built once, so the returned pointer stays valid for
    // the program's life.
    static const StateEntry* StateIndex()
    {
        using T = tagTransition<CToyFsm, CountedSignal>;
        // Each entry pairs a signal number with a state and the job run for it.
        static const T idle[] = {
            {7, Idle, &CToyFsm::JobRecord},
            {11, Idle, &CToyFsm::JobFollowUp},
            {TOY_HOLD, Hold, &CToyFsm::JobRecord},
            {TOY_STOP_CASE, Idle, &CToyFsm::JobStopCase},
            {TOY_START_TIMERS, Idle, &CToyFsm::JobStartTimers},
            {TOY_TRACE, Busy, &CToyFsm::JobTrace},
            {TOY_GATE, Idle, &CToyFsm::JobGate},
            {TOY_KEEP, Idle, &CToyFsm::JobKeep},
        };
        static const T hold[] = {
            {2, Hold, &CToyFsm::Save},
            {TOY_GO, Idle, &CToyFsm::JobFollowUp},
            {TOY_STOP_CASE, Hold, &CToyFsm::JobStopCase},
        };
        static const T busy[] = {
            {0, Busy, &CToyFsm::JobDisregard},
        };
        // Entries follow EToyStates order: Idle at index 0, Hold at 1, Busy at 2.
        static const StateEntry index[] = {{idle, "Idle"}, {hold, "Hold"}, {busy, "Busy"}};
        return index;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Record> m_records;
    // Signals taken over by JobKeep, guarded by m_mutex like the records.
    std::vector<SignalPtr> m_kept;
    // Set by JobGate on entry and read by WaitForGate; m_gateReleased is set only by ReleaseGate.
    bool m_gateEntered = false;
    bool m_gateReleased = false;
};

} // namespace toy
