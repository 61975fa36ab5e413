// Drive listing from a mount table, labels and free space. Real mounts are
// exercised by the disk monitor's tests in a mount namespace of their own.

#include "Platform/Drives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each test gets a fresh folder holding its own mount table, with /media and /mnt/ as the drive
// folders and no system-drive setting.
class DrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pavr_drives_XXXXXX";
    dir = ::mkdtemp(tmpl);
    table = dir + "/mountinfo";
    ::setenv("PAVR_DRIVE_FOLDERS", "/media:/mnt/", 1);
    ::unsetenv("PAVR_SYSTEM_DRIVE");
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir + "'").c_str());
    ::unsetenv("PAVR_DRIVE_FOLDERS");
    ::unsetenv("PAVR_SYSTEM_DRIVE");
  }
  // Writes one mountinfo-style line per mount point, in the given order, with the mount point as
  // the fifth field and ids counting up from 20.
  void writeTable(const std::vector<std::string>& points) {
    std::ofstream out(table);
    int id = 20;
    for (const auto& p : points) {
      out << id << " 1 0:" << id << " / " << p << " rw - tmpfs tmpfs rw\n";
      ++id;
    }
  }
  // Fails the test, without stopping it, when listDrives cannot read the fixture's table.
  std::vector<platform::Drive> list(int* skipped = nullptr) {
    std::vector<platform::Drive> drives;
    EXPECT_TRUE(platform::listDrives(drives, skipped, table));
    return drives;
  }
  std::string dir, table;
};

TEST_F(DrivesTest, DrivesAreMountsInTheDriveFoldersAndTheSystemDrive) {
  // /proc, /mediaX/RAW and /run/media fall outside the drive folders and are left out, and
  // /mnt/backup appears twice. The octal escapes come back decoded in the expected roots and
  // labels.
  writeTable({"/", "/proc", "/media/op/RAW\\040DATA\\0541", "/mnt/backup", "/mnt/backup", "/mediaX/RAW",
              "/mnt", "/run/media/op/RAW_2", "/media/op/RAW\\134x"});
  int skipped = -1;
  const auto drives = list(&skipped);
  std::vector<std::string> roots, labels;
  for (const auto& d : drives) {
    roots.push_back(d.root);
    labels.push_back(d.label);
    EXPECT_EQ(d.system, d.root == "/");
  }
  // In order of the mount points; the over-mounted backup once; /run/media is not a folder here.
  EXPECT_EQ(roots, (std::vector<std::string>{"/", "/media/op/RAW DATA,1", "/media/op/RAW\\x", "/mnt", "/mnt/backup"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"", "RAW DATA,1", "RAW\\x", "mnt", "backup"}));
  // Mounts that are filtered out and the repeated mount do not count as skipped.
  EXPECT_EQ(skipped, 0);

  ::setenv("PAVR_SYSTEM_DRIVE", "", 1);
  EXPECT_EQ(list().front().root, "/media/op/RAW DATA,1");
  ::setenv("PAVR_SYSTEM_DRIVE", "/mnt/backup/", 1);
  for (const auto& d : list()) EXPECT_EQ(d.system, d.root == "/mnt/backup") << d.root;
}

TEST_F(DrivesTest, LimitsOnTextsAndCount) {
  // Roots of 255 and 256 characters sit next to the text limit, and 70 more mounts make 72
  // candidates in all.
  std::vector<std::string> points = {"/mnt/" + std::string(250, 'a'), "/mnt/" + std::string(251, 'b')};
  for (int i = 0; i < 70; ++i) points.push_back("/media/d" + std::to_string(100 + i));
  writeTable(points);
  int skipped = 0;
  const auto drives = list(&skipped);
  EXPECT_EQ(drives.size(), platform::kMaxDrives);
  // Every candidate beyond kMaxDrives is counted as skipped, and every kept root is within
  // kMaxDriveText.
  EXPECT_EQ(skipped, 70 + 2 - static_cast<int>(platform::kMaxDrives));
  for (const auto& d : drives) EXPECT_LE(d.root.size(), platform::kMaxDriveText);
}

TEST_F(DrivesTest, UnreadableTableLeavesTheListAlone) {
  // A list filled beforehand must survive a table that cannot be read.
  std::vector<platform::Drive> drives = {{"/keep", "KEEP", false}};
  EXPECT_FALSE(platform::listDrives(drives, nullptr, dir + "/missing"));
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].root, "/keep");
}

TEST_F(DrivesTest, LabelOfTheFileSystemHoldingAPath) {
  std::string label;
  ASSERT_TRUE(platform::volumeLabel("/proc/self/status", label));
  EXPECT_EQ(label, "proc");
  // The ".." is resolved, so the label comes from the file system holding the real path. A missing
  // path and an empty path both fail.
  ASSERT_TRUE(platform::volumeLabel("/proc/../proc", label));
  EXPECT_EQ(label, "proc");
  EXPECT_FALSE(platform::volumeLabel(dir + "/none", label));
  EXPECT_FALSE(platform::volumeLabel("", label));
}

TEST_F(DrivesTest, FreeAndTotalSpace) {
  std::uint64_t freeBytes = 0, totalBytes = 0;
  ASSERT_TRUE(platform::diskSpace(dir, freeBytes, totalBytes));
  EXPECT_GT(totalBytes, 0u);
  EXPECT_LE(freeBytes, totalBytes);
  // A path that does not exist yields false.
  EXPECT_FALSE(platform::diskSpace(dir + "/none", freeBytes, totalBytes));
}

}  // namespace
