// Ping position interpolation through the datagram entry: pings wait for a
// later usable fix and leave with the interpolated position; a usable fix
// goes on after the pings it released; late fixes and a clock that steps
// back; dual-head pairs, repeated keys, oversize pings, unusable and
// non-finite fixes, the wrap at ±180°, stale first heads and counter wraps,
// and the bounds of both queues (an idle hour of fixes at 100 Hz).

#include "ChainTestSupport.h"

#include "vuzoZER_RT/common/AngleInterpolation.h"
#include "vuzoZER_RT/chain/PingInterpolation.h"

#include <vhall/le_bytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace chain_test;

namespace {

constexpr int64_t kMs = 1000000;

class InterpolationTest : public ::testing::Test {
 protected:
  InterpolationTest() : main(QStringLiteral("PAVR_ZQ60_101")) {
    module = new RecordingModule("m", journal);
    main.addProcessing(module);
  }
  void ping(int64_t t, int counter, int fan = 0, int numRx = 1) { feed(main, mrzBytes(t, counter, fan, numRx)); }
  void fix(int64_t t, double lat, double lon, bool usable = true) { feed(main, spo(t, lat, lon, usable)); }
  const std::vector<RecordingModule::Ping>& out() const { return module->pings; }

  Journal journal;
  CPAVR_Main main;
  RecordingModule* module;
};

// A main object of its own with a recording module, for a case of a table.
struct RecordedMain {
  RecordedMain() { main.addProcessing(module); }
  // The (ping counter, fan index) of every ping that left, in order.
  std::vector<std::pair<int, int>> released() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& p : module->pings) out.emplace_back(p.counter, p.fan);
    return out;
  }
  Journal journal;
  CPAVR_Main main{QStringLiteral("PAVR_ZQ60_101")};
  RecordingModule* module = new RecordingModule("m", journal);  // owned by main
};

TEST_F(InterpolationTest, PingBetweenTwoFixesLeavesAfterTheSecond) {
  ASSERT_FALSE(main.mrzDirect);  // interpolating unless the token says 1
  fix(1 * kSecond, 10.0, 20.0);
  ping(kSecond + kSecond / 4, 1);
  EXPECT_TRUE(out().empty());
  fix(2 * kSecond, 11.0, 22.0);
  ASSERT_EQ(out().size(), 1u);
  EXPECT_DOUBLE_EQ(out()[0].latitude, 10.25);
  EXPECT_DOUBLE_EQ(out()[0].longitude, 20.5);
  EXPECT_EQ(out()[0].latLongInfo, 2);
  EXPECT_EQ(main.interpolation().lastReleasedTimeNs(), static_cast<uint64_t>(kSecond + kSecond / 4));
  // Each usable fix goes on after the pings it released; everything else passes at once.
  feed(main, vhall_writer::write_iop(header("#IOP", 3 * kSecond), "x"));
  EXPECT_EQ(module->types, (std::vector<std::string>{"#SPO", "#MRZ", "#SPO", "#IOP"}));
  // A repeated fix time and an unusable fix do not go on.
  fix(2 * kSecond, 11.0, 22.0);
  fix(4 * kSecond, 11.0, 22.0, false);
  EXPECT_EQ(module->types.size(), 4u);
}

TEST_F(InterpolationTest, UnusableFixReleasesNothing) {
  fix(1 * kSecond, 10.0, 20.0);
  ping(kSecond + kSecond / 2, 1);
  fix(2 * kSecond, 11.0, 22.0, false);
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(main.interpolation().queuedFixes(), 1u);
  fix(3 * kSecond, 12.0, 24.0);
  ASSERT_EQ(out().size(), 1u);
  EXPECT_DOUBLE_EQ(out()[0].latitude, 10.5);  // between 1 s and 3 s
}

TEST_F(InterpolationTest, RepeatedKeyIsHandedOnOnce) {
  fix(1 * kSecond, 10.0, 20.0);
  ping(kSecond + 100 * kMs, 5);
  ping(kSecond + 100 * kMs, 5);
  ping(kSecond + 150 * kMs, 5);  // the same key within the window: dropped too
  fix(2 * kSecond, 11.0, 22.0);
  ASSERT_EQ(out().size(), 1u);
  // Once released, the key is accepted again.
  ping(2 * kSecond + 100 * kMs, 5);
  fix(3 * kSecond, 12.0, 24.0);
  EXPECT_EQ(out().size(), 2u);
}

TEST_F(InterpolationTest, DualHeadPairLeavesHeadZeroFirstWithOnePosition) {
  // The second head is announced, with its position, before the first leaves.
  std::vector<std::pair<std::string, size_t>> announced;  // the bytes, and the pings out by then
  main.interpolation().setAnnounce(
      [&](const char* dgm, int32_t length) { announced.emplace_back(std::string(dgm, length), out().size()); });
  fix(1 * kSecond, 10.0, 20.0);
  fix(2 * kSecond, 11.0, 22.0);
  ping(2 * kSecond + 500 * kMs, 8, 0, 2);
  ping(2 * kSecond + 500 * kMs, 8, 1, 2);
  EXPECT_TRUE(out().empty());
  fix(3 * kSecond, 12.0, 24.0);
  ASSERT_EQ(out().size(), 2u);
  EXPECT_EQ(out()[0].fan, 0);
  EXPECT_EQ(out()[1].fan, 1);
  for (const auto& p : out()) {
    EXPECT_DOUBLE_EQ(p.latitude, 11.5);
    EXPECT_DOUBLE_EQ(p.longitude, 23.0);
    EXPECT_EQ(p.latLongInfo, 2);
  }
  EXPECT_EQ(main.interpolation().queuedPings(), 0u);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].second, 0u);
  const char* second = announced[0].first.data();  // read as the recording module reads a ping
  EXPECT_EQ(vhall::le::u8(second + 24 + 5), 1);
  EXPECT_DOUBLE_EQ(vhall::le::f64(second + 24 + 12 + 124), 11.5);
}

