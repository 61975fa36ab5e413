// Options, help, banner and the debug stream of the process start-up.

#include "PAVRv2/Q_DebugStream.h"
#include "PAVRv2/StartupOptions.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns a list of strings into an argc/argv pair: `pointers` holds the start of each string in
// `texts`, followed by a null entry, as argv ends.
struct Args {
  explicit Args(std::vector<std::string> list) : texts(std::move(list)) {
    for (auto& t : texts) pointers.push_back(&t[0]);
    pointers.push_back(nullptr);
  }
  int argc() const { return int(texts.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

// Parses `list` into a fresh options record; whatever the parser writes to its error stream is
// dropped, and its return value is only passed back when `rejected` is given.
tagStartupOptions Read(std::vector<std::string> list, int* rejected = nullptr) {
  Args args(std::move(list));
  tagStartupOptions o;
  std::ostringstream err;
  const int r = ReadStartupOptions(args.argc(), args.argv(), o, err);
  if (rejected != nullptr) *rejected = r;
  return o;
}

// ReadArg answers 2 when the option is present, 1 when it is absent, and 0 when the pattern itself
// is unusable (no leading dash, or an unknown conversion such as %q).
TEST(ReadArg, ConversionsAndResults) {
  Args args({"prog", "-a", "300", "-b", "2.5", "-c", "-7", "-x", "ff", "-s", "text", "-l", "12"});
  std::uint8_t c = 0;
  double d = 0;
  int i = 0, x = 0;
  std::int32_t l = 0;
  const char* s = nullptr;
  EXPECT_EQ(2, ReadArg(args.argc(), args.argv(), "-a %c", &c));
  // %c keeps the low 8 bits of the number: 300 - 256 = 44.
  EXPECT_EQ(44, c);  // low 8 bits of 300
  EXPECT_EQ(2, ReadArg(args.argc(), args.argv(), "-b %d", &d));
  EXPECT_DOUBLE_EQ(2.5, d);
  EXPECT_EQ(2, ReadArg(args.argc(), args.argv(), "-c %i", &i));
  EXPECT_EQ(-7, i);
  // %i follows the number's prefix: "0x10" is hexadecimal 16, "020" is octal 16, and "-0X1f" is
  // -31.
  Args prefixed({"prog", "-h", "0x10", "-o", "020", "-n", "-0X1f"});
  for (const char* pattern : {"-h %i", "-o %i"}) {
    EXPECT_EQ(2, ReadArg(prefixed.argc(), prefixed.argv(), pattern, &i));
    EXPECT_EQ(16, i) << pattern;
  }
  EXPECT_EQ(2, ReadArg(prefixed.argc(), prefixed.argv(), "-n %i", &i));
  EXPECT_EQ(-31, i);
  EXPECT_EQ(2, ReadArg(args.argc(), args.argv(), "-x %x", &x));
  EXPECT_EQ(255, x);
  EXPECT_EQ(2, ReadArg(args.argc(), args.argv(), "-s %s", &s));
  EXPECT_STREQ("text", s);
  EXPECT_EQ(2, ReadArg(args.argc(), args.argv(), "-l %l", &l));
  EXPECT_EQ(12, l);
  EXPECT_EQ(1, ReadArg(args.argc(), args.argv(), "-missing %i", &i));
  EXPECT_EQ(0, ReadArg(args.argc(), args.argv(), "no dash"));
  EXPECT_EQ(0, ReadArg(args.argc(), args.argv(), "-a %q", &i));
  // A value missing at the end leaves the variable as it was.
  Args last({"prog", "-debug"});
  std::uint8_t mask = 9;
  // The option is found, so the answer is still 2, but there is no value after it to convert.
  EXPECT_EQ(2, ReadArg(last.argc(), last.argv(), "-debug %c", &mask));
  EXPECT_EQ(9, mask);
}

// Without arguments the name and log file come from PAVR_DEF_PROCESS_NAME and PAVR_DEF_LOGFILE, or
// from built-in names when these are unset; the command line is each argument followed by a space,
// so "prog" becomes "prog ".
TEST(StartupOptions, DefaultsFromEnvironmentOrBuiltIn) {
  unsetenv("PAVR_DEF_PROCESS_NAME");
  unsetenv("PAVR_DEF_LOGFILE");
  tagStartupOptions o = Read({"prog"});
  EXPECT_EQ("PAVR_GENERIC", o.processName);
  EXPECT_EQ("Log.txt", o.logFile);
  EXPECT_EQ(0, o.traceMask);
  EXPECT_EQ("prog ", o.commandLine);
  setenv("PAVR_DEF_PROCESS_NAME", "PAVR_ZQ60_7", 1);
  setenv("PAVR_DEF_LOGFILE", "my.log", 1);
  o = Read({"prog", "-name"});  // a text option without a value counts as absent
  EXPECT_EQ("PAVR_ZQ60_7", o.processName);
  EXPECT_EQ("my.log", o.logFile);
  // Unset again so that later tests see the built-in defaults.
  unsetenv("PAVR_DEF_PROCESS_NAME");
  unsetenv("PAVR_DEF_LOGFILE");
}

TEST(StartupOptions, Table) {
  int rejected = -1;
  // The replay value is in seconds and is stored as milliseconds (5 → 5000); the final "-name
  // second" is ignored.
  tagStartupOptions o = Read({"prog", "-name", "PAVR_ZQ60_101", "-debug", "31", "-replay", "5", "-Nmea_Gps",
                              "-noconsole", "-debug_vuzozer_socket", "-logfile", "x.txt", "-name", "second"},
                             &rejected);
  EXPECT_EQ(0, rejected);
  EXPECT_EQ("PAVR_ZQ60_101", o.processName);  // the first occurrence counts
  EXPECT_EQ(31, o.traceMask);
  EXPECT_EQ(5000, o.replayDelayMs);
  EXPECT_TRUE(o.nmeaGps);
  EXPECT_FALSE(o.nmeaDpt);
  EXPECT_TRUE(o.noConsole);
  EXPECT_TRUE(o.vuzoZerSocket);
  EXPECT_FALSE(o.vuzoZerRealtimeTracks);
  EXPECT_EQ("x.txt", o.logFile);
  // Every option is searched among all arguments.
  o = Read({"prog", "-name", "-debug", "1"});
  // "-name" takes the next argument even when it is itself an option, and "-debug 1" is still
  // found after it.
  EXPECT_EQ("-debug", o.processName);
  EXPECT_EQ(1, o.traceMask);
  // Exact matches only; a mask that is not a number is 0.
  o = Read({"prog", "-nmea_gps", "-Debug", "5", "-debug", "abc"});
  // "-nmea_gps" and "-Debug" differ in case from the real options, so they are not matched; atoi
  // gives 0 for "abc".
  EXPECT_FALSE(o.nmeaGps);
  EXPECT_EQ(0, o.traceMask);
  o = Read({"prog", "-x", "-help"});
  // "-help" is recognised anywhere, even after an unknown option.
  EXPECT_TRUE(o.help);
}

// The numeric options: the leading number, 0 without one; the mask as atoi
// reads it (decimal), keeping the low 8 bits of any number; the replay delay
// as %i reads it (hexadecimal after "0x", octal after another leading 0),
// held to what fits in an int once multiplied by 1000, with a warning.
TEST(StartupOptions, NumericOptionsAsTheirConversionsReadThem) {
  // The clamp works on the value in seconds: 3000000 exceeds 2147483, so it is held to 2147483 ×
  // 1000 = 2147483000 and a warning is written, while 2147483 itself fits without one. "08" reads
  // as 0 because 8 is not an octal digit, and "0x" gives 0. For the mask, "0x1f" is 0 under atoi,
  // and -1 keeps its low 8 bits as 255.
  const struct {
    std::vector<std::string> args;
    int replayMs;
    int mask;
    bool warned;
  } cases[] = {
      {{"-replay", "5"}, 5000, 0, false},
      {{"-replay", "86400"}, 86400000, 0, false},
      {{"-replay", "0"}, 0, 0, false},
      {{"-replay", "3000000"}, 2147483000, 0, true},
      {{"-replay", "2147483"}, 2147483000, 0, false},
      {{"-replay", "-5"}, -5000, 0, false},
      {{"-replay", "-2147484"}, -2147483000, 0, true},
      {{"-replay", "5x"}, 5000, 0, false},
      {{"-replay", "abc"}, 0, 0, false},
      {{"-replay", "99999999999999999999"}, 2147483000, 0, true},
      {{"-replay", "0x10"}, 16000, 0, false},
      {{"-replay", "020"}, 16000, 0, false},
      {{"-replay", "-0x10"}, -16000, 0, false},
      {{"-replay", " 0X1f"}, 31000, 0, false},
      {{"-replay", "0x"}, 0, 0, false},
      {{"-replay", "08"}, 0, 0, false},
      {{"-replay", "0x7fffffffffffffffff"}, 2147483000, 0, true},
      {{"-debug", "010"}, 0, 10, false},
      {{"-debug", "0x1f"}, 0, 0, false},
      {{"-debug", "31"}, 0, 31, false},
      {{"-debug", "300"}, 0, 44, false},  // the low 8 bits of a mask
      {{"-debug", "-1"}, 0, 255, false},
      {{"-debug", "8x"}, 0, 8, false},
      {{"-debug", "99999999999"}, 0, 255, false},  // held to the largest int: its low 8 bits
  };
  // Each case runs after "prog". It checks that the options are accepted, that the delay and mask
  // are as expected, that the range warning appears exactly when expected, and that the banner
  // shows the delay.
  for (const auto& c : cases) {
    std::vector<std::string> list{"prog"};
    list.insert(list.end(), c.args.begin(), c.args.end());
    Args args(list);
    tagStartupOptions o;
    std::ostringstream err;
    EXPECT_EQ(0, ReadStartupOptions(args.argc(), args.argv(), o, err));
    const std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(c.replayMs, o.replayDelayMs) << what;
    EXPECT_EQ(c.mask, o.traceMask) << what;
    EXPECT_EQ(c.warned, err.str().find("Warning: " + c.args[0] + ": \"" + c.args[1] + "\" is outside -2147483 to "
                                       "2147483; ") != std::string::npos)
        << what << ": " << err.str();
    // Only the range warning writes to the error stream; in every other case it stays empty.
    EXPECT_EQ(c.warned, !err.str().empty()) << what << ": " << err.str();
    EXPECT_NE(std::string::npos, BannerText(o).find("Delay = " + std::to_string(c.replayMs) + "ms\n")) << what;
  }
  // The reader itself holds numbers beyond int to its limits.
  Args huge({"prog", "-i", "99999999999", "-c", "-99999999999"});
  int i = 0;
  std::uint8_t mask = 0;
  EXPECT_EQ(2, ReadArg(huge.argc(), huge.argv(), "-i %i", &i));
  // 99999999999 is held to INT_MAX instead of wrapping around.
  EXPECT_EQ(INT_MAX, i);
  EXPECT_EQ(2, ReadArg(huge.argc(), huge.argv(), "-c %c", &mask));
  EXPECT_EQ(0, mask);  // low 8 bits of INT_MIN
}

// 200 copies of "argument " add 1800 characters to "prog ", but the stored command line is cut to
// 999 characters.
TEST(StartupOptions, CommandLineKeptWithinItsBuffer) {
  std::vector<std::string> list{"prog"};
  for (int i = 0; i < 200; ++i) list.push_back("argument");
  const tagStartupOptions o = Read(list);
  EXPECT_EQ(999u, o.commandLine.size());
}

TEST(StartupOptions, BannerAndHelpTexts) {
  tagStartupOptions o = Read({"prog", "-name", "PAVR_ZQ60_101", "-debug", "31", "-replay", "5"});
  const std::string banner = BannerText(o);
  const std::string dashes(60, '-');
  // The banner prints the mask in lowercase hexadecimal (31 → 0x1f) and the delay in milliseconds;
  // the log file falls back to Log.txt.
  const std::string expected = dashes + "\n-----------------  HandleBRQ  --  Release  -----------------\n" + dashes +
                               "\n- Command Line Options (default values if not set)\n" + dashes +
                               "\n"
                               "- ProcessName                : PAVR_ZQ60_101\n"
                               "- Debug                      : 0x1f\n"
                               "- Replay                     : Delay = 5000ms\n"
                               "- DebugVuzoZerSocket         : 0\n"
                               "- DebugVuzoZerRealtimeTracks : 0\n"
                               "- NmeaGps                    : 0\n"
                               "- NmeaDpt                    : 0\n"
                               "- Log file                   : Log.txt\n"
                               "- Noconsole                  : 0\n" +
                               dashes + "\n";
  unsetenv("PAVR_DEF_LOGFILE");
  EXPECT_EQ(expected, banner);
  o = Read({"prog", "-debug", "300"});
  // A mask of 300 is stored as 44 and so printed as 0x2c.
  EXPECT_NE(std::string::npos, BannerText(o).find("- Debug                      : 0x2c\n"));
  o = Read({"prog"});
  EXPECT_NE(std::string::npos, BannerText(o).find("- Debug                      : 0x0\n"));

  const std::string help = HelpText();
  // The help text begins directly with a newline and the tab before "-name"; each option's
  // description starts in a fixed column.
  EXPECT_EQ(0u, help.find("\n\t-name \"process name\"           - Name of the HandleBRQ process."));
  EXPECT_NE(std::string::npos, help.find("\n\t-debug arg                     - Arg is sum of selected choices:"
                                         "\n\t                                 1=Trans, 2=Sig, 4=Job, 8=Data, "
                                         "16=Timers, 31=All."));
  EXPECT_NE(std::string::npos, help.find("\n\t-debug_vuzozer_realtime_tracks - Use to turn on "
                                         "vuzoZer-debug-realtime-tracks."));
  EXPECT_NE(std::string::npos, help.find("\n\t-logfile \"file name\"           - Use to log to file."));
  // HelpAnswer is the help text with "Usage for debug:" in front and three newlines after it.
  EXPECT_EQ("Usage for debug:" + help + "\n\n\n", HelpAnswer());
}

TEST(QDebugStream, LinesBecomeSignals) {
  std::ostringstream stream;
  QStringList texts;
  {
    // While `redirect` exists, text written to `stream` is turned into updateText signals, one per
    // line with the newline removed.
    Q_DebugStream redirect(stream);
    QObject::connect(&redirect, &Q_DebugStream::updateText, [&texts](const QString& t) { texts << t; });
    stream << "a\nb\n";
    stream.flush();
    // After "a\nb\n" and a flush the signals are "a", "b" and an empty string.
    EXPECT_EQ((QStringList{"a", "b", ""}), texts);
    texts.clear();
    stream << "plain";
    // Text without a newline is still sent as a whole write.
    EXPECT_EQ(QStringList{"plain"}, texts);
    texts.clear();
    stream.put('\n');
    stream.put('x');
    // A single newline sends an empty string, while a lone 'x' sends nothing.
    EXPECT_EQ(QStringList{""}, texts);
  }
  stream << "after";
  // Once `redirect` is gone, only "after" reaches the string stream; the earlier text went out as
  // signals and never entered it.
  EXPECT_EQ("after", stream.str());  // the old buffer is back
}

}  // namespace
