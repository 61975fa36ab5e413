// The message logger against the real data source, with a UDP listener on
// loopback for the "$VTQEL,32" notices.

#include "SurveyDb/CheckedFormat.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/Messages.h"

#include "Platform/SurveyDbSetup.h"
#include "SurveyDbFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <string>
#include <vector>

using surveydb_fixture::SurveyDb;

namespace {

// One listener for the whole run: the first notice of a process fixes the destination.
class Listener {
 public:
  // Binding to loopback with port 0 lets the kernel pick a free port, which getsockname then
  // reports.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every datagram that arrives within the wait.
  std::vector<std::string> receive(int waitMs = 300) {
    std::vector<std::string> got;
    pollfd p{fd_, POLLIN, 0};
    // The first poll waits waitMs. After each datagram the wait drops to 50 ms, so the call
    // returns soon after the last one.
    while (::poll(&p, 1, waitMs) > 0) {
      // On a datagram socket recv drops the part of a datagram beyond 100 bytes.
      char buf[100];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) got.emplace_back(buf, static_cast<size_t>(n));
      waitMs = 50;
    }
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A function-local static, built on first use and shared by every test in the process.
Listener& listener() {
  static Listener l;
  return l;
}

// The explicit length keeps exactly the eleven bytes, ending in LF CR.
const std::string kNotice("$VTQEL,32\n\r", 11);

class MessagesTest : public ::testing::Test {
 protected:
  // Catalogue rows. The last two numbers are the types returned with the logging switch off and
  // on, as MessageTypesFromCacheAndLoggingSetting shows for 586 (2 and 4).
  void SetUp() override {
    fx.addMessage(586, 3, "Processing started", 2, 4);
    fx.addMessage(586, 1, "", 2, 4);
    fx.addMessage(845, 3, "Disk %s: %d%% used", 3, 5);
    fx.addMessage(846, 3, "Bad %n %s", 3, 5);
    fx.addMessage(847, 3, "Long %s", 3, 5);
    fx.addMessage(900, 3, "zero types", 0, 0);
    fx.addMessage(900, 1, "zero types", 0, 0);
    // Output from opening the connection is captured and thrown away, keeping test output
    // readable.
    testing::internal::CaptureStderr();
    ASSERT_EQ(db.OpenDatabase("VQELDB", "qeluser", platform::surveyDbPassword().c_str(), nullptr), 0);
    testing::internal::GetCapturedStderr();
    log.SetDatabase(&db);
    log.LoadMessageTypes();
    // A 1 ms receive drains datagrams left by an earlier test.
    listener().receive(1);  // drop anything left over
  }
  // Rows of arrivedMessagesString in insertion order, as time, language and text.
  std::vector<surveydb_fixture::Row> strings() {
    return fx.query("SELECT millisecSinceMidnight, lang, mess FROM arrivedMessagesString ORDER BY rowid");
  }
  SurveyDb fx;
  CDBoperations db{"PAVR"};
  CMessages log;
};

// Two logs of 586 in quick succession give one row and one notice.
TEST_F(MessagesTest, RepeatWithinWindowIsLoggedAndAnnouncedOnce) {
  log.SetNotifyAddress(listener().address().c_str());
  log.LogMessageNumber(586);
  log.LogMessageNumber(586);
  EXPECT_EQ(fx.query("SELECT count(*) FROM arrivedMessages WHERE number=586")[0][0], "1");
  const auto got = listener().receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kNotice);  // exactly "$VTQEL,32" LF CR
  EXPECT_TRUE(strings().empty());  // no text of its own
}

TEST_F(MessagesTest, FormatsCatalogueTextAndStoresItWithTheArrival) {
  log.SetNotifyAddress(listener().address().c_str());
  log.LogMessage(845, "C:", 93);
  const auto rows = strings();
  ASSERT_EQ(rows.size(), 1u);
  // The text comes from the catalogue row of 845, which is in language 3.
  EXPECT_EQ(rows[0][1], "3");
  EXPECT_EQ(rows[0][2], "Disk C:: 93% used");
  EXPECT_EQ(fx.query("SELECT millisecSinceMidnight FROM arrivedMessages WHERE number=845")[0][0], rows[0][0]);
  EXPECT_EQ(listener().receive().size(), 1u);

  log.LogMessage(847, std::string(500, 'x'));
  EXPECT_EQ(strings().back()[2], "Long " + std::string(393, 'x'));  // 398 characters in all
  // Drains the notice of the second message so it cannot reach a later test.
  listener().receive();
}

// When format and arguments disagree, the stored text is the catalogue text unformatted.
TEST_F(MessagesTest, MismatchedCatalogueTextIsStoredAsItStands) {
  log.LogMessage(846, "x");              // %n is never honoured
  log.LogMessage(845, "C:");             // too few arguments
  log.LogMessage(847, 12);               // wrong kind
  log.LogMessage(999, "x");              // no catalogue row: the error text
  const auto rows = strings();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][2], "Bad %n %s");
  EXPECT_EQ(rows[1][2], "Disk %s: %d%% used");
  EXPECT_EQ(rows[2][2], "Long %s");
  EXPECT_EQ(rows[3][2], "**** Error retrieving message no: 999 from database ****\r\n");
}