// The position predicted for a ping from the fixes still to come is, bit for
// bit, the one it leaves with when they come: a single head, a pair (the
// first head at its second head's time) with the fix before it still to
// come too, a coming fix whose time is queued already, and a ping whose
// later fix is queued. Where it would not be interpolated so, nothing is
// predicted.
TEST_F(InterpolationTest, PredictedPositionIsTheOneThePingLeavesWith) {
  using Coming = CPingInterpolation::ComingFix;
  struct Datagram {
    std::string bytes;
    bool fix;
  };
  struct Case {
    const char* what;
    std::vector<Datagram> queued;  // fed first
    std::vector<Datagram> coming;  // pings and fixes, fed after the prediction
    int ping;                      // the ping predicted, in `coming`
    int following;                 // the ping after it, or -1
    bool predicted;
  };
  const int64_t t0 = 7 * kSecond;
  auto f = [](int64_t t, double lat, double lon, bool usable = true) { return Datagram{spo(t, lat, lon, usable), true}; };
  auto p = [](int64_t t, int counter, int fan = 0, int numRx = 1) { return Datagram{mrzBytes(t, counter, fan, numRx), false}; };
  const Case cases[] = {
      {"single head", {f(t0, 10.0, 20.0)}, {p(t0 + 333 * kMs, 1), f(t0 + kSecond, 10.3, 20.7)}, 0, -1, true},
      {"first head of a pair, the fix before it still to come",
       {f(t0, 10.0, 20.0)},
       {f(t0 + kSecond, 10.1, 20.2), p(t0 + 1400 * kMs, 2, 0, 2), p(t0 + 1400 * kMs, 2, 1, 2),
        f(t0 + 2 * kSecond, 10.7, 19.1)},
       1, 2, true},
      {"second head of a pair",
       {f(t0, 10.0, 20.0)},
       {f(t0 + kSecond, 10.1, 20.2), p(t0 + 1400 * kMs, 2, 0, 2), p(t0 + 1400 * kMs, 2, 1, 2),
        f(t0 + 2 * kSecond, 10.7, 19.1)},
       2, -1, true},
      {"a coming fix with a queued time",
       {f(t0, 10.0, 20.0), f(t0 + kSecond, 11.0, 21.0)},
       {p(t0 + 250 * kMs, 3), f(t0 + kSecond, 15.0, 25.0)},
       0, -1, true},
      {"first head without its partner", {f(t0, 10.0, 20.0)}, {p(t0 + 500 * kMs, 4, 0, 2), f(t0 + kSecond, 11.0, 21.0)}, 0, -1, false},
      {"first head followed by another ping's head",
       {f(t0, 10.0, 20.0)},
       {p(t0 + 500 * kMs, 5, 0, 2), p(t0 + 500 * kMs, 6, 1, 2), f(t0 + kSecond, 11.0, 21.0)},
       0, 1, false},
      {"no usable fix after it", {f(t0, 10.0, 20.0)}, {p(t0 + 500 * kMs, 7), f(t0 + kSecond, 11.0, 21.0, false)}, 0, -1, false},
      {"only fixes before it", {f(t0, 10.0, 20.0)}, {f(t0 + kSecond, 11.0, 21.0), p(t0 + 1500 * kMs, 8)}, 1, -1, false},
  };
  int checked = 0;
  for (const Case& c : cases) {
    CPAVR_Main fresh(QStringLiteral("PAVR_ZQ60_101"));
    Journal journal;
    auto* rec = new RecordingModule("m", journal);
    fresh.addProcessing(rec);
    for (const Datagram& d : c.queued) feed(fresh, d.bytes);
    std::vector<Coming> fixes;
    for (const Datagram& d : c.coming)
      if (d.fix) fixes.push_back({d.bytes.data(), static_cast<int32_t>(d.bytes.size())});
    const std::string& ping = c.coming[static_cast<size_t>(c.ping)].bytes;
    const std::string* following = c.following >= 0 ? &c.coming[static_cast<size_t>(c.following)].bytes : nullptr;
    double lat = 0, lon = 0;
    const bool predicted = fresh.interpolation().predictPosition(
        ping.data(), static_cast<int32_t>(ping.size()), following != nullptr ? following->data() : nullptr,
        following != nullptr ? static_cast<int32_t>(following->size()) : 0, fixes.data(), fixes.size(), &lat, &lon);
    ASSERT_EQ(predicted, c.predicted) << c.what;
    if (!predicted) continue;
    for (const Datagram& d : c.coming) feed(fresh, d.bytes);
    const int counter = static_cast<int>(vhall::le::u16(ping.data() + 24 + 2));
    const auto out = std::find_if(rec->pings.begin(), rec->pings.end(), [&](const RecordingModule::Ping& r) {
      return r.counter == counter && r.fan == static_cast<int>(vhall::le::u8(ping.data() + 24 + 5));
    });
    ASSERT_NE(out, rec->pings.end()) << c.what;
    EXPECT_EQ(out->latLongInfo, 2) << c.what;
    EXPECT_EQ(out->latitude, lat) << c.what;
    EXPECT_EQ(out->longitude, lon) << c.what;
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

// At the end of processing no later fix comes: every waiting ping goes on as
// it came, a first head right before its partner, a lone first head too.
TEST_F(InterpolationTest, PingsStillWaitingAtTheEndGoOnAsTheyCame) {
  fix(1 * kSecond, 10.0, 20.0);
  ping(2 * kSecond, 7);
  ping(3 * kSecond, 8, 0, 2);
  ping(3 * kSecond, 8, 1, 2);
  ping(4 * kSecond, 9, 0, 2);  // its partner never came
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(main.passOnWaitingPings(), 4u);
  ASSERT_EQ(out().size(), 4u);
  std::vector<std::pair<int, int>> order;
  for (const auto& p : out()) {
    order.emplace_back(p.counter, p.fan);
    EXPECT_DOUBLE_EQ(p.latitude, 1.5);
    EXPECT_DOUBLE_EQ(p.longitude, 2.5);
    EXPECT_NE(p.latLongInfo, 2);
  }
  const auto first = std::find(order.begin(), order.end(), std::make_pair(8, 0));
  ASSERT_NE(first, order.end());
  ASSERT_NE(first + 1, order.end());
  EXPECT_EQ(*(first + 1), std::make_pair(8, 1));
  EXPECT_EQ(main.interpolation().queuedPings(), 0u);
  EXPECT_EQ(main.passOnWaitingPings(), 0u);
}

// The 16-bit ping counter wraps: pings leave in ping order across the wrap,
// with a fix before every second ping (from an odd start one fix releases
// 65535 and 0 together), single or dual heads, and at the end of processing
// when the last pings have no later fix.
TEST(InterpolationOrder, PingsLeaveInPingOrderAcrossTheCounterWrap) {
  struct Case {
    const char* what;
    int firstCounter;
    int pings;
    bool dual;
    bool lastFix;  // else the last two pings go on at the end of processing
  };
  const Case cases[] = {
      {"one fix releases 65535 and 0", 65521, 18, false, true},
      {"no release spans the wrap", 65520, 18, false, true},
      {"dual heads", 65529, 12, true, true},
      {"end of processing", 65519, 18, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedMain run;
    CPAVR_Main& main = run.main;
    std::vector<std::pair<int, int>> sent;
    const int heads = c.dual ? 2 : 1;
    const auto pingTime = [](int i) { return kBaseTime + i * 200 * kMs; };
    for (int i = 0; i < c.pings; ++i) {
      if (i % 2 == 0) feed(main, spo(pingTime(i) - 100 * kMs, 10.0 + i * 1e-4, 20.0));
      const int counter = (c.firstCounter + i) & 0xFFFF;
      for (int fan = 0; fan < heads; ++fan) {
        feed(main, mrzBytes(pingTime(i), counter, fan, heads));
        sent.emplace_back(counter, fan);
      }
    }
    if (c.lastFix) {
      feed(main, spo(pingTime(c.pings), 10.0 + c.pings * 1e-4, 20.0));
    } else {
      EXPECT_EQ(main.passOnWaitingPings(), static_cast<std::size_t>(2 * heads));
    }
    EXPECT_EQ(run.released(), sent);
    EXPECT_EQ(main.interpolation().queuedPings(), 0u);
  }
}

// Pings leave in the order of their ping times whatever their counters do:
// across the wrap, after a source that starts again higher or lower, after a
// forward jump of more than half the counter's range, and with a stray
// counter between two pings followed by a repeat of a ping still waiting.
// Each ping leaves once; the heads of a pair leave together, head 0 first.
TEST(InterpolationOrder, PingsLeaveInTimeOrderWhateverTheCountersDo) {
  // A ping (200 ms after the one before), a fix (100 ms after the last
  // ping), or the bytes of the queued ping of that counter again.
  enum Kind { P, F, R };
  struct Step {
    Kind kind;
    int counter;
  };
  const auto pings = [](std::initializer_list<int> counters) {
    std::vector<Step> steps;
    for (int c : counters) steps.push_back({P, c});
    return steps;
  };
  const auto join = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
  };
  const std::vector<Step> fix{{F, 0}};
  struct Case {
    const char* what;
    std::vector<Step> steps;  // a fix after the last ping follows
    bool dual;
  };
  const Case cases[] = {
      {"the wrap from an odd start",
       join({fix, pings({65531, 65532}), fix, pings({65533, 65534}), fix, pings({65535, 0}), fix, pings({1, 2})}),
       false},
      {"the wrap from an even start",
       join({fix, pings({65532, 65533}), fix, pings({65534, 65535}), fix, pings({0, 1}), fix, pings({2, 3})}),
       false},
      {"a source that starts again higher, then lower",
       join({fix, pings({1000, 1001}), fix, pings({1002, 1003, 40000, 40001}), fix,
             pings({40002, 40003, 20000, 20001}), fix, pings({20002, 20003})}),
       false},
      {"a source that starts again lower",
       join({fix, pings({40000, 40001}), fix, pings({40002, 40003, 20000, 20001}), fix, pings({20002, 20003})}),
       false},
      {"a source that starts again below the wrap",
       join({fix, pings({30, 31}), fix, pings({32, 33, 65500, 65501}), fix, pings({65502, 65503})}), false},
      {"a forward jump of more than half the range",
       join({fix, pings({100, 101}), fix, pings({102, 103, 33000, 33001}), fix, pings({33002, 33003})}), false},
      {"a stray counter, then a ping still waiting again",
       join({fix, pings({1000, 33768, 1001}), {{R, 1000}}, pings({1002}), {{R, 1001}}, fix, pings({1003}),
             {{R, 1003}}}),
       false},
      {"pairs of a source that starts again lower",
       join({fix, pings({30000, 30001}), fix, pings({30002, 10, 11}), fix, pings({12, 13})}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedMain run;
    CPAVR_Main& main = run.main;
    std::vector<std::pair<int, int>> sent;
    std::map<int, std::vector<std::string>> bytesOf;  // the heads of each ping sent
    const int heads = c.dual ? 2 : 1;
    int64_t last = kBaseTime - 100 * kMs;
    const auto fixAfterLast = [&] { feed(main, spo(last + 100 * kMs, 10.0 + (last - kBaseTime) * 1e-12, 20.0)); };
    for (const Step& step : c.steps) {
      if (step.kind == F) {
        fixAfterLast();
      } else if (step.kind == R) {
        for (const std::string& head : bytesOf.at(step.counter)) feed(main, head);
      } else {
        last += 200 * kMs;
        for (int fan = 0; fan < heads; ++fan) {
          bytesOf[step.counter].push_back(mrzBytes(last, step.counter, fan, heads));
          feed(main, bytesOf[step.counter].back());
          sent.emplace_back(step.counter, fan);
        }
      }
    }
    fixAfterLast();
    EXPECT_EQ(run.released(), sent);
    EXPECT_EQ(main.interpolation().queuedPings(), 0u);
    EXPECT_TRUE(std::all_of(run.module->pings.begin(), run.module->pings.end(),
                            [](const RecordingModule::Ping& p) { return p.latLongInfo == 2; }));
  }
}

// A source that stops and comes back with its clock set back and its counter
// more than half the range away: the pings it left waiting (their later fix
// never comes) leave as the queue follows the clock back, before the new
// ones; each leaves once, the new ones in their order.
TEST_F(InterpolationTest, PingsOfASourceThatCameBackFarOffLeaveOnce) {
  fix(100 * kSecond, 10.0, 20.0);
  for (int i = 0; i < 3; ++i) ping(100 * kSecond + (i + 1) * 200 * kMs, 1000 + i);
  const auto at = [](int i) { return 50 * kSecond + i * 200 * kMs; };
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) fix(at(i) - 100 * kMs, 11.0, 21.0);
    ping(at(i), 41000 + i);
  }
  fix(at(6), 11.0, 21.0);
  std::vector<int> counters;
  for (const auto& p : out()) counters.push_back(p.counter);
  EXPECT_EQ(counters, (std::vector<int>{1000, 1001, 1002, 41000, 41001, 41002, 41003, 41004, 41005}));
  EXPECT_EQ(main.passOnWaitingPings(), 0u);
}

// The sounder's clock steps back by a minute or by hours (a replay that
// starts again) while pings wait for their later fix: they leave as soon as
// the step shows (the new timeline has gone on with two fixes and two
// pings, whichever came first; until then nothing leaves), before any ping
// of the new timeline, in their order, the heads of a pair together. Each has a position of its own timeline: one
// with a fix from before the step after it is interpolated between those
// fixes, the others keep the position they came with. Nothing from before
// the step waits, and the new timeline is interpolated as usual, from its
// first fix on.
TEST(InterpolationStep, PingsWaitingAtAStepBackLeaveAtOnceWithTheirOwnTimeline) {
  enum Kind { F, P };  // a fix or a ping, so many ms after the new timeline's start
  struct Case {
    const char* what;
    int64_t stepSeconds;
    std::vector<std::pair<Kind, int>> first;  // the new timeline up to its fix at 300 ms
    bool dual;                                // the new timeline's pings
  };
  const Case cases[] = {
      {"fixes first", 60, {{F, 0}, {F, 100}, {P, 150}, {F, 200}, {P, 250}}, false},
      {"a ping first", 60, {{P, 50}, {F, 100}, {P, 150}, {F, 200}, {P, 250}}, false},
      {"a fix, then a ping", 60, {{F, 0}, {P, 50}, {F, 100}, {P, 150}, {F, 200}, {P, 250}}, false},
      {"pings only, until the fix at 300 ms", 60, {{P, 50}, {P, 150}, {P, 250}}, false},
      {"three hours back, dual heads", 3 * 3600, {{F, 0}, {F, 100}, {P, 150}, {F, 200}, {P, 250}}, true},
  };
  const int64_t oldStart = kBaseTime + 20000 * kSecond;
  // The two timelines' tracks lie far apart: 10° and 50° north.
  const auto oldLat = [](int64_t ms) { return 10.0 + ms * 1e-6; };
  const auto newLat = [](int64_t ms) { return 50.0 + ms * 1e-6; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedMain run;
    CPAVR_Main& main = run.main;
    const auto oldFix = [&](int64_t ms) { feed(main, spo(oldStart + ms * kMs, oldLat(ms), 20.0)); };
    // Ten seconds of the old timeline, each ping released by the fix after it.
    for (int k = 0; k <= 100; ++k) {
      oldFix(k * 100);
      if (k < 100) feed(main, mrzBytes(oldStart + (k * 100 + 50) * kMs, 1 + k));
    }
    ASSERT_EQ(run.module->pings.size(), 100u);
    // Waiting at the step: a ping that came after its later fix, two single
    // heads, a pair, and a first head whose partner never comes.
    feed(main, mrzBytes(oldStart + 9970 * kMs, 3019));
    feed(main, mrzBytes(oldStart + 10020 * kMs, 3020));
    feed(main, mrzBytes(oldStart + 10040 * kMs, 3021));
    feed(main, mrzBytes(oldStart + 10060 * kMs, 3022, 0, 2));
    feed(main, mrzBytes(oldStart + 10060 * kMs, 3022, 1, 2));
    feed(main, mrzBytes(oldStart + 10080 * kMs, 3023, 0, 2));
    using Released = std::vector<std::pair<int, int>>;
    const Released waiting{{3019, 0}, {3020, 0}, {3021, 0}, {3022, 0}, {3022, 1}, {3023, 0}};

    const int64_t newStart = oldStart - c.stepSeconds * kSecond;
    const int heads = c.dual ? 2 : 1;
    int counter = 5000;
    Released sent;
    std::map<int, double> between;  // the pings between two fixes of the new timeline: their latitude
    const auto newPing = [&](int64_t ms) {
      for (int fan = 0; fan < heads; ++fan) {
        feed(main, mrzBytes(newStart + ms * kMs, counter, fan, heads));
        sent.emplace_back(counter, fan);
      }
      ++counter;
    };
    int newFixes = 0;
    int newPings = 0;
    bool shown = false;
    const auto shows = [&] {
      const Released released = run.released();
      if (newFixes < 2 || newPings < 2) {
        EXPECT_EQ(released.size(), 100u) << newFixes << " fix(es), " << newPings << " ping(s) after the step";
        return;
      }
      if (shown) return;
      shown = true;
      // The step shows: the pings from before it have left, first, and
      // only the new timeline's wait.
      ASSERT_GE(released.size(), 106u);
      EXPECT_EQ(Released(released.begin() + 100, released.begin() + 106), waiting);
      EXPECT_EQ(main.interpolation().queuedPings() + released.size(), 106 + sent.size());
    };
    const auto newFix = [&](int64_t ms) {
      feed(main, spo(newStart + ms * kMs, newLat(ms), 30.0));
      ++newFixes;
      shows();
    };
    const auto newPingShown = [&](int64_t ms) {
      newPing(ms);
      ++newPings;
      shows();
    };
    for (std::size_t i = 0; i < c.first.size(); ++i) {
      const int ms = c.first[i].second;
      if (c.first[i].first == F) {
        newFix(ms);
      } else {
        if (std::any_of(c.first.begin(), c.first.end(), [&](const auto& d) { return d.first == F && d.second < ms; }))
          between[counter] = newLat(ms);
        newPingShown(ms);
      }
    }
    for (int k = 3; k <= 30; ++k) {
      newFix(k * 100);
      if (k == 30) break;
      between[counter] = newLat(k * 100 + 50);
      newPingShown(k * 100 + 50);
    }
    EXPECT_EQ(main.interpolation().queuedPings(), 0u);
    const auto& left = run.module->pings;
    ASSERT_EQ(left.size(), 100 + waiting.size() + sent.size());
    // From before the step: the one after its fix between the fixes around
    // it, the others as they came.
    EXPECT_EQ(left[100].latLongInfo, 2);
    EXPECT_NEAR(left[100].latitude, oldLat(9970), 1e-9);
    for (std::size_t i = 101; i < 106; ++i) {
      EXPECT_NE(left[i].latLongInfo, 2) << left[i].counter;
      EXPECT_EQ(left[i].latitude, 1.5) << left[i].counter;
    }
    // The new timeline: in its order, each with a position of its own, and
    // one after its first fix between the fixes around it.
    const Released released = run.released();
    EXPECT_EQ(Released(released.begin() + 106, released.end()), sent);
    for (std::size_t i = 106; i < left.size(); ++i) {
      const auto& p = left[i];
      EXPECT_EQ(p.latLongInfo, 2) << p.counter;
      EXPECT_GE(p.latitude, newLat(0)) << p.counter;
      EXPECT_LE(p.latitude, newLat(3000)) << p.counter;
      EXPECT_EQ(p.longitude, 30.0) << p.counter;
      const auto lat = between.find(p.counter);
      if (lat != between.end()) {
        EXPECT_NEAR(p.latitude, lat->second, 1e-9) << p.counter;
      }
    }
  }
}

// A step back of 10 to 20 s (a sounder's time source switching from GPS
// time to UTC steps it back 18 s): the new timeline's times lie within 10 s
// of the fixes from before the step. No fix from before the step positions a
// ping after it, and no fix after it is taken for a repeat of an old one with
// the same time: every fix goes on, every ping of the new timeline is
// interpolated between its own timeline's fixes. The same holds for a step
// forward (the switch back to GPS time).
TEST(InterpolationStep, StepBackOfTenToTwentySecondsMixesNoTimelines) {
  struct Case {
    int64_t stepSeconds;
    int64_t fixEveryMs;  // after the step
    bool straggler;      // a ping from before the step comes after the first fix of the new timeline
  };
  const Case cases[] = {{12, 100, false}, {15, 100, false}, {18, 100, false},
                        {-18, 100, false}, {18, 1000, false}, {15, 100, true}};
  const int64_t oldStart = kBaseTime + 1000 * kSecond;
  const auto oldLat = [](int64_t ms) { return 10.0 + ms * 1e-6; };
  const auto newLat = [](int64_t ms) { return 50.0 + ms * 1e-6; };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stepSeconds << " s, a fix every " << c.fixEveryMs << " ms"
                                    << (c.straggler ? ", a straggler" : ""));
    RecordedMain run;
    CPAVR_Main& main = run.main;
    // 12 s of fixes every 100 ms, a ping 50 ms after each; the last ping
    // waits for a fix that never comes.
    for (int k = 0; k <= 120; ++k) {
      feed(main, spo(oldStart + k * 100 * kMs, oldLat(k * 100), 20.0));
      feed(main, mrzBytes(oldStart + (k * 100 + 50) * kMs, 1 + k));
    }
    ASSERT_EQ(run.module->pings.size(), 120u);
    // The clock steps back on another track: 25 s at 10 pings a second.
    const int64_t newStart = oldStart + 12100 * kMs - c.stepSeconds * kSecond;
    int fixes = 0;
    for (int64_t ms = 0; ms <= 25000; ms += 50) {
      if (ms % c.fixEveryMs == 0) {
        feed(main, spo(newStart + ms * kMs, newLat(ms), 30.0));
        ++fixes;
        if (c.straggler && ms == 0) feed(main, mrzBytes(oldStart + 12080 * kMs, 122));
      }
      if (ms % 100 == 50) feed(main, mrzBytes(newStart + ms * kMs, 1000 + static_cast<int>(ms / 100)));
    }
    EXPECT_EQ(main.interpolation().queuedPings(), 0u);
    const auto& left = run.module->pings;
    const std::size_t waiting = c.straggler ? 2 : 1;  // at the step, as they came
    ASSERT_EQ(left.size(), 120 + waiting + 250);
    for (std::size_t i = 120; i < 120 + waiting; ++i) {
      EXPECT_EQ(left[i].counter, static_cast<int>(i) + 1);
      EXPECT_EQ(left[i].latitude, 1.5);
    }
    int mixed = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const auto& p = left[i];
      if (i >= 120 && i < 120 + waiting) continue;
      const bool before = i < 120;
      const int64_t k = before ? static_cast<int64_t>(i) : static_cast<int64_t>(i - 120 - waiting);
      EXPECT_EQ(p.counter, before ? k + 1 : 1000 + k);
      const int64_t ms = k * 100 + 50;
      const bool exact = p.latLongInfo == 2 && std::abs(p.latitude - (before ? oldLat(ms) : newLat(ms))) < 1e-9;
      mixed += !exact;
    }
    EXPECT_EQ(mixed, 0) << "pings not interpolated between their own timeline's fixes";
    EXPECT_EQ(std::count(run.module->types.begin(), run.module->types.end(), "#SPO"), 121 + fixes)
        << "fixes that did not go on";
  }
}

