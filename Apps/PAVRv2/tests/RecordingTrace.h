#pragma once
// A trace sink for the control object's tests: keeps every trace line of the
// machine and answers which jobs ran.

#include "LogTrace/LogTrace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class RecordingTrace : public LogTrace {
 public:
  void Append(const char* format, ...) override {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  // The job names traced ("Job: " lines), in order, from line `from` on.
  std::vector<std::string> Jobs(std::size_t from = 0) {
    std::vector<std::string> out;
    const std::vector<std::string> lines = Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::size_t pos = lines[i].find("Job: ");
      if (pos == std::string::npos) continue;
      std::string job = lines[i].substr(pos + 5);
      while (!job.empty() && (job.back() == '\n' || job.back() == ' ')) job.pop_back();
      out.push_back(job);
    }
    return out;
  }
  // Lines from line `from` on that hold `part`.
  std::size_t Count(const std::string& part, std::size_t from = 0) {
    std::size_t n = 0;
    const std::vector<std::string> lines = Lines();
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(part) != std::string::npos;
    return n;
  }
  bool Has(const std::string& part) { return Count(part) > 0; }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};