// This CMessages was never given an address, so logging writes the row but no datagram.
TEST_F(MessagesTest, WithoutAddressNothingIsSent) {
  log.LogMessageNumber(586);
  EXPECT_EQ(fx.query("SELECT count(*) FROM arrivedMessages")[0][0], "1");
  EXPECT_TRUE(listener().receive(200).empty());
}

TEST_F(MessagesTest, NotifierReceivesTheNoticeBytes) {
  struct Capture : CMessageNotifier {
    std::string bytes;
    void Notify(const char* b, int n) override { bytes.append(b, static_cast<size_t>(n)); }
  } capture;
  log.SetNotifier(&capture);
  log.LogMessageNumber(586);
  EXPECT_EQ(capture.bytes, kNotice);
}

// The cache filled by LoadMessageTypes keeps a type of 0. Looked up one by one, 0 and an unknown
// number both become 1. Setting the logging token then switches 586 to 4, showing that the switch
// is read at lookup time.
TEST_F(MessagesTest, MessageTypesFromCacheAndLoggingSetting) {
  EXPECT_EQ(log.LookupMessageType(586), 2);
  EXPECT_EQ(log.LookupMessageType(900), 0);  // loaded by LoadMessageTypes: zeros stay
  CMessages fresh;
  fresh.SetDatabase(&db);
  EXPECT_EQ(fresh.LookupMessageType(900), 1);  // read one by one: 0 becomes 1
  EXPECT_EQ(fresh.LookupMessageType(12345), 1);
  fx.addToken("MAIN_W_LOGGING_STATUS_ON_OFF", 1);
  EXPECT_EQ(log.LookupMessageType(586), 4);
  EXPECT_EQ(fresh.LookupMessageType(900), 1);
}