// Datagrams more than 10 s off the sounder's clock that do not go on as a
// timeline of their own (late, from a source that restarted, corrupt) make
// no step: the pings that wait for their fix while they come are
// interpolated as ever, the heads of each ping with one position, and the
// strays leave once, each pair together.
TEST(InterpolationStep, StraysOffTheClockMakeNoStep) {
  enum Kind { F, P };
  struct Stray {
    Kind kind;
    int64_t offsetMs;  // from the time of the main stream's datagram before it
    bool between;      // after the next pair of the main stream rather than at once
  };
  struct Case {
    const char* what;
    std::vector<Stray> strays;
    bool betweenHeads = false;  // the first ones between the two heads of a pair
  };
  const int64_t day = 86400LL * 1000;
  const Case cases[] = {
      {"two fixes 20 s late", {{F, -20000, false}, {F, -19900, false}}},
      {"two pings from the past", {{P, -30000, false}, {P, -29900, false}}},
      {"a late fix, then a late ping", {{F, -20000, false}, {P, -19950, false}}},
      {"a late fix and a late ping between the heads of a pair", {{F, -20000, false}, {P, -19950, false}}, true},
      {"two late fixes and two late pings, not in a row",
       {{F, -20000, false}, {P, -19950, true}, {F, -19900, true}, {P, -19850, true}}},
      {"a fix years ahead, a ping an hour back", {{F, 3 * 365 * day, false}, {P, -3600 * 1000, false}}},
      {"a ping and a fix a day ahead", {{P, day, false}, {F, day + 50, false}}},
  };
  const int64_t start = kBaseTime + 1000 * kSecond;
  const auto lat = [](int64_t ms) { return 10.0 + ms * 1e-6; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedMain run;
    CPAVR_Main& main = run.main;
    LogCapture log("CPAVR_Main");
    int counter = 1;
    std::map<int, int64_t> mainPings;  // counter: ms
    std::vector<int> strayPings;
    const auto head = [&](int64_t ms, int number, int fan) {
      feed(main, mrzBytes(start + ms * kMs, number, fan, 2));
    };
    std::size_t next = 0;
    const auto strays = [&](int64_t ms) {
      while (ms >= 2150 && next < c.strays.size() && (ms == 2150) != c.strays[next].between) {
        const Stray& stray = c.strays[next++];
        const int64_t at = ms + stray.offsetMs;
        if (stray.kind == F) {
          feed(main, spo(start + at * kMs, 70.0, 20.0));
        } else {
          strayPings.push_back(9000 + static_cast<int>(next));
          for (int fan = 0; fan < 2; ++fan) head(at, strayPings.back(), fan);
        }
        if (ms > 2150) break;  // one between two pairs of the main stream
      }
    };
    // A fix every 200 ms, a dual-head ping every 50 ms between; the strays
    // come while three pairs wait for the fix at 2200 ms.
    for (int64_t ms = 0; ms <= 4000; ms += 50) {
      if (ms % 200 == 0) {
        feed(main, spo(start + ms * kMs, lat(ms), 20.0));
      } else {
        mainPings[counter] = ms;
        head(ms, counter, 0);
        if (c.betweenHeads) strays(ms);
        head(ms, counter++, 1);
      }
      strays(ms);
    }
    EXPECT_EQ(main.interpolation().queuedPings(), 0u);
    const auto& left = run.module->pings;
    ASSERT_EQ(left.size(), 2 * (mainPings.size() + strayPings.size()));
    int lastMain = 0;
    for (std::size_t i = 0; i + 1 < left.size(); i += 2) {
      const auto& head0 = left[i];
      const auto& head1 = left[i + 1];
      ASSERT_EQ(head0.counter, head1.counter) << i;
      EXPECT_EQ(head0.fan, 0);
      EXPECT_EQ(head1.fan, 1);
      EXPECT_EQ(head0.latLongInfo, head1.latLongInfo) << head0.counter;
      EXPECT_EQ(head0.latitude, head1.latitude) << head0.counter;
      const auto found = mainPings.find(head0.counter);
      if (found == mainPings.end()) continue;  // a stray
      EXPECT_GT(head0.counter, lastMain);
      lastMain = head0.counter;
      EXPECT_EQ(head0.latLongInfo, 2) << head0.counter;
      EXPECT_NEAR(head0.latitude, lat(found->second), 1e-9) << head0.counter;
    }
    for (int number : strayPings) {
      EXPECT_EQ(std::count_if(left.begin(), left.end(), [&](const auto& p) { return p.counter == number; }), 2)
          << number;
    }
    EXPECT_EQ(log.count(log4cplus::INFO_LOG_LEVEL, "clock went"), 0);
  }
}

