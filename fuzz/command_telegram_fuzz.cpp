// UDP datagrams of the command socket, taken as the control object takes them
// (OnCommandDatagram): the sender check against PAVR_ALLOWED_SENDERS, the
// classifier, the signal with its copy of the bytes, and then what the job of
// the signal reads from them: the file name of telegrams 1 and 25, the nine
// values of telegram 27, the flag of telegram 356, the tide line (with the
// real-time tide log) and the APB/XTE sentence handed to the main object.
// Each reader is checked against a model written from the telegram's
// description with the C library's own readers (strtol through std::stoi,
// strtok, atoi, strstr):
// - only 127.0.0.1 and 10.0.0.5 (the setting) get through;
// - "$VTQEL" lines get 50000 + the second field's number, or the error text
//   of the number that cannot be read; "$" lines with TIDE, APB or XTE their
//   ids; the rest 0;
// - the file name is the fourth strtok token; the sonar-image values are
//   atoi of the third to eleventh; the seabed flag is the text between the
//   first ':' and LF CR;
// - a tide line adds at most one real-time tide record;
// - the main object holds the sentence as given, cut to its buffer.
//
// Input: framed items (2-byte size, bytes): the first byte picks the sender,
// the rest is the datagram.

// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "FuzzSupport.h"

#include "PAVRv2/PAVRControl.h"
#include "Platform/Paths.h"
#include "SurveyDb/StringHelpers.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/sidescan/SonarImageParams.h"
#include "vuzoZER_RT/depths/Tide.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const kSenders[] = {"127.0.0.1", "10.0.0.5",   "::1",      "::ffff:127.0.0.1",
                                "10.0.0.6",  "192.0.2.1", "0.0.0.0", "fe80::1"};

bool allowedModel(const std::string& sender) { return sender == "127.0.0.1" || sender == "10.0.0.5"; }

// The classifier as described: std::stoi of the text after the first comma.
struct Classified {
  bool ok = true;
  int id = 0;
  std::string error;
};
Classified classifyModel(const std::string& t) {
  Classified c;
  if (t.size() >= 6 && t.compare(0, 6, "$VTQEL") == 0) {
    const size_t comma = t.find(',');
    if (comma == std::string::npos) return {false, 0, "invalid stoi argument"};
    long long n = 0;
    try {
      n = std::stoi(t.substr(comma + 1));  // stops at the first NUL, as strtol does
    } catch (const std::invalid_argument&) {
      return {false, 0, "invalid stoi argument"};
    } catch (const std::out_of_range&) {
      return {false, 0, "stoi argument out of range"};
    }
    if (50000 + n > INT_MAX) return {false, 0, "telegram number out of range"};
    c.id = static_cast<int>(50000 + n);
    return c;
  }
  if (t.empty() || t[0] != '$' || t.size() < 6) return c;
  if (t.compare(2, 4, "TIDE") == 0)
    c.id = SIG_TIDE;
  else if (t.compare(3, 3, "APB") == 0)
    c.id = NMEA_APB;
  else if (t.compare(3, 3, "XTE") == 0)
    c.id = NMEA_XTE;
  return c;
}

// The strtok tokens of a C string: the first `commaTokens` at commas, then
// one at CR or LF.
std::vector<std::string> strtokModel(const std::string& text, int commaTokens, bool lineToken) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  std::vector<std::string> out;
  char* from = copy.data();
  for (int i = 0; i < commaTokens; ++i) {
    const char* token = std::strtok(from, ",");
    from = nullptr;
    if (token == nullptr) return out;
    out.emplace_back(token);
  }
  if (lineToken) {
    const char* token = std::strtok(from, "\r\n");
    if (token != nullptr) out.emplace_back(token);
  }
  return out;
}

CPAVR_Main& mainObject() {
  static CPAVR_Main* main = [] {
    // No corridor: its evaluation is the corridor target's; here only the hand-over.
    CmakeDepths::setTokenReader([](const char*) { return 0; });
    return new CPAVR_Main(QStringLiteral("PAVR_ZQ60_101"));  // for the life of the process
  }();
  return *main;
}

void fileTelegram(const std::string& text) {
  std::string name;
  const bool found = CPAVRControl::FileNameOfTelegram(text, name);
  const std::vector<std::string> tokens = strtokModel(text, 3, true);
  fuzz::check(found == (tokens.size() == 4));
  if (!found) return;
  fuzz::check(name == tokens[3]);
  // As the jobs keep it and hand it to the modules.
  const std::string kept = NormalizeSeparators(name, false);
  fuzz::check(kept.find('/') == std::string::npos && kept.find("\\\\") == std::string::npos);
  platform::mapWindowsPath(name);
}

