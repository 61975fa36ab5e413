/*
 * Checks the machine's trace output line by line against hand-built expected lines. RunAndTrace
 * runs a fixed two-signal sequence under a given mask and returns what the RecordingTrace sink
 * received. It also requires that every line was passed as the argument of "%s". The tests cover
 * mask bits one by one and combined, a '%' in the machine name, the cut of long data and job
 * texts, the queue-size warning and running without a sink.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ToyMachine.h"

namespace {

using namespace toy;

// The lines of the system's trace for the run below, written out by hand.
// Machine "PAVR_ZQ60_101" (cut to 12), signal 50006 ("VTQEL_6 ", row found,
// Idle -> Busy) whose job writes a job line, a data line and starts and stops
// a timer for 53012; then 4711 (no catalogue row, no table row) in Busy,
// whose default job writes a job line.
const std::string kHead = "\n\n*F: PAVR_ZQ60_10 ";
// The signal column pads the catalogue name, "VTQEL_6 " with its blank, to 17 characters plus a
// space. 4711 has no catalogue row and is printed as its number.
const std::string kSigRead = "S: VTQEL_6           ";
const std::string kSigOther = "S: 4711              ";
// "St:" marks a signal with a row in the machine's table; "ASt:" marks 4711, which has no row and
// runs the default job.
const std::string kStRead = "St:  Idle            --> Busy           ";
const std::string kStOther = "ASt: Busy            --> Busy           ";
// The column prefix: "*F: ", the name cut to 12 characters ("PAVR_ZQ60_101" loses its last digit)
// and 22 blanks.
const std::string kColumn = "*F: PAVR_ZQ60_10                      ";
const std::string kJobRead = kColumn + "Job: JobReadDB\n";
const std::string kData = kColumn + "Data: \n\tvalue 5";
// The timer lines name the target 53012 cut short and give the delay; the stop line shows a delay
// of 0.
const std::string kTimerStart = kColumn + "T+:  PAVR_NMEA_INPUT_L  Delay: 20000";
const std::string kTimerStop = kColumn + "T-:  PAVR_NMEA_INPUT_L  Delay: 0";
const std::string kJobOther = kColumn + "Job: JobDisregardSig";

std::vector<std::string> RunAndTrace(std::uint8_t uMask, const char* szName = "PAVR_ZQ60_101")
{
    RecordingTrace trace;
    {
        CToyFsm fsm(&trace, uMask, szName);
        fsm.onInit = [](CToyFsm& m) {
            m.Input(Sig(TOY_TRACE, "$VTQEL,6,\n\r"), true);
            m.Input(Sig(4711), true);
        };
        EXPECT_EQ(fsm.Start(0), 0);
        EXPECT_TRUE(fsm.WaitForRecords(2));
        EXPECT_EQ(fsm.GetState(), Busy);
    }
    for (const std::string& format : trace.Formats())
        EXPECT_EQ(format, "%s") << "a finished line is never used as a format";
    return trace.Lines();
}

TEST(FsmTrace, EachMaskBitSelectsItsLines)
{
    const struct
    {
        std::uint8_t uMask;
        std::vector<std::string> lines;
    } cases[] = {
        {0x00, {}},
        {0x01, {kHead + kStRead, kHead + kStOther}},
        {0x02, {kHead + kSigRead, kHead + kSigOther}},
        {0x04, {kHead, kJobRead, kHead, kJobOther}},
        {0x08, {kHead, kData, kHead}},
        {0x10, {kHead, kTimerStart, kTimerStop, kHead}},
        {0x1F,
         {kHead + kSigRead + kStRead, kJobRead, kData, kTimerStart, kTimerStop, kHead + kSigOther + kStOther,
          kJobOther}},
        {0x84, {kHead, kJobRead, kHead, kJobOther}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << int(c.uMask));
        EXPECT_EQ(RunAndTrace(c.uMask), c.lines);
    }
}

TEST(FsmTrace, PercentInTheMachineNameIsPrintedAsIs)
{
    // An eight-character name with format specifiers is padded to 12, four blanks, and printed
    // unchanged.
    const std::vector<std::string> lines = RunAndTrace(0x05, "%s%n%d%%");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "\n\n*F: %s%n%d%%     St:  Idle            --> Busy           ");
    EXPECT_EQ(lines[1], "*F: %s%n%d%%" + std::string(4 + 22, ' ') + "Job: JobReadDB\n");
}

TEST(FsmTrace, LongDataAndJobTextsAreCut)
{
    RecordingTrace trace;
    // The trace calls go to the sink directly; the machine does not need to be started.
    CToyFsm fsm(&trace, 0x0C);
    const std::string text(5000, 'd');
    fsm.TraceData("%s", text.c_str());
    fsm.TraceJob("%s", text.c_str());
    const std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Data lines stop at 1999 characters and job lines at 511, one less than their buffer sizes.
    EXPECT_EQ(lines[0].size(), 1999u);
    EXPECT_EQ(lines[0], kColumn + "Data: " + std::string(1999 - kColumn.size() - 6, 'd'));
    EXPECT_EQ(lines[1].size(), 511u);
    EXPECT_EQ(lines[1].substr(0, kColumn.size() + 5), kColumn + "Job: ");
}

TEST(FsmTrace, QueueWarningForTheEleventhAppendedSignalWhateverTheMask)
{
    RecordingTrace trace;
    {
        CToyFsm fsm(&trace, 0);
        // Nine appends and one head insert make 10 queued. The 11th signal, appended at the tail,
        // gives the one warning, with its name as printed in traces. The 12th goes to the head and
        // gives none, and a mask of 0 does not suppress the warning.
        fsm.onInit = [](CToyFsm& m) {
            for (int i = 0; i < 9; ++i)
                m.Input(Sig(7), true);
            m.Input(Sig(7), false);  // 10 queued, the last at the head: no warning
            m.Input(Sig(50006), true);  // the 11th, appended at the tail
            m.Input(Sig(7), false);  // 12 queued, but at the head: no warning
        };
        EXPECT_EQ(fsm.Start(0), 0);
        EXPECT_TRUE(fsm.WaitForRecords(12));
    }
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"\n*ExternalQ Input: VTQEL_6 . Queue size: 11\n"}));
}

TEST(FsmTrace, WithoutSinkNothingIsTraced)
{
    // All trace bits are set and more than ten signals are queued, so every trace path is reached
    // with a null sink; only the dispatch is checked.
    CToyFsm fsm(nullptr, 0x1F);
    fsm.onInit = [](CToyFsm& m) {
        for (int i = 0; i < 12; ++i)
            m.Input(Sig(TOY_TRACE), true);
    };
    ASSERT_EQ(fsm.Start(0), 0);
    EXPECT_TRUE(fsm.WaitForRecords(12));
}

} // namespace