TEST_F(InterpolationTest, FixPairAcross180Degrees) {
  fix(1 * kSecond, 0.0, 179.9);
  fix(2 * kSecond, 0.2, -179.9);
  ping(kSecond + 500 * kMs, 1);
  ping(kSecond + 750 * kMs, 2);
  ping(kSecond + 250 * kMs, 3);
  fix(3 * kSecond, 0.4, -179.7);
  ASSERT_EQ(out().size(), 3u);  // in time order: 3, 1, 2
  EXPECT_EQ(out()[0].counter, 3);
  EXPECT_NEAR(out()[0].longitude, 179.95, 1e-9);
  EXPECT_EQ(out()[1].counter, 1);
  EXPECT_NEAR(std::fabs(out()[1].longitude), 180.0, 1e-9);
  EXPECT_NEAR(out()[1].latitude, 0.1, 1e-12);
  EXPECT_EQ(out()[2].counter, 2);
  EXPECT_NEAR(out()[2].longitude, -179.95, 1e-9);
}

TEST_F(InterpolationTest, NonFiniteFixLeavesThePositionAsItCame) {
  fix(1 * kSecond, 10.0, 20.0);
  fix(2 * kSecond, std::numeric_limits<double>::quiet_NaN(), 22.0);
  ping(kSecond + 500 * kMs, 1);
  fix(2 * kSecond + 500 * kMs, 11.0, std::numeric_limits<double>::infinity());
  ASSERT_EQ(out().size(), 1u);  // handed on, not held
  EXPECT_EQ(out()[0].latLongInfo, 1);
  EXPECT_DOUBLE_EQ(out()[0].latitude, 1.5);
  EXPECT_DOUBLE_EQ(out()[0].longitude, 2.5);
}

