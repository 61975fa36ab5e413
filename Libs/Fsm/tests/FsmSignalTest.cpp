/*
 * Tests the signal-name catalogue, the machine's name lookup, and the payload rules of the signal
 * classes. Lookup goes through GetSignalName of an unstarted toy machine. A matching id gives the
 * name of its first row. An id without a row, including 0 which only the end row holds, is printed
 * as its decimal number. ExpectedCatalogue rebuilds the whole table from the ranges and lists it
 * was made of, so any added, moved or renamed row fails EveryRowInOrder. The FsmSignal tests check
 * how an expired timer becomes a signal and that length and payload stay consistent.
 */
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Fsm/FsmSignal.h"
#include "Fsm/SignalNameTable.h"
#include "ToyMachine.h"

namespace {

TEST(SignalNameTable, NamesAsPrintedInTraces)
{
    // GetSignalName is all that is needed here, so the machine is never started.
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
        // GetSignalName returns the output buffer, so its result can be compared as a string
        // directly.
        EXPECT_STREQ(fsm.GetSignalName(c.iSignal, szOut, sizeof szOut), c.szName) << c.iSignal;
    }
    // 521 rows including the {0, "END_OF_TABLE"} end row, which is the last.
    EXPECT_EQ(SignalNameTableRows, 521u);
    EXPECT_EQ(SignalNameTable[SignalNameTableRows - 1].iSignal, 0);
    EXPECT_STREQ(SignalNameTable[SignalNameTableRows - 1].szName, "END_OF_TABLE");
}

