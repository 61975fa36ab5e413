/*
 * Tests the machine's dispatch order and life cycle through the toy machine. Each test queues
 * signals from onInit, starts the machine and waits for a number of job records. It then compares
 * the recorded signal, state and payload of each record with a hand-written list. The fixture's
 * TearDown requires the live-signal counter to be back at 0, so every test also checks that each
 * signal object it made was freed. The short sleeps after a wait give any unexpected extra record
 * time to appear, so the equality also proves that nothing more was dispatched.
 */
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ToyMachine.h"

namespace {

using namespace toy;
using std::chrono::milliseconds;

// Comparable view of a Record without its timestamp.
struct Seen
{
    int iSignal;
    int iState;
    std::string payload;
    bool operator==(const Seen& o) const { return iSignal == o.iSignal && iState == o.iState && payload == o.payload; }
};

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{" << s.iSignal << " in " << s.iState << " '" << s.payload << "'}";
}

std::vector<Seen> SeenOf(const std::vector<Record>& records)
{
    std::vector<Seen> seen;
    for (const Record& r : records)
        seen.push_back({r.iSignal, r.iState, r.payload});
    return seen;
}

class FsmMachineTest : public ::testing::Test
{
protected:
    // Runs after the test body, so a machine declared in the body or in an inner block is already
    // destroyed when the count is read.
    void TearDown() override { EXPECT_EQ(LiveCounter::Count().load(), 0) << "signals left alive"; }
};

// Internal signals are queued after the externals but run first, and job 11's follow-up runs
// before the waiting external 12.
TEST_F(FsmMachineTest, InternalSignalsAndFollowUpsRunBeforeWaitingExternalOnes)
{
    {
        CToyFsm fsm;
        fsm.onInit = [](CToyFsm& m) {
            m.Input(Sig(11, "e1"), true);  // its job queues a follow-up
            m.Input(Sig(12, "e2"), true);  // no row: default job
            m.InputInternal(21);
            m.InputInternal(-1);  // dispatched like any other internal id
        };
        ASSERT_EQ(fsm.Start(0), 0);
        ASSERT_TRUE(fsm.WaitForRecords(5));
        // Gives an extra record time to show up; the equality below then also checks that exactly
        // five were dispatched.
        std::this_thread::sleep_for(milliseconds(50));
        const std::vector<Seen> expected = {
            {21, Idle, ""}, {-1, Idle, ""}, {11, Idle, "e1"}, {TOY_FOLLOW_UP, Idle, ""}, {12, Idle, "e2"}};
        EXPECT_EQ(SeenOf(fsm.Records()), expected);
        EXPECT_EQ(fsm.GetState(), Idle);
    }
}

// TOY_HOLD moves to Hold, where 201 and 202 are saved. TOY_GO is recorded in Hold; after the
// change to Idle, the saved signals run in arrival order, then the follow-up, then the later
// external 203.
TEST_F(FsmMachineTest, SavedSignalsRunInOrderAfterTheNextStateChangeBeforeTheFollowUp)
{
    CToyFsm fsm;
    fsm.onInit = [](CToyFsm& m) {
        for (int id : {int(TOY_HOLD), 201, 202})
            m.Input(Sig(id, id == TOY_HOLD ? "" : std::to_string(id)), true);
        m.Input(Sig(TOY_GO), true);
        m.Input(Sig(203, "after"), true);
    };
    ASSERT_EQ(fsm.Start(0), 0);
    ASSERT_TRUE(fsm.WaitForRecords(6));
    std::this_thread::sleep_for(milliseconds(50));
    const std::vector<Seen> expected = {
        {TOY_HOLD, Idle, ""},  {TOY_GO, Hold, ""}, {201, Idle, "201"}, {202, Idle, "202"},
        {TOY_FOLLOW_UP, Idle, ""}, {203, Idle, "after"}};
    EXPECT_EQ(SeenOf(fsm.Records()), expected);
}