TEST_F(InterpolationTest, OversizePingIsDroppedAndTheOthersLeaveOnce) {
  LogCapture log("CPAVR_Main");
  fix(1 * kSecond, 10.0, 20.0);
  ping(kSecond + 100 * kMs, 1);
  // About 840 kB: 7000 soundings.
  feed(main, mrzBytes(kSecond + 200 * kMs, 2, 0, 1, 7000));
  ping(kSecond + 300 * kMs, 3);
  fix(2 * kSecond, 11.0, 22.0);
  ping(2 * kSecond + 100 * kMs, 4);
  fix(3 * kSecond, 12.0, 24.0);
  ASSERT_EQ(out().size(), 3u);
  EXPECT_EQ(out()[0].counter, 1);
  EXPECT_EQ(out()[1].counter, 3);
  EXPECT_EQ(out()[2].counter, 4);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "longer than 800000 bytes dropped"), 1);
  EXPECT_EQ(main.interpolation().queuedPings(), 0u);
}

TEST_F(InterpolationTest, FirstHeadWithoutPartnerLeavesAsItCame) {
  fix(1 * kSecond, 10.0, 20.0);
  ping(kSecond + 100 * kMs, 9, 0, 2);  // its partner never comes
  ping(kSecond + 200 * kMs, 10);
  for (int s = 2; s <= 11; ++s) fix(s * kSecond, 10.0 + s, 20.0);
  ASSERT_EQ(out().size(), 1u);  // the single-head ping
  EXPECT_EQ(out()[0].counter, 10);
  fix(11 * kSecond + 200 * kMs, 21.0, 20.0);  // 10 s of fixes since the first head
  ASSERT_EQ(out().size(), 2u);
  EXPECT_EQ(out()[1].counter, 9);
  EXPECT_EQ(out()[1].latLongInfo, 1);
  EXPECT_EQ(main.interpolation().queuedPings(), 0u);
}

