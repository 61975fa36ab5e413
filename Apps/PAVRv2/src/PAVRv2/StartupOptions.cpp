/*
 * Reads the process's command line. ReadArg finds one option word in argv and converts the
 * arguments after it through the caller's pointers, following the pattern's conversions.
 * ReadStartupOptions calls it once per option to fill a fresh tagStartupOptions, falling back to
 * environment variables for the name and log file, and counts the patterns it rejects. HelpText
 * and BannerText lay out fixed-column text from these options.
 */
#include "PAVRv2/StartupOptions.h"

#include "SurveyDb/IntSetting.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

// The number at the start of the text as strtol reads it in `base` (blanks,
// a sign, digits; base 0 as scanf's %i: "0x" hexadecimal, another leading 0
// octal), held to [low, high] instead of overflowing.
long long LeadingNumber(const char* text, int base, long long low, long long high) {
  errno = 0;
  // With no end pointer, trailing text is ignored: "12abc" gives 12, text with no digits gives 0,
  // and "99999999999" held to the int range gives INT_MAX.
  const long long value = std::strtoll(text, nullptr, base);  // saturates at the long long limits
  return value < low ? low : value > high ? high : value;
}

}  // namespace

int ReadArg(int argc, char** argv, const char* pattern, ...) {
  // Text before the first '-' is ignored, so the option word may follow a label.
  const char* dash = pattern != nullptr ? std::strchr(pattern, '-') : nullptr;
  if (dash == nullptr) {
    std::cerr << "\n" << "\nReadArg: Missing '-' in call argument." << "\n";
    return 0;
  }
  char option[40];
  std::size_t n = std::strcspn(dash, " ");
  if (n > sizeof option - 1) n = sizeof option - 1;
  std::memcpy(option, dash, n);
  option[n] = '\0';

  int match = 0;
  // argv[0] is the program and is never compared.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], option) == 0) {
      match = i;
      break;
    }
  }
  // An absent option returns before va_start, so no output pointer is touched.
  if (match == 0) return 1;

  va_list args;
  va_start(args, pattern);
  // The values are taken by position after the match, whatever they look like: "-name -debug"
  // makes "-debug" the name.
  int next = match + 1;
  int result = 2;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p != '%') continue;
    // A pattern ending in '%' yields '\0' here, which the default branch reports as a fault.
    const char kind = *++p;
    const char* value = next < argc ? argv[next] : nullptr;
    // The position moves on even when the value is missing, so each conversion keeps to its own
    // argument.
    ++next;
    switch (kind) {
      case 'c': {
        auto* out = va_arg(args, std::uint8_t*);
        // Only the low byte is kept: "300" gives 44 and "-1" gives 255.
        if (value != nullptr) *out = static_cast<std::uint8_t>(LeadingNumber(value, 10, INT_MIN, INT_MAX) & 0xFF);
        break;
      }
      case 'd': {
        auto* out = va_arg(args, double*);
        if (value != nullptr) *out = std::atof(value);
        break;
      }
      case 'i': {
        auto* out = va_arg(args, int*);
        // Base 0: "0x10" and "020" both give 16.
        if (value != nullptr) *out = static_cast<int>(LeadingNumber(value, 0, INT_MIN, INT_MAX));
        break;
      }
      case 'l': {
        auto* out = va_arg(args, std::int32_t*);
        if (value != nullptr) *out = static_cast<std::int32_t>(LeadingNumber(value, 10, INT32_MIN, INT32_MAX));
        break;
      }
      case 'x': {
        auto* out = va_arg(args, int*);
        // strtoll's base 16 accepts an optional "0x", so "ff" and "0xff" both give 255.
        if (value != nullptr) *out = static_cast<int>(LeadingNumber(value, 16, INT_MIN, INT_MAX));
        break;
      }
      case 's': {
        auto* out = va_arg(args, const char**);
        // Points into argv itself and stays valid only as long as argv does.
        if (value != nullptr) *out = value;
        break;
      }
      default:
        std::cerr << "\n" << "\nReadArg: Faulty unnamed argument type" << "\n";
        result = 0;
        break;
    }
    // The first faulty conversion ends the loop; values already stored stay written.
    if (result == 0 || kind == '\0') break;
  }
  va_end(args);
  return result;
}

namespace {

// "\n\t" + the option column padded to 31 + "- " + the description.
std::string HelpLine(const std::string& column, const std::string& description) {
  std::string line = "\n\t" + column;
  // Pads the line to 33 characters counting "\n\t", so the descriptions line up: "-noconsole" gets
  // 21 blanks, and a column over 31 characters gets none.
  if (line.size() < 2 + 31) line.append(2 + 31 - line.size(), ' ');
  return line + "- " + description;
}

std::string BannerLine(const char* label, const std::string& value) {
  std::string line = std::string("- ") + label;
  // Puts the colon at column 29: "- Debug" (7 characters) gets 22 blanks.
  if (line.size() < 29) line.append(29 - line.size(), ' ');
  return line + ": " + value + "\n";
}

const char* EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty is returned as the empty text, not the fallback.
  return value != nullptr ? value : fallback;
}

}  // namespace

