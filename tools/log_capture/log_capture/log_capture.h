#pragma once
// The events that reach one log4cplus logger while a LogCapture lives: level
// and message of each, kept in order, readable from any thread.
//
//   log_capture::LogCapture log("CDepthTail");
//   ... code under test ...
//   EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "skipped"), 1);
//
// With a threshold only the events at or above it are kept (for example
// only the warnings and errors of the root logger).

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace log_capture {

struct Event {
  log4cplus::LogLevel level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(const log4cplus::Logger& logger, log4cplus::LogLevel threshold = log4cplus::NOT_SET_LOG_LEVEL)
      : m_logger(logger), m_sink(new Sink), m_appender(m_sink) {
    m_sink->setThreshold(threshold);
    m_logger.addAppender(m_appender);
  }
  explicit LogCapture(const char* loggerName, log4cplus::LogLevel threshold = log4cplus::NOT_SET_LOG_LEVEL)
      : LogCapture(log4cplus::Logger::getInstance(loggerName), threshold) {}
  ~LogCapture() { m_logger.removeAppender(m_appender); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    return m_sink->events;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    return m_sink->events.size();
  }
  // The messages of every event, or of the events at one level.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.text);
    return out;
  }
  std::vector<std::string> texts(log4cplus::LogLevel level) const {
    std::vector<std::string> out;
    for (const Event& e : events())
      if (e.level == level) out.push_back(e.text);
    return out;
  }
  std::vector<log4cplus::LogLevel> levels() const {
    std::vector<log4cplus::LogLevel> out;
    for (const Event& e : events()) out.push_back(e.level);
    return out;
  }
  // The events at the level whose message contains `part`.
  int count(log4cplus::LogLevel level, const std::string& part) const {
    int n = 0;
    for (const Event& e : events()) n += (e.level == level && e.text.find(part) != std::string::npos);
    return n;
  }
  // Whether any message contains `part`.
  bool contains(const std::string& part) const {
    for (const Event& e : events())
      if (e.text.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    m_sink->events.clear();
  }

 private:
  // Owned by the logger's appender list as well: it outlives a call that is
  // under way while the capture goes.
  class Sink : public log4cplus::Appender {
   public:
    ~Sink() override { destructorImpl(); }
    void close() override {}

    mutable std::mutex mutex;
    std::vector<Event> events;

   protected:
    void append(const log4cplus::spi::InternalLoggingEvent& e) override {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back({e.getLogLevel(), e.getMessage()});
    }
  };

  log4cplus::Logger m_logger;
  Sink* m_sink;
  log4cplus::SharedAppenderPtr m_appender;
};

}  // namespace log_capture