TEST_F(InterpolationTest, OldFirstHeadDoesNotBlockItsKeyAfterTheCounterWraps) {
  fix(1 * kSecond, 10.0, 20.0);
  ping(kSecond + 100 * kMs, 77, 0, 2);  // left over, partner lost
  // 65536 pings later the counter comes round to 77 again.
  ping(40 * kSecond, 77, 0, 2);
  ASSERT_EQ(out().size(), 1u);  // the old one went on as it came
  EXPECT_EQ(out()[0].latLongInfo, 1);
  ping(40 * kSecond, 77, 1, 2);
  fix(40 * kSecond + 100 * kMs, 12.0, 24.0);
  // Back after a pause longer than the window: taken up once it has gone on
  // with two fixes and two pings.
  ping(40 * kSecond + 200 * kMs, 78, 0, 2);
  ping(40 * kSecond + 200 * kMs, 78, 1, 2);
  EXPECT_EQ(out().size(), 1u);
  fix(40 * kSecond + 300 * kMs, 12.0, 24.0);
  ASSERT_EQ(out().size(), 5u);
  EXPECT_EQ(out()[1].fan, 0);
  EXPECT_EQ(out()[1].latLongInfo, 2);  // the new pair is interpolated
  EXPECT_EQ(out()[2].fan, 1);
}

TEST_F(InterpolationTest, PingsWithoutFixesLeaveAfterTenSeconds) {
  for (int i = 0; i < 12; ++i) ping((1 + i) * kSecond, i);
  // The pings more than 10 s older than the newest went on as they came.
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(out()[0].counter, 0);
  EXPECT_EQ(out()[0].latLongInfo, 1);
  EXPECT_EQ(main.interpolation().queuedPings(), 11u);
}

// The interpolation alone, fed one small ping whose time and counter are set
// in place, and fixes on a line; what leaves is recorded.
struct BareInterpolation {
  struct Left {
    int counter;
    int latLongInfo;
  };
  BareInterpolation() : pingBytes(mrzBytes(kBaseTime, 0)) {}
  void ping(int64_t t, int counter, std::string* bytes = nullptr) {
    std::string& dgm = bytes != nullptr ? *bytes : pingBytes;
    vhall::le::put_u32(&dgm[12], static_cast<uint32_t>(t / kSecond));
    vhall::le::put_u32(&dgm[16], static_cast<uint32_t>(t % kSecond));
    vhall::le::put_u16(&dgm[24 + 2], static_cast<uint16_t>(counter));
    interpolation.queueDatagram(dgm.data(), static_cast<int32_t>(dgm.size()));
  }
  void fix(int64_t t) {
    const std::string dgm = spo(t, 10.0 + (t - kBaseTime) * 1e-12, 20.0);
    interpolation.queueDatagram(dgm.data(), static_cast<int32_t>(dgm.size()));
  }
  std::size_t interpolated() const {
    return static_cast<std::size_t>(
        std::count_if(pings.begin(), pings.end(), [](const Left& p) { return p.latLongInfo == 2; }));
  }
  std::string pingBytes;
  std::vector<Left> pings;
  CPingInterpolation interpolation{[this](const char* dgm, int32_t) {
    if (std::string(dgm + 4, 4) == "#MRZ")
      pings.push_back({vhall::le::u16(dgm + 24 + 2), vhall::le::u8(dgm + 24 + 12 + 120)});
  }};
};

// The hardest sounder, 200 "#MRZ" a second, through a fix gap of 8 s: the
// queue holds all 1,600 pings, and the fix after the gap releases every one
// of them interpolated.
TEST(InterpolationBounds, SmallPingsOfAnEightSecondFixGapAllLeaveInterpolated) {
  LogCapture log("CPAVR_Main");
  BareInterpolation bare;
  bare.fix(kBaseTime);
  bare.fix(kBaseTime + 200 * kMs);
  for (int i = 1; i <= 1600; ++i) bare.ping(kBaseTime + 200 * kMs + i * 5 * kMs, i);
  EXPECT_TRUE(bare.pings.empty());
  bare.fix(kBaseTime + 8250 * kMs);
  EXPECT_EQ(bare.pings.size(), 1600u);
  EXPECT_EQ(bare.interpolated(), 1600u);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "ping queue full"), 0);
}