void sonarImageTelegram(const std::string& text) {
  CSonarImageParams params;
  const bool taken = CPAVRControl::SonarImageParamsOfTelegram(text, params);
  const std::vector<std::string> tokens = strtokModel(text, 11, false);
  fuzz::check(taken == (tokens.size() == 11));
  const CSonarImageParams fresh;
  if (!taken) {
    fuzz::check(params.numCells == fresh.numCells && params.portLimit == fresh.portLimit &&
                params.imageEnabled == fresh.imageEnabled);
    return;
  }
  int v[9];
  for (int i = 0; i < 9; ++i) v[i] = std::atoi(tokens[static_cast<size_t>(i) + 2].c_str());
  fuzz::check(params.value1 == v[0] && params.imageEnabled == (v[1] != 0) && params.numCells == v[2] &&
              params.portLimit == v[3] && params.starboardLimit == v[4] &&
              params.value5 == static_cast<int8_t>(v[5]) && params.value6 == static_cast<int8_t>(v[6]) &&
              params.value7 == static_cast<int8_t>(v[7]) && params.flag8 == (v[8] != 0));
}

void seabedImageTelegram(const std::string& text) {
  bool on = false;
  const bool taken = CPAVRControl::SeabedImageProcessingOfTelegram(text, on);
  const char* c = text.c_str();  // no NUL inside: the job's C string
  const char* colon = std::strchr(c, ':');
  const char* start = colon != nullptr ? colon + 1 : c;
  const char* end = std::strstr(start, "\n\r");
  fuzz::check(taken == (!text.empty() && end != nullptr));
  if (taken) fuzz::check(on == (end - start == 2 && std::strncmp(start, "ON", 2) == 0));
}

void tideLine(const std::string& payload, const std::string& log) {
  const auto before = realtimeTides.size();
  const int result = parseTideSentence(payload, log.c_str());
  fuzz::check(result == 0 || result == -1);
  fuzz::check(realtimeTides.size() == before + (result == 0 ? 1 : 0));
}

void routeSentence(const CQELSignal& signal) {
  CPAVR_Main& main = mainObject();
  main.prefetchCorridorSettings();
  main.updateNmea(signal.pData.get(), signal.iLen);
  const int kept = std::min(signal.iLen, CPAVR_Main::kNmeaTextSize - 1);
  fuzz::check(main.nmeaLength == kept && main.nmeaText[kept] == '\0' &&
              std::memcmp(main.nmeaText, signal.pData.get(), static_cast<size_t>(kept)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp(fuzz::kPrivateNetwork);
  static const std::vector<boost::asio::ip::address> allowed = [] {
    ::setenv("PAVR_ALLOWED_SENDERS", "127.0.0.1, 10.0.0.5", 1);
    return CPAVRControl::AllowedSenders();
  }();
  static const std::string log = fuzz::dataFolder() + "realtimetide.tide";
  realtimeTides.clear();
  ::unlink(log.c_str());

  for (const fuzz::KindedItem& item : fuzz::kindedItems(data, size)) {
    const std::string senderText = kSenders[item.kind % (sizeof kSenders / sizeof kSenders[0])];
    const std::vector<char>& bytes = item.body;  // exact size, as received
    const char* received = bytes.empty() ? nullptr : bytes.data();

    const bool pass = CPAVRControl::SenderAllowed(allowed, boost::asio::ip::make_address(senderText));
    fuzz::check(pass == allowedModel(senderText));
    if (!pass) continue;

    int id = -1;
    std::string error;
    const bool ok = CPAVRControl::ClassifyTelegram(received, bytes.size(), id, error);
    const Classified model = classifyModel(std::string(bytes.begin(), bytes.end()));
    fuzz::check(ok == model.ok && error == model.error && (!ok || id == model.id));
    if (!ok) continue;

    // The signal as the socket callback makes it; the jobs read its bytes.
    FsmPayload payload;
    if (!bytes.empty()) {
      payload.reset(new char[bytes.size()]);
      std::memcpy(payload.get(), bytes.data(), bytes.size());
    }
    const CQELSignal signal(id, nullptr, std::move(payload), static_cast<int>(bytes.size()));
    const std::string whole = signal.pData ? std::string(signal.pData.get(), static_cast<size_t>(signal.iLen)) : "";
    const std::string text = whole.substr(0, whole.find('\0'));
    switch (id) {
      case SIG_DATA_FILE:
      case SIG_9999_FILE:
        fileTelegram(text);
        break;
      case SIG_SONAR_IMAGE:
        sonarImageTelegram(text);
        break;
      case SIG_SEABED_IMAGE:
        seabedImageTelegram(text);
        break;
      case SIG_TIDE:
        tideLine(whole, log);
        break;
      case NMEA_APB:
      case NMEA_XTE:
        routeSentence(signal);
        break;
      default:
        break;
    }
  }
  return 0;
}