// The whole catalogue, row by row in table order, from its rules: ranges of
// ids with names made from the id, and the listed names.
std::vector<std::pair<int, std::string>> ExpectedCatalogue()
{
    std::vector<std::pair<int, std::string>> rows;
    // Appends one row in table order; duplicates are kept, because the table itself has them.
    const auto add = [&rows](int iSignal, const std::string& name) { rows.emplace_back(iSignal, name); };
    // One name per id from the first id on.
    const auto list = [&add](int iFirst, std::initializer_list<const char*> names) {
        // Consecutive ids from iFirst, one per name; for example, list(51060, {"GE Running", "GE
        // Stopped"}) gives 51060 and 51061.
        for (const char* name : names)
            add(iFirst++, name);
    };

    // "VTQEL_" + n, one trailing blank below 10.
    const int vtqel[][2] = {{0, 90},    {93, 98},   {100, 106}, {120, 124}, {130, 136}, {140, 140},
                            {150, 152}, {155, 157}, {160, 163}, {170, 183}, {201, 207}, {301, 311},
                            {350, 358}, {400, 401}, {403, 404}, {412, 422}, {450, 466}, {470, 475},
                            {491, 495}, {499, 510}, {614, 616}, {700, 707}, {750, 758}, {762, 762},
                            {888, 888}, {900, 901}, {950, 952}, {999, 1000}};
    // Inclusive ranges with the number as offset from 50000: {93, 98} gives ids 50093 to 50098
    // named VTQEL_93 to VTQEL_98, and ids below 10 get a trailing blank, as in "VTQEL_0 ". Ids
    // between ranges, such as 91, 92 and 402, have no row, so their lookup prints the number.
    for (const auto& range : vtqel)
        for (int n = range[0]; n <= range[1]; ++n)
            add(50000 + n, "VTQEL_" + std::to_string(n) + (n < 10 ? " " : ""));
    // Two-digit names: n 3 gives "P03" and n 10 gives "P10". P00 shares id 51000 with VTQEL_1000
    // added above, so a lookup of 51000 returns "VTQEL_1000".
    for (int n : {0, 1, 2, 3, 10, 20, 30, 40, 50, 51, 52, 53})
        add(51000 + n, std::string("P") + (n < 10 ? "0" : "") + std::to_string(n));
    list(51060, {"GE Running", "GE Stopped"});
    list(51098, {"PU0", "EAL"});
    for (int n : {0, 10, 11, 12, 13, 14, 20, 30})
        add(51100 + n, std::string("R") + (n < 10 ? "0" : "") + std::to_string(n));
    // Same two-digit pattern: 51207 is "S07" and 51252 is "S52"; 51299 follows as "SXX".
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52})
        add(51200 + n, std::string("S") + (n < 10 ? "0" : "") + std::to_string(n));
    add(51299, "SXX");
    // 14 names fill 52001 to 52014, so 52015 has no row and the next list starts at 52016.
    list(52001, {"DB_READ_ERROR", "DB_READ_COMPL", "START_LOG_NEW_LINE", "START_LOG_REP_LINE", "ERROR_FILE",
                 "ZQX_TIMEOUT", "ZQX_ERR_TIMEOUT", "CTRL_IGNORE_9999", "POSITION_TIMEOUT", "PRED_POS", "POSQUAL",
                 "FILE_SIZE_TIMEOUT", "INPUT_UDP5_FREQ_REP", "INPUT_UDP6_FREQ_REP"});
    list(52016, {"ZQX_RANGE_AND_DEPTH", "ZQX_POSITION", "ZQX_SOUND_VELOCITY_PROFILE", "ZQX_OP_RUNTIME",
                 "ZQX_INSTALLATION_PARAM", "ZQX_PING_DISP_DEPTH", "ZQX_ATTITUDE_VELOCITY", "ZQX_WATER_COLUMN",
                 "ZQX_STAVE", "ZQX_GENERIC", "ZQX_IPU", "ZQX_SV_PROBE", "ZQX_SPC_COMPATIBILITY",
                 "ZQX_MHC_COMPATIBILITY", "ZQX_SCOPE", "VHBINARY_TGM"});
    list(53000, {"SIG_START", "DB_READ_SUCCESS", "DB_READ_ERROR", "GRID_INIT", "WAIT_START", "PROCESS_FILE",
                 "DATA_PROCESSED", "SHUTDOWN", "NEW_DISK", "PAVR_PAUSE_PROSESSING", "PAVR_RESUME_PROSESSING",
                 "PAVR_RESUME_PROSESSING2", "PAVR_NMEA_INPUT_LOST"});
    // 43 names fill 54001 to 54043 (54030 is "REP_UPD_S00_PARAM " with its blank), so 54044 has no
    // row.
    list(54001, {"BCAST_COMPL", "STARTED_OK", "INIT_COMPL", "INIT_TIMEOUT", "TERMINATED", "STAT_COMPL",
                 "STAT_TIMEOUT", "INIT_PARAM", "BIST_COMPL", "START_COMPL", "PREP_COMPL", "CHANGE_COMPL",
                 "TERM_EXPIRED", "FINISH_TERM", "TEST_TIMER", "UPDATE_TIMEOUT", "BIST_TIMEOUT", "UPD_RUNT_PARAM",
                 "UPD_INST_PARAM", "SV_SAMPLE_TIMEOUT", "TERM_SSV_EXPIRED", "SSV_START_COMPL", "SSV_START_TIMEOUT",
                 "NEW_FILTERED_SV", "PU_OFF_TIMEOUT", "PU_INIT_TIMEOUT", "PU_INIT_FAILED", "REP_UPD_RUNT_PARAM",
                 "REP_UPD_INST_PARAM", "REP_UPD_S00_PARAM ", "PU_RESP_TIMEOUT ", "RESCAN_TIMEOUT ",
                 "NEW_ABS_COEFF ", "SVP_EDITOR_NO_RESP ", "INFORM_SVP_CHG ", "TIDE_START_TIMEOUT",
                 "TERM_TIDE_EXPIRED", "TIDE_START_COMPL", "KEEL_START_TIMEOUT", "TERM_KEEL_EXPIRED",
                 "KEEL_START_COMPL", "SVP_STARTUP_TIMEOUT", "NEW_ROV_PARAM"});
    // 54045 gets two rows: this one and TERM_LOGGER_EXPIRED from the list that restarts at 54045.
    // A lookup returns this first one, and LOGGER_START_COMPL lands on 54046.
    add(54045, "LOGGER_START_TIMEOUT");
    list(54045, {"TERM_LOGGER_EXPIRED", "LOGGER_START_COMPL", "BARO_START_TIMEOUT", "TERM_BARO_EXPIRED",
                 "BARO_START_COMPL", "GEODI_START_TIMEOUT", "TERM_GEODI_EXPIRED", "GEODI_START_COMPL",
                 "SVP_EDITOR_PROFILE"});
    list(54501, {"CUBE_INIT_SHEET", "CUBE_REP_GRID_ACT", "CUBE_REP_GRID_HAND", "CUBE_INIT_COMPL", "CUBE_INIT_ERROR",
                 "CUBE_INIT_IMP"});
    list(55001, {"INITIALIZE", "OPEN", "CLOSE", "ACTIVATE", "DEACTIVATE", "TERMINATE", "UPDATE DATA"});
    list(55100, {"LISTEN START", "LISTEN STOP", "LISTEN RETRY", "LISTEN END"});
    list(56001, {"GUI_TEST", "INIT_SYS_COMPL"});
    // The list restarts at 56002, so INIT_SYS_COMPL is in the table twice with the same id, and
    // the following names continue from 56003.
    list(56002, {"INIT_SYS_COMPL", "CHECK_CCU_ALIVE", "INIT_JAVAD_TRIMBLE"});
    list(56101, {"NEW_FILE_TIMEOUT", "ERROR_NO_LOGFILE", "WAIT_DATA_TIMEOUT"});
    list(57001, {"RAW DATA", "RAW_PROXY_DWN", "RAW_PROXY_UP"});
    list(58000, {"NMEA_START", "NMEA_GGA", "NMEA_HDT", "NMEA_DBT", "NMEA_DPT", "NMEA_HDM", "NMEA_VTG", "NMEA_GSV",
                 "NMEA_GSA", "NMEA_GST", "TULM_GPS", "NMEA_APB", "NMEA_XTE"});
    list(58101, {"SBC_RAW0", "SBC_CON0", "SBC_NME0"});
    // Six names fill 58201 to 58206; 58207 has no row before GRP_XXX at 58208.
    list(58201, {"GRP_3", "GRP_11", "GRP_111", "GRP_113", "GRP_10001", "GRP_10009"});
    list(58208, {"GRP_XXX", "GRP_4"});
    list(58300, {"JN_PR", "JN_PE", "JN_CS", "JN_GL", "JN_ST", "JN_D1", "JN_D2", "JN_D3", "JN_D4", "JN_MS", "JN_SV",
                 "JN_Q1", "JN_Q2", "JN_Q3"});
    add(59000, "PSIPG");
    add(59100, "TIDE");
    add(59200, "PKRAW");
    list(59351, {"CORVATH_BIN", "CORVATH_SRH", "CORVATH_SRH26", "CORVATH_P25", "CORVATH_P26", "CORVATH_P27"});
    add(59400, "VTS");
    list(60000, {"INITIALIZE", "TERMINATE", "OPEN", "CLOSE", "ACTIVATE", "DEACTIVATE", "CONNECT", "DISCONNECT",
                 "UPDATE", "DEBUG ENABLE", "DEBUG DISABLE", "DEBUG MASK"});
    // The 12 names from 60000 end at 60011, so TIMER 1 to 5 take 60012 to 60016 and USER 1 to 24
    // take 60017 to 60040.
    for (int n = 1; n <= 5; ++n)
        add(60011 + n, "TIMER " + std::to_string(n));
    for (int n = 1; n <= 24; ++n)
        add(60016 + n, "USER " + std::to_string(n));
    list(60041, {"FQ91BO_STAT_UPDATE", "INPUT_FREQ_REPORT"});
    // The negative ids and then the end row close the table, in this order.
    add(-1, "_TIMEHANDL");
    add(-2, "_TIMEOUT");
    add(-99, "_UNKNOWN");
    add(0, "END_OF_TABLE");
    return rows;
}