// Gaps in the fixes longer than the bound holds (at 1,000 pings a second):
// the bound passes the oldest pings on as they came, in their order, and a
// warning tells how many at the fix after each gap; warnings come at most
// once per 10 s (a gap that ends sooner is told with the next), and while a
// long gap lasts, every 10 s. What remains is told at the end of processing.
TEST(InterpolationBounds, PingsTheBoundPassesOnAreToldPerGap) {
  LogCapture log("CPAVR_Main");
  BareInterpolation bare;
  int counter = 0;
  const auto gap = [&](int64_t fromMs, int64_t toMs) {  // a ping every ms
    for (int64_t ms = fromMs; ms < toMs; ++ms) bare.ping(kBaseTime + ms * kMs, counter++ & 0xFFFF);
  };
  const auto fixAt = [&](int64_t ms) { bare.fix(kBaseTime + ms * kMs); };
  const auto told = [&] {  // the count of each warning
    std::vector<int> counts;
    const std::regex count(": (\\d+) ping\\(s\\) passed on without interpolation");
    for (const std::string& text : log.texts(log4cplus::WARN_LOG_LEVEL)) {
      std::smatch m;
      if (std::regex_search(text, m, count)) counts.push_back(std::stoi(m[1]));
    }
    return counts;
  };
  const int over = 5000 - static_cast<int>(CPingInterpolation::kMaxPings);  // of a gap of 5 s

  fixAt(0);
  gap(1, 5001);
  EXPECT_EQ(bare.interpolation.queuedPings(), CPingInterpolation::kMaxPings);
  ASSERT_EQ(bare.pings.size(), static_cast<std::size_t>(over));
  for (int i = 0; i < over; ++i) EXPECT_EQ(bare.pings[i].counter, i);
  EXPECT_EQ(bare.interpolated(), 0u);
  EXPECT_EQ(told(), std::vector<int>{});  // the gap goes on
  fixAt(5001);
  EXPECT_EQ(told(), std::vector<int>{over});
  EXPECT_EQ(bare.interpolated(), CPingInterpolation::kMaxPings);
  for (int64_t ms = 6000; ms <= 24000; ms += 1000) fixAt(ms);
  gap(24001, 29001);
  fixAt(29001);
  EXPECT_EQ(told(), (std::vector<int>{over, over}));
  gap(29002, 34002);
  fixAt(34002);  // within 10 s of the last warning
  EXPECT_EQ(told(), (std::vector<int>{over, over}));
  fixAt(39001);
  EXPECT_EQ(told(), (std::vector<int>{over, over, over}));
  EXPECT_NE(log.texts(log4cplus::WARN_LOG_LEVEL).back().find("(" + std::to_string(3 * over) + " so far)"),
            std::string::npos);
  // 25 s without a fix: told every 10 s while it lasts, the rest at the end.
  gap(39002, 64002);
  EXPECT_EQ(told().size(), 5u);
  EXPECT_EQ(bare.interpolation.passOnAll(), CPingInterpolation::kMaxPings);
  const auto counts = told();
  ASSERT_EQ(counts.size(), 6u);
  EXPECT_EQ(counts[3] + counts[4] + counts[5], 25000 - static_cast<int>(CPingInterpolation::kMaxPings));
}

// Large pings among small ones, without fixes: the memory the queued pings
// hold stays within the byte bound, also where a small ping follows a large
// one out of the queue.
TEST(InterpolationBounds, QueuedPingsHoldNoMoreThanTheByteBound) {
  BareInterpolation bare;
  std::string large = mrzBytes(kBaseTime, 0, 0, 1, 5500);  // about 750 kB
  ASSERT_GT(large.size(), 700000u);
  ASSERT_LE(large.size(), CPingInterpolation::kMaxPingLength);
  std::size_t most = 0;
  int counter = 0;
  for (int i = 0; i < 400; ++i) {
    bare.ping(kBaseTime + counter * kMs, counter, i % 2 == 0 ? &large : nullptr);
    ++counter;
    most = std::max(most, bare.interpolation.queuedPingBytes());
  }
  EXPECT_GT(bare.pings.size(), 0u);  // the bytes bound passed some on
  EXPECT_LE(most, CPingInterpolation::kMaxPingBytes);
  // Small pings only, until every large one has gone on.
  for (std::size_t i = 0; i < CPingInterpolation::kMaxPings; ++i) {
    bare.ping(kBaseTime + counter * kMs, counter);
    ++counter;
  }
  EXPECT_LE(bare.interpolation.queuedPingBytes(), 2 * bare.pingBytes.size() * bare.interpolation.queuedPings());
}

TEST_F(InterpolationTest, FixQueueBoundDropsTheOldest) {
  LogCapture log("CPAVR_Main");
  const int n = static_cast<int>(CPingInterpolation::kMaxFixes) + 5;
  for (int i = 0; i < n; ++i) fix(kSecond + i * kMs, 10.0, 20.0);  // 1 kHz: all within 10 s
  EXPECT_EQ(main.interpolation().queuedFixes(), CPingInterpolation::kMaxFixes);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "position queue full"), 1);
}

TEST_F(InterpolationTest, PruningKeepsTenSecondsAndTheFixBeforeTheOldestPing) {
  fix(1 * kSecond, 10.0, 20.0);
  fix(2 * kSecond, 10.0, 20.0);
  fix(12 * kSecond, 10.0, 20.0);  // 11 s after 1 s, exactly 10 s after 2 s
  EXPECT_EQ(main.interpolation().queuedFixes(), 2u);
  ping(12 * kSecond + 500 * kMs, 1);
  for (int s = 13; s <= 30; ++s) {
    fix(s * kSecond, 10.0, 20.0, s == 30);  // unusable until 30 s
    if (s % 4 == 0) ping(s * kSecond, 100 + s);  // the sounder pings on
  }
  // 30 s: the pings leave between 12 s and 30 s; then 20 s..30 s remain.
  ASSERT_EQ(out().size(), 5u);
  EXPECT_EQ(main.interpolation().queuedFixes(), 1u);
  // A first head waiting for its partner keeps the last fix at or before it,
  // although that fix is more than 10 s older than the newest.
  ping(35 * kSecond, 2, 0, 2);
  fix(41 * kSecond, 11.0, 20.0);
  EXPECT_EQ(main.interpolation().queuedFixes(), 2u);  // 30 s and 41 s
  ping(35 * kSecond, 2, 1, 2);
  fix(42 * kSecond, 11.0, 20.0);
  ASSERT_EQ(out().size(), 7u);
  EXPECT_EQ(out()[5].latLongInfo, 2);
  EXPECT_NEAR(out()[5].latitude, 10.0 + 5.0 / 11.0, 1e-12);  // between 30 s and 41 s
  EXPECT_EQ(out()[6].latLongInfo, 2);
}

// A vessel on a curve: fixes every 100 ms.
double curveLat(int64_t ms) { return 60.0 + 0.001 * (1.0 - std::cos(ms * 1e-4)); }
double curveLon(int64_t ms) { return 10.0 + 0.002 * std::sin(ms * 1e-4); }

TEST_F(InterpolationTest, LateFixNeitherEmptiesTheQueueNorLeavesItsPlace) {
  const auto at = [](int64_t ms) { return kBaseTime + ms * kMs; };
  const auto curveFix = [&](int64_t ms) { fix(at(ms), curveLat(ms), curveLon(ms)); };
  for (int64_t ms = 100000; ms <= 110000; ms += 100) curveFix(ms);
  ASSERT_EQ(main.interpolation().queuedFixes(), 101u);
  // A fix 61 s late: the queue still holds the last 10 s of fixes.
  curveFix(49000);
  EXPECT_EQ(main.interpolation().queuedFixes(), 101u);
  ping(at(110050), 1);
  curveFix(110100);
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(out()[0].latLongInfo, 2);
  EXPECT_NEAR(out()[0].latitude, (curveLat(110000) + curveLat(110100)) / 2, 1e-12);
  EXPECT_NEAR(out()[0].longitude, (curveLon(110000) + curveLon(110100)) / 2, 1e-12);

  // A late fix within the window takes its place in time order.
  ping(at(105070), 2);
  curveFix(105050);
  ASSERT_EQ(out().size(), 2u);
  EXPECT_EQ(main.interpolation().queuedFixes(), 102u);
  EXPECT_NEAR(out()[1].latitude, (curveLat(105050) - curveLat(105100)) * 0.6 + curveLat(105100), 1e-12);
}

