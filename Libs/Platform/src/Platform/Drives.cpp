/*
 * Reads the kernel mount table into mount points and device numbers, keeps those at or below a
 * drive folder or equal to the system drive, and names each by its udev by-label entry or the last
 * part of its mount point. listDrives and volumeLabel both parse the table afresh on each call
 * through readMounts, and labelOf scans /dev/disk/by-label once per mount. diskSpace stands apart
 * and asks statvfs directly.
 */
#include "Platform/Drives.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace platform {

namespace {

// major and minor come from the major:minor field and are later compared with st_dev or st_rdev of
// a stat result.
struct Mount {
  std::string point;
  unsigned major = 0;
  unsigned minor = 0;
};

// Mount points in the mount table escape blank, tab, line feed and backslash as \ooo.
std::string unescapeOctal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' &&
        text[i + 3] <= '7') {
      // A first digit limited to 0..3 keeps the value below 256; "\040" gives 0*64+4*8+0 = 32, a
      // blank.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// udev escapes unusual characters of a label as \xHH.
std::string unescapeHex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      // "\x20" gives strtol("20", 16) = 32, a blank; i += 3 skips the 'x' and both digits.
      out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every line of /proc/self/mountinfo:
//   id parent major:minor root mount-point options [optional...] - type source super-options
bool readMounts(const std::string& table, std::vector<Mount>& mounts) {
  std::ifstream in(table);
  // False only when the table cannot be opened; a line that does not parse is skipped instead.
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // Only the first five fields are read, so the optional fields and everything after '-' never
    // matter; a shorter line is skipped.
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    Mount m;
    if (std::sscanf(device.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    m.point = unescapeOctal(point);
    mounts.push_back(std::move(m));
  }
  return true;
}

// The file-system label of a block device, from udev's /dev/disk/by-label links.
std::string deviceLabel(unsigned major, unsigned minor) {
  if (major == 0) return std::string();  // no block device behind it (tmpfs, overlay, network)
  DIR* dir = ::opendir("/dev/disk/by-label");
  if (!dir) return std::string();
  std::string label;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".." along with any hidden name.
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    const std::string link = std::string("/dev/disk/by-label/") + entry->d_name;
    // stat follows the link to its device node, so st_rdev is the block device that is compared
    // with the mount's numbers.
    if (::stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && ::major(st.st_rdev) == major &&
        ::minor(st.st_rdev) == minor) {
      label = unescapeHex(entry->d_name);
      break;
    }
  }
  ::closedir(dir);
  return label;
}

// Without a file-system label, "/media/op/RAW_DATA_1" gives "RAW_DATA_1" and "/" gives "", the
// empty text after its only slash.
std::string labelOf(const Mount& m) {
  std::string label = deviceLabel(m.major, m.minor);
  if (label.empty()) {
    const size_t slash = m.point.find_last_of('/');
    label = slash == std::string::npos ? m.point : m.point.substr(slash + 1);
  }
  if (label.size() > kMaxDriveText) label.resize(kMaxDriveText);
  return label;
}

// Matches whole components: "/mnt" covers "/mnt" and "/mnt/usb" but not "/mnt2". Trailing slashes
// of folder are ignored, "/" covers every path and an empty folder covers none.
bool atOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

}  // namespace

std::vector<std::string> driveFolders() {
  const char* env = std::getenv("PAVR_DRIVE_FOLDERS");
  // A set but empty variable yields no folders; empty parts, as from "::", are dropped.
  std::string text = env ? env : "/media:/run/media:/mnt";
  std::vector<std::string> folders;
  std::istringstream parts(text);
  std::string folder;
  while (std::getline(parts, folder, ':'))
    if (!folder.empty()) folders.push_back(folder);
  return folders;
}

std::string systemDrive() {
  const char* env = std::getenv("PAVR_SYSTEM_DRIVE");
  // An empty value is returned as it is; listDrives then treats it as no system drive.
  return env ? env : "/";
}

bool listDrives(std::vector<Drive>& drives, int* skipped, const std::string& mountTable) {
  std::vector<Mount> mounts;
  if (!readMounts(mountTable, mounts)) return false;
  const std::vector<std::string> folders = driveFolders();
  std::string system = systemDrive();
  while (system.size() > 1 && system.back() == '/') system.pop_back();

  // A later line for the same mount point was mounted over the earlier one.
  std::map<std::string, Mount> visible;
  // The map keeps the last line for each point, and its iteration in byte order of the key is what
  // sorts the result.
  for (const Mount& m : mounts) visible[m.point] = m;

  int left = 0;
  std::vector<Drive> found;
  for (const auto& entry : visible) {
    const Mount& m = entry.second;
    const bool isSystem = !system.empty() && m.point == system;
    bool inFolder = false;
    for (const auto& f : folders) inFolder = inFolder || atOrBelow(m.point, f);
    if (!isSystem && !inFolder) continue;
    // Because the order is sorted, the limit drops the drives whose mount points sort last; each
    // one left out is counted.
    if (m.point.size() > kMaxDriveText || found.size() >= kMaxDrives) {
      ++left;
      continue;
    }
    found.push_back(Drive{m.point, labelOf(m), isSystem});
  }
  // drives is replaced whole, never appended to.
  drives = std::move(found);
  if (skipped) *skipped = left;
  return true;
}

bool volumeLabel(const std::string& path, std::string& label, const std::string& mountTable) {
  struct stat st {};
  char resolved[PATH_MAX];
  // realpath resolves links so the path is compared with mount points in the same form; st_dev
  // names its file system.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !::realpath(path.c_str(), resolved)) return false;
  const std::string where(resolved);
  std::vector<Mount> mounts;
  if (!readMounts(mountTable, mounts)) return false;
  // The file system holding path: the same device, and the longest mount point that is a prefix.
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    if (::major(st.st_dev) != m.major || ::minor(st.st_dev) != m.minor) continue;
    if (!atOrBelow(where, m.point)) continue;
    // ">=" lets a later line with an equally long point win, the same rule as a mount point
    // mounted over.
    if (!best || m.point.size() >= best->point.size()) best = &m;
  }
  if (!best) return false;
  label = labelOf(*best);
  return true;
}

bool diskSpace(const std::string& path, std::uint64_t& freeBytes, std::uint64_t& totalBytes) {
  struct statvfs vfs {};
  if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0) return false;
  // Casting before the multiply keeps the product in 64 bits: 1000 blocks of 4096 bytes give
  // 4096000. f_bavail counts only blocks available to unprivileged users.
  freeBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return true;
}

}  // namespace platform
