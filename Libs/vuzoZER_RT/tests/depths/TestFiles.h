/*
 * Gives each test its own folder, made by mkdtemp under /tmp and removed with rm -rf when the
 * TempFolder is destroyed, and writes or reads whole files in binary mode.
 */
#pragma once
// Small helpers of the depth tests: a private temporary folder and text files in it.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/pavr_depths_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempFolder() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
