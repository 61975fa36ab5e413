// The raw-file reader of the processing base class.

#include "TestFiles.h"

#include "vuzoZER_RT/depths/vuzoZER_Qt.h"

#include <vhall_writer/vhall_writer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Keeps a copy of every datagram and every file name the reader passes on, in arrival order, so
// tests can compare them with the bytes they wrote.
class ReaderProbe : public vuzoZER_Qt {
 public:
  ReaderProbe() { resyncPauseMs = 1; }
  // Copies exactly datagramLength bytes, so embedded zero bytes are kept, and requires
  // fileDatagramLength to agree with it for each datagram.
  int datagramArrived() override {
    seen.emplace_back(datagram, static_cast<size_t>(datagramLength));
    EXPECT_EQ(fileDatagramLength, datagramLength);
    return 0;
  }
  int fileStarted(const char* name) override {
    started.emplace_back(name);
    return 0;
  }
  // rawFileOpen follows the stream state, so a path that cannot be opened leaves the reader
  // without a file.
  void open(const std::string& path) {
    rawFile.open(path, std::ios::binary);
    rawFileOpen = rawFile.is_open();
  }
  std::vector<std::string> seen;
  std::vector<std::string> started;
};

// Datagrams for different n differ both in the header time, n * 1000000000, and in the body text,
// so any reordering or mix-up shows in the comparison.
std::string iip(int n) {
  return vhall_writer::write_iip(vhall_writer::make_header("#IIP", n * 1000000000LL), "DGM:" + std::to_string(n) + ",");
}

// Without a file, processFile returns -1 after announcing one file with an empty name, and
// readFile returns -7 without delivering anything.
TEST(RawReader, WithoutARawFileOnlyTheEmptyNameIsAnnounced) {
  auto r = std::make_unique<ReaderProbe>();
  EXPECT_EQ(r->processFile(), -1);
  ASSERT_EQ(r->started.size(), 1u);
  EXPECT_EQ(r->started[0], "");
  EXPECT_EQ(r->readFile(), -7);  // a stream that was never opened
  EXPECT_TRUE(r->seen.empty());
}

// Sixty datagrams take two calls: the first stops at 50 and returns 0, the second delivers the
// last 10 and returns -1 at the end. bytesConsumed equals the file size, so no byte is skipped or
// read twice.
TEST(RawReader, ReadsUpToFiftyDatagramsPerCall) {
  TempFolder tmp;
  std::string bytes;
  std::vector<std::string> written;
  for (int i = 0; i < 60; ++i) {
    written.push_back(iip(i));
    bytes += written.back();
  }
  auto r = std::make_unique<ReaderProbe>();
  r->open(tmp.write("raw.all", bytes));
  EXPECT_EQ(r->processFile(), 0);
  EXPECT_EQ(r->seen.size(), 50u);
  EXPECT_EQ(r->processFile(), -1);
  ASSERT_EQ(r->seen.size(), 60u);
  EXPECT_EQ(r->seen, written);
  EXPECT_EQ(r->bytesConsumed, static_cast<int64_t>(bytes.size()));
}

TEST(RawReader, BadDatagramsAreSkippedOrEndTheFile) {
  struct Case {
    const char* what;
    std::string second;  // between two good datagrams
    int result;
    size_t announced;
  };
  std::string badTrailer = iip(2);
  // Flipping one bit of the last byte makes the trailer differ from the leading length.
  badTrailer[badTrailer.size() - 1] ^= 0x40;
  auto withLength = [](uint32_t length) {
    std::string d = iip(2);
    // Overwrites the leading four-byte length field in host byte order.
    std::memcpy(&d[0], &length, 4);
    return d;
  };
  const Case cases[] = {
      {"trailer does not repeat the length", badTrailer, -1, 2},
      {"length above the buffer", withLength(0xFFFFFFF0u), -8, 1},
      {"length one byte above the buffer", withLength(30u * 1048576u + 1u), -8, 1},
      {"length below a header", withLength(8), -8, 1},
      {"length 0", withLength(0), -8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    auto r = std::make_unique<ReaderProbe>();
    r->open(tmp.write("raw.all", iip(1) + c.second + iip(3)));
    int result = 0;
    // Stops at the first nonzero result; the limit of five calls ends the loop even if every call
    // returns 0.
    for (int call = 0; call < 5 && result == 0; ++call) result = r->processFile();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(r->seen.size(), c.announced);
    EXPECT_EQ(r->seen.front(), iip(1));
  }
}

// Clearing readerRunning before the call makes readFile return 0 with nothing delivered, though
// the file holds two datagrams.
TEST(RawReader, StopsWhenTheRunningFlagIsCleared) {
  TempFolder tmp;
  auto r = std::make_unique<ReaderProbe>();
  r->open(tmp.write("raw.all", iip(1) + iip(2)));
  r->readerRunning = false;
  EXPECT_EQ(r->readFile(), 0);
  EXPECT_TRUE(r->seen.empty());
}

}  // namespace