// The date and time of an arrival are UTC whatever the local zone: the zone
// is set so that its date differs from the UTC date now.
TEST_F(MessagesTest, ArrivalsCarryTheUtcDateAndTime) {
  // A copy is kept because the pointer from getenv may not survive a later setenv.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  // Gives the UTC date as YYYYMMDD and milliseconds since UTC midnight, and returns the UTC hour.
  const auto utcNow = [](int& date, int& ms) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm t{};
    const time_t seconds = tv.tv_sec;
    ::gmtime_r(&seconds, &t);
    date = (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
    ms = ((t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec) * 1000 + static_cast<int>(tv.tv_usec / 1000);
    return t.tm_hour;
  };
  int date0 = 0, ms0 = 0;
  // Twelve hours behind UTC before noon, fourteen ahead after.
  ::setenv("TZ", utcNow(date0, ms0) < 12 ? "PAVR+12" : "PAVR-14", 1);
  ::tzset();
  log.LogMessageNumber(586);
  int date1 = 0, ms1 = 0;
  utcNow(date1, ms1);
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  const auto rows = fx.query("SELECT dateYYYYMMDD, millisecSinceMidnight FROM arrivedMessages");
  ASSERT_EQ(rows.size(), 1u);
  const int date = std::stoi(rows[0][0]);
  const int ms = std::stoi(rows[0][1]);
  // If UTC midnight passed between the two samples, either date is accepted.
  if (date0 == date1) {  // not across midnight
    EXPECT_EQ(date, date0);
    EXPECT_GE(ms, ms0);
    EXPECT_LE(ms, ms1);
  } else {
    EXPECT_TRUE(date == date0 || date == date1) << date;
  }
}

// The logged messages as the alert service reads them: time split from the
// stamp, type by the logging switch, the formatted text cut to 299 characters.
TEST_F(MessagesTest, MessageListOfAWindow) {
  fx.addToken("FELMAR_LANG", 1);
  fx.addMessage(10, 1, "plain ten", 2, 6);
  fx.addMessage(11, 1, "plain eleven", 3, 7);
  // The 1000 ms row lies before the window start of 2000, and the 20260103 row lies after its end.
  // That leaves the rows at 45296789 and 86399999, so the end of the window is inclusive.
  fx.exec("INSERT INTO arrivedMessages VALUES (20260101, 1000, 10), (20260101, 45296789, 11), "
          "(20260102, 86399999, 10), (20260103, 0, 11)");
  fx.exec("INSERT INTO arrivedMessagesString VALUES (20260101, 45296789, 1, ?)", {std::string(350, 'f')});
  const auto list = log.GetMessageList(20260101, 2000, 20260102, 86399999);
  ASSERT_EQ(list.size(), 2u);
  const CMessageList& first = list.front();
  EXPECT_EQ(first.dateYYYYMMDD, 20260101);
  EXPECT_EQ(first.timeHHMMSS, 123456);  // 45,296,789 ms: 12:34:56.789
  EXPECT_EQ(first.milliseconds, 789);
  // The type with logging off. With the switch on the same message reads 7.
  EXPECT_EQ(first.type, 3);
  EXPECT_EQ(first.number, 11);
  EXPECT_EQ(std::string(first.text), std::string(299, 'f'));
  const CMessageList& last = list.back();
  EXPECT_EQ(last.dateYYYYMMDD, 20260102);
  EXPECT_EQ(last.timeHHMMSS, 235959);
  EXPECT_EQ(last.milliseconds, 999);
  EXPECT_EQ(last.number, 10);
  EXPECT_STREQ(last.text, "plain ten");

  fx.addToken("MAIN_W_LOGGING_STATUS_ON_OFF", 1);
  EXPECT_EQ(log.GetMessageList(20260101, 2000, 20260102, 86399999).front().type, 7);
  // Without a database the list is empty.
  CMessages unconnected;
  EXPECT_TRUE(unconnected.GetMessageList(20260101, 0, 20260103, 0).empty());
}

// CheckedFormat applies the arguments only when every conversion matches one in kind and count.
// Otherwise it returns the format unchanged, and the matched flag reports which happened.
TEST(CheckedFormat, AppliesArgumentsOnlyWhenTheyMatch) {
  struct Case {
    const char* fmt;
    std::vector<FormatArg> args;
    std::string out;
    bool matched;
  };
  // "%hd" of 70000 prints 4464 (70000 - 65536), and "%5.1f" of 3.25 prints "  3.2".
  const Case cases[] = {
      {"%s is %d (%5.1f%%)", {"depth", 12, 3.25}, "depth is 12 (  3.2%)", true},
      {"%-4s|%04x|%c|%lu|%hd", {"ab", 255u, 'Z', 7ul, 70000}, "ab  |00ff|Z|7|4464", true},
      {"%.3s|%6s", {"abcdef", "xy"}, "abc|    xy", true},
      {"no conversions %%", {}, "no conversions %", true},
      {"%s", {}, "%s", false},
      {"%d", {1, 2}, "%d", false},
      {"%d", {"text"}, "%d", false},
      {"%s", {5}, "%s", false},
      {"%f", {5}, "%f", false},
      {"%n", {static_cast<const void*>(nullptr)}, "%n", false},
      {"%*d", {3, 4}, "%*d", false},
      {"%1$d", {3}, "%1$d", false},
      {"%99999s", {"x"}, "%99999s", false},
      {"%ls", {"x"}, "%ls", false},
      {"trailing %", {}, "trailing %", false},
  };
  for (const Case& c : cases) {
    // The flag starts opposite to the expectation, so the check proves CheckedFormat wrote it.
    bool matched = !c.matched;
    EXPECT_EQ(CheckedFormat(c.fmt, c.args, &matched), c.out) << c.fmt;
    EXPECT_EQ(matched, c.matched) << c.fmt;
  }
  // A 100000-character argument comes through whole.
  const std::string big(100000, 'b');
  EXPECT_EQ(CheckedFormat("<%s>", {big}), "<" + big + ">");
}

// Found by fuzzing: a conversion wider than 511 characters came out cut short.
// Every conversion comes out whole, as snprintf writes it.
TEST(CheckedFormat, WideConversionsComeOutWhole) {
  bool matched = false;
  const std::string out =
      CheckedFormat("Depth sounder %d: depth %551f m, %u beams rekepte", {3, 12.5, 7u}, &matched);
  EXPECT_TRUE(matched);
  // "12.500000" is 9 characters, so a width of 551 adds 542 spaces in front.
  EXPECT_EQ(out, "Depth sounder 3: depth " + std::string(551 - 9, ' ') + "12.500000 m, 7 beams rekepte");
  // "-1" is padded to 9999 with 9997 spaces. Left-justified "ff" is followed by 598 spaces. Seven
  // hundred zeros follow the point.
  EXPECT_EQ(CheckedFormat("%9999d|%-600x|%.700e", {-1, 255u, 1.0}),
            std::string(9997, ' ') + "-1|ff" + std::string(598, ' ') + "|1." + std::string(700, '0') + "e+00");
  // The null pointer prints as the 5 characters "(nil)", so 995 spaces precede it.
  EXPECT_EQ(CheckedFormat("%1000c%1000p", {'q', static_cast<const void*>(nullptr)}),
            std::string(999, ' ') + "q" + std::string(995, ' ') + "(nil)");
}

}  // namespace
