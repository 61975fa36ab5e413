#pragma once
// The workstation's drives and their free space, as the disk monitor sees them.
//
// On Windows a drive is a letter with a volume label, and "C:" is the system
// drive. Here a drive is a mount point at or below one of the drive folders
// ($PAVR_DRIVE_FOLDERS, ':'-separated; default "/media:/run/media:/mnt",
// where removable and data disks are mounted) or the system drive
// ($PAVR_SYSTEM_DRIVE, default "/"; set empty for none), read from the
// kernel's mount table. Its label is the file system's own label (as udev
// lists it in /dev/disk/by-label) or, for a file system without one, the
// last component of its mount point -- the name under which desktop
// environments mount a labelled disk anyway ("/media/op/RAW_DATA_1").

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct Drive {
  std::string root;   // mount point, e.g. "/media/op/RAW_DATA_1"
  std::string label;  // "" when there is none ("/" without a file-system label)
  bool system = false;
};

// Texts of a drive are at most this long (longer mount points are skipped,
// longer labels cut), and at most kMaxDrives drives are listed.
inline constexpr std::size_t kMaxDriveText = 255;
inline constexpr std::size_t kMaxDrives = 64;

std::vector<std::string> driveFolders();
std::string systemDrive();

// The drives in order of their mount points; a mount point mounted over
// counts once. False (drives untouched) when the mount table cannot be read.
// skipped (optional) counts the drives left out for the limits above.
bool listDrives(std::vector<Drive>& drives, int* skipped = nullptr,
                const std::string& mountTable = "/proc/self/mountinfo");

// Label of the file system that holds path (any path, not only a mount
// point), by the rule above. False when the path or the mount table cannot be read.
bool volumeLabel(const std::string& path, std::string& label,
                 const std::string& mountTable = "/proc/self/mountinfo");

// Bytes available to this process and total bytes of the file system holding path (statvfs).
bool diskSpace(const std::string& path, std::uint64_t& freeBytes, std::uint64_t& totalBytes);

}  // namespace platform
