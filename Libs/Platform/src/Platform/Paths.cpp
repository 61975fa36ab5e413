/*
 * Resolves the data folder from the ProgramData environment variable and maps the fixed Windows
 * paths onto it and onto the temp folder. The environment is read afresh on each call, so no value
 * is cached. tempFolder creates its folder and parents through makePath when nothing is at that
 * path yet.
 */
#include "Platform/Paths.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

namespace {

// Compares byte by byte in lowercase, so "C:/Temp/" matches "c:/temp/".
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string withSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

}  // namespace

std::string programDataRoot() {
  const char* value = std::getenv("ProgramData");
  return value ? std::string(value) : std::string();
}

// With ProgramData unset this yields "/Varnholt/vqel/".
std::string dataFolder() { return toSlashes(programDataRoot()) + "/Varnholt/vqel/"; }

std::string tempFolder() {
  const char* configured = std::getenv("PAVR_TEMP_DIR");
  // withSlash makes "/x/tmp" into "/x/tmp/", so callers can append a file name.
  std::string folder = (configured && *configured) ? withSlash(configured) : dataFolder() + "temp/";
  struct stat st {};
  // lstat sees anything already at the path, even a link, and leaves it as it is.
  if (::lstat(folder.c_str(), &st) != 0) {
    // The search starts before the trailing slash: "/d/vqel/temp/" gives the parent "/d/vqel".
    std::string parent = folder.substr(0, folder.find_last_of('/', folder.size() - 2));
    if (!parent.empty()) makePath(parent);
    // chmod sets exactly 0700 whatever bits the umask removed from mkdir's mode.
    if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 0700);
  }
  return folder;
}

std::string toSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string mapWindowsPath(const std::string& path) {
  const std::string p = toSlashes(path);
  static const std::string kTemp = "c:/temp/";
  static const std::string kData = "c:/programdata/varnholt/vqel/";
  static const std::string kQelData = "c:/qeldata/";
  // "C:\Temp\a.txt" becomes "C:/Temp/a.txt" and then tempFolder() + "a.txt".
  if (startsWithNoCase(p, kTemp)) return tempFolder() + p.substr(kTemp.size());
  if (startsWithNoCase(p, kData)) return dataFolder() + p.substr(kData.size());
  if (startsWithNoCase(p, kQelData)) return dataFolder() + "qeldata/" + p.substr(kQelData.size());
  return p;
}

bool makePath(const std::string& path) {
  if (path.empty()) return false;
  std::string current;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading '/': "/a/b" creates "/a" and then "/a/b", where find
    // returns npos and the loop ends.
    pos = path.find('/', pos + 1);
    current = path.substr(0, pos);
    if (current.empty()) continue;
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // An existing name that is not a folder passes mkdir's EEXIST check and is caught here.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