TEST(SignalNameTable, EveryRowInOrder)
{
    const auto expected = ExpectedCatalogue();
    ASSERT_EQ(expected.size(), 521u);
    ASSERT_EQ(SignalNameTableRows, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(SignalNameTable[i].iSignal, expected[i].first) << "row " << i;
        ASSERT_NE(SignalNameTable[i].szName, nullptr) << "row " << i;
        // The comparison is between std::string values, so the characters are compared, not the
        // pointers.
        EXPECT_EQ(SignalNameTable[i].szName, expected[i].second) << "row " << i;
    }
}

TEST(SignalNameTable, ShortOutputBufferIsCutNotOverrun)
{
    const toy::CToyFsm fsm;
    char szOut[6];
    // Six bytes hold five characters and the nul, so the name is cut to "PAVR_".
    EXPECT_STREQ(fsm.GetSignalName(53012, szOut, sizeof szOut), "PAVR_");
    // The number cut on purpose; the compiler is not to see the size and warn.
    volatile std::size_t size = sizeof szOut;
    // The numeric fallback is cut the same way: "-123456" becomes "-1234".
    EXPECT_STREQ(fsm.GetSignalName(-123456, szOut, size), "-1234");
}

TEST(FsmSignal, ExpiredTimerBecomesSignalWithItsOwnCopyOfThePayload)
{
    // A timer signal carries id -2 and a guard of ten 'T'; its target id 53013 is what it raises.
    CFsmTimeSignal timer(-2, 53013, 500, toy::Bytes("abc"), 3);
    std::strcpy(timer.szText, "note");
    EXPECT_EQ(timer.GetSignal(), -2);
    EXPECT_EQ(std::string(timer.acGuard, 10), std::string(10, 'T'));

    // Built from the timer: target id, text and a null owner carry over, the guard becomes ten
    // 'X', and the signal owns its data.
    CQELSignal fired(timer);
    EXPECT_EQ(fired.GetSignal(), 53013);
    EXPECT_STREQ(fired.szText, "note");
    EXPECT_EQ(fired.pOwner, nullptr);
    EXPECT_TRUE(fired.bOwnsData);
    EXPECT_EQ(std::string(fired.acGuard, 10), std::string(10, 'X'));
    ASSERT_EQ(fired.iLen, 3);
    ASSERT_NE(fired.pData, nullptr);
    // A separate allocation: the fired signal and the timer can each free their bytes.
    EXPECT_NE(fired.pData.get(), timer.pData.get());
    EXPECT_EQ(std::string(fired.pData.get(), 3), "abc");

    // A timer without bytes raises a signal with a null payload and a length of 0.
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
        // A signal built from a payload directly does not own its data, unlike one made from an
        // expired timer.
        EXPECT_FALSE(signal.bOwnsData);
        signal.FreeData();
        EXPECT_EQ(signal.pData, nullptr);
        EXPECT_EQ(signal.iLen, 0);
    }
}

} // namespace
