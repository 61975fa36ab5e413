// The token cache ("QELTokens.json") as another process may have left it,
// read by the process's token store at each lookup:
// a lookup gives the token's value, or 0 / "" for a cache that cannot be
// read, a missing token or one of another type, and the same value when asked
// again.
#include "FuzzSupport.h"

#include "SurveyDb/GetToken.h"

#include <cstdint>
#include <string>

namespace {

// Names the seeds hold, of each kind.
const char* const kNames[] = {"MRZ_INTERPOLATE", "CORRIDOR_ENABLE", "TAIL_ID", "TALKER", "A_FLOAT", ""};

CGetToken& store() {
  static CGetToken* tokens = [] {
    fuzz::writeFile(CGetToken::cacheFile(),
                    "{\"tokens\": [{\"Descr\": \"\", \"Name\": \"TAIL_ID\", \"Type\": 2, \"Value\": \"3\"}], "
                    "\"version\": \"1\"}\n");
    CGetToken::setLockRetry(3, 1);
    return new CGetToken;  // for the life of the process, as the process's own
  }();
  return *tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  CGetToken& tokens = store();
  fuzz::writeFile(CGetToken::cacheFile(), data, size);

  int ints[sizeof kNames / sizeof kNames[0]];
  std::string texts[sizeof kNames / sizeof kNames[0]];
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    ints[i] = tokens.getTokValueInt(kNames[i]);
    texts[i] = tokens.getTokValueStr(kNames[i]);
    fuzz::check(ints[i] == 0 || texts[i].empty());  // one type per name
    fuzz::check(tokens.getTokValueInt(kNames[i]) == ints[i]);
    fuzz::check(tokens.getTokValueStr(kNames[i]) == texts[i]);
  }
  return 0;
}
