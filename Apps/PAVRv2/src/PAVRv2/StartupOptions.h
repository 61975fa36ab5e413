#pragma once
// Command-line options of the process: the option reader, the options of one
// start, the help text and the banner.
//
//   tagStartupOptions options;
//   if (ReadStartupOptions(argc, argv, options, std::cerr) != 0) ... usage
//   std::cerr << BannerText(options);

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

// Looks for the option word of the pattern (from its first '-' to the first
// blank, at most 39 characters) among argv[1..argc-1], exactly and
// case-sensitively; the first match counts. Each "%" conversion of the
// pattern takes the next argument and stores it through the next pointer:
// "c" int as atoi reads it, low 8 bits, into uint8_t; "d" double; "i" int;
// "l" 32-bit long; "x" int read as hexadecimal; "s" a pointer to the
// argument itself (const char*). A number beyond its type is held to the
// type's limit (atoi's overflow is undefined). A value missing at the end
// of the arguments leaves its variable as it was.
// Returns 2 when found, 1 when absent, 0 for a faulty pattern (reported on
// standard error).
int ReadArg(int argc, char** argv, const char* pattern, ...);

// The largest replay delay, either way, in the option's unit: it is stored
// x 1000 in an int.
constexpr int kMaxReplaySeconds = INT_MAX / 1000;

struct tagStartupOptions {
  std::string processName;  // -name, else $PAVR_DEF_PROCESS_NAME, else "PAVR_GENERIC"
  std::uint8_t traceMask = 0;  // -debug: low 8 bits of the number as atoi reads it, else 0
  int replayDelayMs = 0;  // -replay value as atoi reads it (within +-kMaxReplaySeconds) x 1000, else 0
  bool vuzoZerSocket = false;
  bool vuzoZerRealtimeTracks = false;
  bool nmeaGps = false;
  bool nmeaDpt = false;
  bool noConsole = false;
  std::string logFile;  // -logfile, else $PAVR_DEF_LOGFILE, else "Log.txt"
  std::string commandLine;  // every argument followed by one blank, at most 999 characters
  bool help = false;
};

// Reads every option (after "-help", which only sets help). Returns the
// number of options whose pattern the reader rejected; each writes its
// error line to err. A replay delay beyond what fits writes a warning line
// to err and is held to the largest that fits.
int ReadStartupOptions(int argc, char** argv, tagStartupOptions& options, std::ostream& err);

// The help lines (each begins with a line feed).
std::string HelpText();
// "Usage for debug:" + help + three line ends (the "-help" answer).
std::string HelpAnswer();
// The banner written at every start.
std::string BannerText(const tagStartupOptions& options);