// TOY_STOP_CASE queues an internal signal, arms a timer and stops it. The expected list shows that
// neither of them ever arrives, while the TOY_STOPPED_TARGET saved in Hold and the external one
// are both still dispatched.
TEST_F(FsmMachineTest, StopTimerClearsTimersAndInternalListButNotSavedOrExternal)
{
    CToyFsm fsm;
    fsm.onInit = [](CToyFsm& m) {
        m.Input(Sig(TOY_HOLD), true);
        m.Input(Sig(TOY_STOPPED_TARGET, "saved"), true);  // saved in Hold
        m.Input(Sig(TOY_STOP_CASE), true);                // queues, arms, stops
        m.Input(Sig(TOY_GO), true);
        m.Input(Sig(TOY_STOPPED_TARGET, "external"), true);
        m.Input(Sig(TOY_STOP_CASE), true);                // again in Idle
    };
    ASSERT_EQ(fsm.Start(0), 0);
    ASSERT_TRUE(fsm.WaitForRecords(7));
    // 400 ms is several 100 ms ticks, enough for a short timer that survived the stop to have
    // fired and been recorded.
    std::this_thread::sleep_for(milliseconds(400));  // a stopped timer would have fired by now
    const std::vector<Seen> expected = {
        {TOY_HOLD, Idle, ""},
        {TOY_STOP_CASE, Hold, ""},
        {TOY_GO, Hold, ""},
        {TOY_STOPPED_TARGET, Idle, "saved"},
        {TOY_FOLLOW_UP, Idle, ""},
        {TOY_STOPPED_TARGET, Idle, "external"},
        {TOY_STOP_CASE, Idle, ""}};
    EXPECT_EQ(SeenOf(fsm.Records()), expected);
}

// TOY_START_TIMERS arms a timer for TOY_TIMER_FIRES with payload "pay", and a 200 ms timer that is
// stopped again. The record count after the extra wait shows that only the first one fired.
TEST_F(FsmMachineTest, TimerRaisesItsSignalWithPayloadAfterItsDelay)
{
    CToyFsm fsm;
    fsm.onInit = [](CToyFsm& m) { m.Input(Sig(TOY_START_TIMERS), true); };
    ASSERT_EQ(fsm.Start(0), 0);
    ASSERT_TRUE(fsm.WaitForRecords(2, std::chrono::seconds(5)));
    std::this_thread::sleep_for(milliseconds(250));
    const std::vector<Record> records = fsm.Records();
    ASSERT_EQ(records.size(), 2u) << "the stopped 200 ms timer must not fire";
    EXPECT_EQ(records[1].iSignal, TOY_TIMER_FIRES);
    EXPECT_EQ(records[1].payload, "pay");
    const auto delay = std::chrono::duration_cast<milliseconds>(records[1].at - records[0].at);
    // Ticks are counted, so the delay cannot be shorter than the timer's; the upper bound leaves
    // room for thread scheduling.
    EXPECT_GE(delay.count(), 500);
    EXPECT_LT(delay.count(), 1500);
}