TEST_F(InterpolationTest, FixesFollowAClockThatStepsBack) {
  const auto at = [](int64_t ms) { return kBaseTime + ms * kMs; };
  const auto lineFix = [&](int64_t ms) { fix(at(ms), 10.0 + ms * 1e-6, 20.0); };
  for (int64_t ms = 2000000; ms <= 2010000; ms += 1000) lineFix(ms);
  // The source starts again 1000 s earlier (a replay from its start).
  lineFix(1000000);
  ping(at(1000050), 1);
  lineFix(1000100);
  ping(at(1000150), 2);
  lineFix(1000200);
  ASSERT_EQ(out().size(), 2u);
  EXPECT_EQ(out()[1].latLongInfo, 2);
  EXPECT_NEAR(out()[1].latitude, 10.0 + 1000150 * 1e-6, 1e-9);  // between 1000.1 s and 1000.2 s
  EXPECT_LE(main.interpolation().queuedFixes(), 3u);              // the fixes before the step are gone
}

// Fixes every 10 ms and no ping: the queue holds the last 10 s, 1001 fixes,
// from the tenth second on, after every fix of an hour (360 windows and
// nearly 90 times the queue's own cap, so that any growth shows), and every
// fix goes on once.
TEST_F(InterpolationTest, IdleHourOfFixesAt100HzStaysAtTheWindow) {
  std::string dgm = spo(kBaseTime, 59.9, 10.7);
  constexpr size_t kWindowFixes = 1001;
  static_assert(kWindowFixes < CPingInterpolation::kMaxFixes, "the window, not the cap, bounds the queue");
  int64_t firstWrong = -1;
  size_t wrongSize = 0;
  int64_t handedOn = 0;
  bool onlyFixes = true;
  const auto countHandedOn = [&] {
    handedOn += static_cast<int64_t>(module->types.size());
    onlyFixes = onlyFixes && std::all_of(module->types.begin(), module->types.end(),
                                         [](const std::string& t) { return t == "#SPO"; });
    module->types.clear();
  };
  const int64_t count = 3600LL * 100;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t t = kBaseTime + i * 10 * kMs;
    vhall::le::put_u32(&dgm[12], static_cast<uint32_t>(t / kSecond));
    vhall::le::put_u32(&dgm[16], static_cast<uint32_t>(t % kSecond));
    main.handleDatagram(dgm.data(), static_cast<int>(dgm.size()));
    const size_t queued = main.interpolation().queuedFixes();
    if (firstWrong < 0 && queued != std::min(static_cast<size_t>(i + 1), kWindowFixes)) {
      firstWrong = i;
      wrongSize = queued;
    }
    if (i % 4096 == 0) countHandedOn();
  }
  countHandedOn();
  EXPECT_EQ(firstWrong, -1) << "after fix " << firstWrong << ": " << wrongSize << " fixes queued";
  EXPECT_EQ(handedOn, count);  // every fix went on, once
  EXPECT_TRUE(onlyFixes);
  // Pinging again afterwards is interpolated at once.
  const int64_t end = kBaseTime + count * 10 * kMs;
  ping(end - 5 * kMs, 1);
  fix(end, 59.9, 10.7);
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(out()[0].latLongInfo, 2);
}

// ---- the interpolation itself ----

TEST(PingPositionInterpolation, EdgeCases) {
  const std::string before = spo(1 * kSecond, 10.0, 20.0);
  const std::string after = spo(3 * kSecond, 12.0, 24.0);
  const std::string atBefore = mrzBytes(1 * kSecond, 1);
  const std::string atAfter = mrzBytes(3 * kSecond, 1);
  const std::string earlier = mrzBytes(kSecond / 2, 1);  // before the first fix
  const std::string timeZero = mrzBytes(0, 1);
  double lat = 0, lon = 0;
  EXPECT_EQ(CPingInterpolation::interpolatePingPosition(atBefore.data(), before.data(), after.data(), &lat, &lon), 0);
  EXPECT_DOUBLE_EQ(lat, 10.0);
  EXPECT_DOUBLE_EQ(lon, 20.0);
  EXPECT_EQ(CPingInterpolation::interpolatePingPosition(atAfter.data(), before.data(), after.data(), &lat, &lon), 0);
  EXPECT_DOUBLE_EQ(lat, 12.0);
  // Both fixes the same one, later than the ping: that fix's position.
  EXPECT_EQ(CPingInterpolation::interpolatePingPosition(earlier.data(), before.data(), before.data(), &lat, &lon), 0);
  EXPECT_DOUBLE_EQ(lat, 10.0);
  EXPECT_EQ(CPingInterpolation::interpolatePingPosition(timeZero.data(), before.data(), after.data(), &lat, &lon), -1);
  EXPECT_EQ(CPingInterpolation::interpolatePingPosition(atBefore.data(), after.data(), before.data(), &lat, &lon), -1);
  EXPECT_EQ(CPingInterpolation::interpolatePingPosition(atBefore.data(), atAfter.data(), after.data(), &lat, &lon), -1);
  EXPECT_EQ(CPingInterpolation::interpolatePingPosition(atBefore.data(), before.data(), after.data(), nullptr, &lon), -1);
  // The largest header time difference stays far below the gap limit.
  const std::string last = spo(static_cast<int64_t>(UINT32_MAX) * kSecond, 12.0, 24.0);
  EXPECT_EQ(CPingInterpolation::interpolatePingPosition(atBefore.data(), before.data(), last.data(), &lat, &lon), 0);
}

struct AngleCase {
  double before;
  double after;
  double weight;
  double expected;
};

TEST(AngleInterpolation, LongitudeTakesTheShortWay) {
  const AngleCase cases[] = {
      {20.0, 22.0, 0.75, 20.5},      {179.9, -179.9, 0.5, -180.0}, {179.9, -179.9, 0.75, 179.95},
      {-179.9, 179.9, 0.75, -179.95}, {-170.0, 170.0, 0.5, -180.0}, {10.0, -10.0, 0.5, 0.0},
      {-1.0, 1.0, 0.25, 0.5},        {179.0, -179.0, 1.0, 179.0},   {179.0, -179.0, 0.0, -179.0},
  };
  for (const AngleCase& c : cases) {
    EXPECT_NEAR(angles::interpolateLongitude(c.before, c.after, c.weight), c.expected, 1e-9)
        << c.before << " " << c.after << " " << c.weight;
  }
  // Away from the wrap the plain formula, bit for bit.
  EXPECT_EQ(angles::interpolateLongitude(20.0, 22.0, 0.3), (20.0 - 22.0) * 0.3 + 22.0);
}

}  // namespace