std::string HelpText() {
  std::string text;
  text += HelpLine("-name \"process name\"", "Name of the HandleBRQ process.");
  text += HelpLine("-debug arg", "Arg is sum of selected choices:");
  // 33 blanks after the tab put this continuation under the description text, two past the "- ".
  text += "\n\t" + std::string(33, ' ') + "1=Trans, 2=Sig, 4=Job, 8=Data, 16=Timers, 31=All.";
  text += HelpLine("-replay arg", "Arg is the xyz send-delay in milliseconds.");
  text += HelpLine("-debug_vuzozer_socket", "Use to turn on vuzoZer-debug-socket-transfer.");
  text += HelpLine("-debug_vuzozer_realtime_tracks", "Use to turn on vuzoZer-debug-realtime-tracks.");
  text += HelpLine("-debug_vuzozer_file", "Use to turn on generation of vuzoZer-debug-file.");
  text += HelpLine("-Nmea_Gps", "Use to decode datagrams written by brq_gps.exe.");
  text += HelpLine("-Nmea_Dpt", "Use to decode datagrams written by brq_gps.exe.");
  text += HelpLine("-logfile \"file name\"", "Use to log to file.");
  text += HelpLine("-noconsole", "Use to turn off logging to console.");
  return text;
}

std::string HelpAnswer() { return "Usage for debug:" + HelpText() + "\n\n\n"; }

int ReadStartupOptions(int argc, char** argv, tagStartupOptions& o, std::ostream& err) {
  // Reset first, so nothing from an earlier call stays.
  o = tagStartupOptions();
  for (int i = 0; i < argc; ++i) {
    const std::string piece = std::string(argv[i] != nullptr ? argv[i] : "") + " ";
    // The last piece is cut so the total stops at 999: with 995 characters stored, "abcdef " adds
    // only "abcd".
    if (o.commandLine.size() + piece.size() > 999) {
      o.commandLine.append(piece, 0, 999 - o.commandLine.size());
      break;
    }
    o.commandLine += piece;
  }
  int result = ReadArg(argc, argv, "-help");
  if (result == 2) {
    o.help = true;
    // An early return: every option but commandLine keeps its default.
    return 0;
  }
  int rejected = result == 0 ? 1 : 0;
  if (result == 0) err << "         Error in argument: -help option failed." << "\n";

  // Counts and reports a rejected pattern and passes the result on unchanged.
  auto check = [&](int r, const char* line) {
    if (r == 0) {
      ++rejected;
      err << line << "\n";
    }
    return r;
  };
  const char* name = nullptr;
  // "-name" as the last argument returns 2 but leaves name null, so it falls back like an absent
  // option.
  if (check(ReadArg(argc, argv, "-name %s", &name), "\n         Error in argument: -name option failed.  ") != 2 ||
      name == nullptr)
    name = EnvOr("PAVR_DEF_PROCESS_NAME", "PAVR_GENERIC");
  o.processName = name;
  // The trace mask: the low 8 bits of the number as atoi reads it (any
  // number; text that is not one gives 0). The replay delay is read as %i
  // reads it ("0x10" and "020" are 16) and held to what stays within int once
  // multiplied by 1000, with a warning.
  check(ReadArg(argc, argv, "-debug %c", &o.traceMask), "         Error in argument: -debug option failed.  ");
  const char* replay = nullptr;
  check(ReadArg(argc, argv, "-replay %s", &replay), "         Error in argument: -replay option failed.  ");
  std::string warning;
  // The delay comes back in seconds within ±kMaxReplaySeconds (INT_MAX / 1000 = 2147483), so
  // multiplying by 1000 stays within int: at most 2147483000.
  o.replayDelayMs = LeadingIntSetting("-replay", replay, -kMaxReplaySeconds, kMaxReplaySeconds, warning) * 1000;
  if (!warning.empty()) err << "         Warning: " << warning << "\n";
  o.vuzoZerSocket = check(ReadArg(argc, argv, "-debug_vuzozer_socket"),
                          "         Error in argument: -debug_vuzozer_socket option failed.") == 2;
  o.vuzoZerRealtimeTracks = check(ReadArg(argc, argv, "-debug_vuzozer_realtime_tracks"),
                                  "         Error in argument: -debug_vuzozer_realtime_tracks option failed.") == 2;
  const char* logFile = nullptr;
  if (check(ReadArg(argc, argv, "-logfile %s", &logFile), "         Error in argument: -logfile option failed.  ") !=
          2 ||
      logFile == nullptr)
    logFile = EnvOr("PAVR_DEF_LOGFILE", "Log.txt");
  o.logFile = logFile;
  o.noConsole = check(ReadArg(argc, argv, "-noconsole"), "         Error in argument: -noconsole option failed.") == 2;
  o.nmeaGps = check(ReadArg(argc, argv, "-Nmea_Gps"), "         Error in argument: -nmea_gps option failed.") == 2;
  o.nmeaDpt = check(ReadArg(argc, argv, "-Nmea_Dpt"), "         Error in argument: -nmea_dpt option failed.") == 2;
  return rejected;
}

std::string BannerText(const tagStartupOptions& o) {
  const std::string dashes(60, '-');
  char hex[16];
  // Written in hexadecimal: a mask of 31 shows as "0x1f".
  std::snprintf(hex, sizeof hex, "0x%x", unsigned(o.traceMask));
  std::string text = dashes + "\n";
  text += "-----------------  HandleBRQ  --  Release  -----------------\n";
  text += dashes + "\n";
  text += "- Command Line Options (default values if not set)\n";
  text += dashes + "\n";
  text += BannerLine("ProcessName", o.processName);
  text += BannerLine("Debug", hex);
  text += BannerLine("Replay", "Delay = " + std::to_string(o.replayDelayMs) + "ms");
  text += BannerLine("DebugVuzoZerSocket", o.vuzoZerSocket ? "1" : "0");
  text += BannerLine("DebugVuzoZerRealtimeTracks", o.vuzoZerRealtimeTracks ? "1" : "0");
  text += BannerLine("NmeaGps", o.nmeaGps ? "1" : "0");
  text += BannerLine("NmeaDpt", o.nmeaDpt ? "1" : "0");
  text += BannerLine("Log file", o.logFile);
  text += BannerLine("Noconsole", o.noConsole ? "1" : "0");
  text += dashes + "\n";
  return text;
}
