#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Fsm/FsmSignal.h"
#include "Fsm/SignalNameTable.h"
#include "ToyMachine.h"

namespace {

TEST(SignalNameTable, NamesAsPrintedInTraces)
{
    const toy::CToyFsm fsm;
    const struct
    {
        int iSignal;
        const char* szName;
    } cases[] = {
        {50000, "VTQEL_0 "},
        {50006, "VTQEL_6 "},
        {50010, "VTQEL_10"},
        {50090, "VTQEL_90"},
        {50091, "50091"},                 // gap 91-92
        {50093, "VTQEL_93"},
        {50402, "50402"},                 // gap in 400-404
        {51000, "VTQEL_1000"},            // before "P00" with the same id
        {51001, "P01"},
        {51060, "GE Running"},
        {51207, "S07"},
        {51252, "S52"},
        {51299, "SXX"},
        {52015, "52015"},
        {52031, "VHBINARY_TGM"},
        {53012, "PAVR_NMEA_INPUT_LOST"},
        {53013, "53013"},
        {54030, "REP_UPD_S00_PARAM "},
        {54044, "54044"},
        {54045, "LOGGER_START_TIMEOUT"},  // first of two rows
        {54046, "LOGGER_START_COMPL"},
        {55007, "UPDATE DATA"},
        {56002, "INIT_SYS_COMPL"},
        {58011, "NMEA_APB"},
        {58207, "58207"},
        {58313, "JN_Q3"},
        {59100, "TIDE"},
        {60016, "TIMER 5"},
        {60040, "USER 24"},
        {60042, "INPUT_FREQ_REPORT"},
        {-1, "_TIMEHANDL"},
        {-2, "_TIMEOUT"},
        {-99, "_UNKNOWN"},
        {0, "0"},                         // the end row never matches
        {-5, "-5"},
    };
    for (const auto& c : cases)
    {
        char szOut[64];
        EXPECT_STREQ(fsm.GetSignalName(c.iSignal, szOut, sizeof szOut), c.szName) << c.iSignal;
    }
    EXPECT_EQ(SignalNameTableRows, 521u);
    EXPECT_EQ(SignalNameTable[SignalNameTableRows - 1].iSignal, 0);
    EXPECT_STREQ(SignalNameTable[SignalNameTableRows - 1].szName, "END_OF_TABLE");
}

TEST(SignalNameTable, ShortOutputBufferIsCutNotOverrun)
{
    const toy::CToyFsm fsm;
    char szOut[6];
    EXPECT_STREQ(fsm.GetSignalName(53012, szOut, sizeof szOut), "PAVR_");
    EXPECT_STREQ(fsm.GetSignalName(-123456, szOut, sizeof szOut), "-1234");
}

TEST(FsmSignal, ExpiredTimerBecomesSignalWithItsOwnCopyOfThePayload)
{
    CFsmTimeSignal timer(-2, 53013, 500, toy::Bytes("abc"), 3);
    std::strcpy(timer.szText, "note");
    EXPECT_EQ(timer.GetSignal(), -2);
    EXPECT_EQ(std::string(timer.acGuard, 10), std::string(10, 'T'));

    CQELSignal fired(timer);
    EXPECT_EQ(fired.GetSignal(), 53013);
    EXPECT_STREQ(fired.szText, "note");
    EXPECT_EQ(fired.pOwner, nullptr);
    EXPECT_TRUE(fired.bOwnsData);
    EXPECT_EQ(std::string(fired.acGuard, 10), std::string(10, 'X'));
    ASSERT_EQ(fired.iLen, 3);
    ASSERT_NE(fired.pData, nullptr);
    EXPECT_NE(fired.pData.get(), timer.pData.get());
    EXPECT_EQ(std::string(fired.pData.get(), 3), "abc");

    const CFsmTimeSignal empty(-2, 53012, 0, nullptr, 0);
    const CQELSignal none(empty);
    EXPECT_EQ(none.pData, nullptr);
    EXPECT_EQ(none.iLen, 0);
}

TEST(FsmSignal, LengthAndPayloadAgree)
{
    // A length without bytes (or bytes without a length) never lets a job
    // read past what the signal holds.
    const struct
    {
        bool bBytes;
        int iLength;
        int iExpectedLen;
    } cases[] = {{true, 4, 4}, {true, 0, 0}, {true, -3, 0}, {false, 7, 0}, {false, 0, 0}};
    for (const auto& c : cases)
    {
        CQELSignal signal(5, c.bBytes ? toy::Bytes("abcd") : nullptr, c.iLength);
        EXPECT_EQ(signal.iLen, c.iExpectedLen);
        EXPECT_EQ(signal.pData != nullptr, c.iExpectedLen > 0);
        EXPECT_FALSE(signal.bOwnsData);
        signal.FreeData();
        EXPECT_EQ(signal.pData, nullptr);
        EXPECT_EQ(signal.iLen, 0);
    }
}

} // namespace