// Places signals in every holder: the internal list, the external queue (even i at the tail, odd
// at the head), two timers and the saved list. Only the gate signal, queued first as internal, is
// dispatched. Everything else must be freed by Stop and the destructor.
TEST_F(FsmMachineTest, StoppingWithSignalsQueuedEverywhereFreesThemAll)
{
    {
        CToyFsm fsm;
        fsm.onInit = [](CToyFsm& m) {
            m.InputInternal(TOY_GATE);
            m.InputInternal(TOY_KEEP, Bytes("kept"), 4);
            m.InputInternal(33, Bytes("internal"), 8);
            for (int i = 0; i < 5; ++i)
                m.Input(Sig(40 + i, "external " + std::to_string(i)), i % 2 == 0);
            // The 60 s timer never expires during the test; the 0 ms one is due on the first tick
            // while the gate still holds the dispatcher.
            m.StartTimer(50, 60000, Bytes("timer"), 5);
            m.StartTimer(51, 0, Bytes("due"), 3);
            SignalPtr saved = Sig(60, "saved");
            // Save takes the signal over and leaves the caller's pointer null, as checked next.
            m.Save(saved);
            EXPECT_EQ(saved, nullptr);
        };
        ASSERT_EQ(fsm.Start(0), 0);
        ASSERT_TRUE(fsm.WaitForGate());
        // The gate job holds the dispatcher while the machine is being
        // stopped: a stop with a short wait runs out, then the gate opens.
        const ACE_Time_Value shortWait(0, 20 * 1000);
        // A stop that times out returns -1 and leaves the machine to a later Stop.
        EXPECT_EQ(fsm.Stop(&shortWait), -1);
        fsm.ReleaseGate();
        EXPECT_EQ(fsm.Stop(), 0);
        const std::vector<Record> records = fsm.Records();
        ASSERT_EQ(records.size(), 1u) << "nothing is dispatched once stopping has begun";
    }
    // TearDown checks that no signal object is left; the sanitizer checks the payloads.
}

// The TOY_KEEP job keeps its signal instead of letting it be freed; TearDown then confirms that
// the kept signal is still freed in the end.
TEST_F(FsmMachineTest, KeptSignalBelongsToTheJobOwner)
{
    CToyFsm fsm;
    fsm.onInit = [](CToyFsm& m) { m.Input(Sig(TOY_KEEP, "mine"), true); };
    ASSERT_EQ(fsm.Start(0), 0);
    ASSERT_TRUE(fsm.WaitForRecords(1));
    EXPECT_EQ(fsm.Records()[0].payload, "mine");
}

// Stop wakes the timer thread out of its 100 ms wait. How long the stop
// takes is not asserted: on a busy machine ending two threads may take longer
// than the rest of a tick, so a time limit here says nothing about the wake.
TEST_F(FsmMachineTest, StopEndsBothThreadsAndASecondStopIsHarmless)
{
    // Repeated so that a stop landing at a different point of the timer thread's wait is tried
    // more than once.
    for (int run = 0; run < 3; ++run)
    {
        CToyFsm fsm;
        ASSERT_EQ(fsm.Start(0), 0);
        std::this_thread::sleep_for(milliseconds(30));  // most likely inside the timer thread's wait
        EXPECT_EQ(fsm.Stop(), 0);
        EXPECT_EQ(fsm.Stop(), 0) << "a second stop is harmless";
    }
}

// Signal ids encode sender and order: id = 1000 + thread * 200 + i, so id 1404 is thread 2's
// signal number 4.
TEST_F(FsmMachineTest, InputFromManyThreadsIsEachDispatchedOnce)
{
    CToyFsm fsm;
    ASSERT_EQ(fsm.Start(0), 0);
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&fsm, t] {
            for (int i = 0; i < kEach; ++i)
                fsm.Input(Sig(1000 + t * kEach + i), true);
        });
    for (std::thread& th : threads)
        th.join();
    ASSERT_TRUE(fsm.WaitForRecords(kThreads * kEach));
    std::vector<int> count(kThreads * kEach, 0);
    std::vector<int> last(kThreads, -1);
    for (const Record& r : fsm.Records())
    {
        // k / kEach gives the sending thread and k % kEach its position in that thread's sequence.
        const int k = r.iSignal - 1000;
        ASSERT_GE(k, 0);
        ++count[k];
        // Signals from different threads may interleave, but each thread's own signals must arrive
        // in increasing position.
        EXPECT_GT(k % kEach, last[k / kEach]) << "one thread's signals keep their order";
        last[k / kEach] = k % kEach;
    }
    for (int c : count)
        EXPECT_EQ(c, 1);
}

TEST_F(FsmMachineTest, StartTwiceIsRefused)
{
    CToyFsm fsm;
    ASSERT_EQ(fsm.Start(0), 0);
    // A second start of a running machine is refused with -1.
    EXPECT_EQ(fsm.Start(0), -1);
}

} // namespace
