/*
 * Tests CFsmTimer's tick counting by calling Tick by hand instead of running the timer thread.
 * FakeOwner takes the machine's place and collects each raised signal in order, so the tests can
 * check which tick a timer fired on, the order of expiries in one tick, Remove and periodic
 * reloads.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fsm/FsmSignal.h"
#include "Fsm/FsmTimer.h"
#include "ToyMachine.h"

namespace {

// Stands in for the machine: keeps what the timer object raises.
struct FakeOwner
{
    std::vector<std::unique_ptr<CQELSignal>> fired;
    void OnTimerExpired(std::unique_ptr<CQELSignal> p) { fired.push_back(std::move(p)); }
};

using Timer = CFsmTimer<FakeOwner, CQELSignal>;

std::unique_ptr<CFsmTimeSignal> MakeTimer(int iTarget, int iDelayMs, const std::string& payload = std::string())
{
    // An empty payload string gives null bytes and length 0, so the signal keeps its
    // null-exactly-when-empty rule.
    return std::unique_ptr<CFsmTimeSignal>(
        new CFsmTimeSignal(-2, iTarget, iDelayMs, payload.empty() ? nullptr : toy::Bytes(payload), int(payload.size())));
}

// Tick (1-based) on which a timer fires, or 0 when it did not within maxTicks.
int FiringTick(Timer& timer, FakeOwner& owner, int iMaxTicks)
{
    // Only signals raised after this point count, so the helper can be called again on the same
    // owner.
    const std::size_t before = owner.fired.size();
    for (int tick = 1; tick <= iMaxTicks; ++tick)
    {
        timer.Tick(Timer::kTickMs);
        if (owner.fired.size() > before)
            return tick;
    }
    return 0;
}

TEST(FsmTimer, FiresOnTheFirstTickBelowZero)
{
    const struct
    {
        int iDelayMs;
        int iTick;
    } cases[] = {{0, 1}, {99, 1}, {100, 2}, {500, 6}, {20000, 201}, {-40, 1}};
    for (const auto& c : cases)
    {
        FakeOwner owner;
        Timer timer(&owner, nullptr);
        timer.Add(MakeTimer(53013, c.iDelayMs, "x"));
        EXPECT_EQ(FiringTick(timer, owner, 300), c.iTick) << c.iDelayMs << " ms";
        ASSERT_EQ(owner.fired.size(), 1u);
        EXPECT_EQ(owner.fired[0]->GetSignal(), 53013);
        EXPECT_EQ(std::string(owner.fired[0]->pData.get(), 1), "x");
        EXPECT_EQ(timer.Count(), 0u) << "a one-shot timer leaves the list";
        // A one-shot timer has left the list, so five more ticks raise nothing.
        EXPECT_EQ(FiringTick(timer, owner, 5), 0);
    }
}

TEST(FsmTimer, RemoveTakesEveryTimerOfTheSignalAndOnlyThose)
{
    FakeOwner owner;
    Timer timer(&owner, nullptr);
    timer.Add(MakeTimer(53013, 300, "first"));
    timer.Add(MakeTimer(53012, 300));
    timer.Add(MakeTimer(53013, 100, "second"));
    bool bCalledUnderLock = false;
    // Both 53013 timers are dropped, whatever their delay and payload, and the callback runs
    // before Remove returns.
    timer.Remove(53013, [&] { bCalledUnderLock = true; });
    EXPECT_TRUE(bCalledUnderLock);
    EXPECT_EQ(timer.Count(), 1u);
    for (int i = 0; i < 10; ++i)
        timer.Tick(Timer::kTickMs);
    ASSERT_EQ(owner.fired.size(), 1u);
    // The 300 ms timer for 53012 remains and fires on tick 4, well within the 10 ticks.
    EXPECT_EQ(owner.fired[0]->GetSignal(), 53012);
}

TEST(FsmTimer, ExpiriesOfOneTickAreRaisedInListOrder)
{
    FakeOwner owner;
    Timer timer(&owner, nullptr);
    timer.Add(MakeTimer(3, 200));
    timer.Add(MakeTimer(1, 250));
    timer.Add(MakeTimer(2, 280));
    EXPECT_EQ(timer.Tick(Timer::kTickMs), 0);
    EXPECT_EQ(timer.Tick(Timer::kTickMs), 0);
    // After three ticks, 200, 250 and 280 ms are at -100, -50 and -20, so all fire together and
    // are raised in the order they were added.
    EXPECT_EQ(timer.Tick(Timer::kTickMs), 3);
    ASSERT_EQ(owner.fired.size(), 3u);
    EXPECT_EQ(owner.fired[0]->GetSignal(), 3);
    EXPECT_EQ(owner.fired[1]->GetSignal(), 1);
    EXPECT_EQ(owner.fired[2]->GetSignal(), 2);
}

TEST(FsmTimer, PeriodicTimerIsReloadedAndStays)
{
    FakeOwner owner;
    Timer timer(&owner, nullptr);
    auto pTimer = MakeTimer(7, 0);
    pTimer->iPeriodMs = 200;
    timer.Add(std::move(pTimer));
    std::vector<int> ticks;
    for (int tick = 1; tick <= 10; ++tick)
    {
        if (timer.Tick(Timer::kTickMs) > 0)
            ticks.push_back(tick);
    }
    // With delay 0 and a period of 200, the timer fires on tick 1. It is then reloaded to 200,
    // reaching 100, 0 and -100, and fires again on tick 4. The same holds every third tick after
    // that.
    EXPECT_EQ(ticks, (std::vector<int>{1, 4, 7, 10}));
    EXPECT_EQ(timer.Count(), 1u);
}

} // namespace
