#pragma once
// Shared pieces of the libFuzzer targets: the finding trap, the process's
// fixture folder, quiet logs, a private network and the framing of a byte
// stream into datagrams.
//
// A target is one file <name>.cpp beside this folder with
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
// one line pavr_add_fuzzer(<name> LIBS ...) in fuzz/CMakeLists.txt and its
// seed corpus in fuzz/corpus/<name>/ (scripts/fuzz runs every corpus folder).
// A target that reaches files, logs or the network calls fuzz::setUp() first;
// it does its work once per process.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// A finding: libFuzzer keeps the input that reached it.
inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

enum SetUp : unsigned {
  // A network namespace of the process's own with the loopback up: UDP sent
  // to the system's fixed local ports reaches nobody outside the target.
  kPrivateNetwork = 1,
  // A Qt application object for the process (threads and queued calls of
  // the code under test).
  kQtApplication = 2,
};

// Once per process: the throw-away data folder ($ProgramData and
// PAVR_TEMP_DIR point into it), log4cplus and Qt messages built but dropped
// and PROJ's silenced (all shown with FUZZ_SHOW_LOGS=1), and what `what` asks
// for. Later calls do
// nothing.
void setUp(unsigned what = 0);

// The data folder of the fixture (ends with '/').
const std::string& dataFolder();

// Writes the bytes to the file (replacing it); its path.
std::string writeFile(const std::string& path, const void* data, std::size_t size);
std::string writeFile(const std::string& path, const std::string& text);
// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);

// A datagram as a target hands it over: the type written over bytes 4-7
// (none: as given) and, with fixLengths, both length fields set to its size
// (when it has room for them).
void shapeDatagram(std::vector<char>& datagram, const char* type, bool fixLengths);

// The input as a sequence of items, each a 2-byte little-endian size and that
// many bytes (the last one cut at the end of the input). Each item is its own
// exact-size heap block, so a read beyond it is caught.
std::vector<std::vector<char>> framedItems(const std::uint8_t* data, std::size_t size);

// Framed items whose first byte says what the rest is: that byte, and the rest
// as its own exact-size heap block. Empty items are left out.
struct KindedItem {
  std::uint8_t kind;
  std::vector<char> body;
};
std::vector<KindedItem> kindedItems(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
