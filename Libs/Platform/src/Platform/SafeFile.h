#pragma once
// Files in the private temp folder (error-log ring, lock file, missing-token
// list) are opened without following symbolic links, and the byte-range lock
// of the token cache is an open-file-description lock: it belongs to the open
// handle (as the Windows callers expect), not to the process. Files written
// for others go through writeFileNoReplace where an existing file is kept
// (ship tracks) and writeFileReplace where the writer owns the file and
// rewrites it (GeoJSON index files).

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// open(2) with O_NOFOLLOW | O_CLOEXEC added. -1 on failure (errno set);
// a symbolic link as the last component fails with ELOOP.
int openNoFollow(const std::string& path, int flags, mode_t mode = 0600);

// fopen-like: "r" (read), "w" (create or empty), "a" (create, append),
// each optionally with "+"; never follows a symbolic link. nullptr on failure.
std::FILE* fopenNoFollow(const std::string& path, const char* mode);

// True when something (a file, folder or link) exists at path; links are not followed.
bool existsNoFollow(const std::string& path);

// Non-blocking exclusive lock of [start, start + length) on the open file
// description of fd (F_OFD_SETLK). True when it was taken.
bool tryLockRange(int fd, off_t start, off_t length);

// Releases that range (closing the descriptor releases it as well).
void unlockRange(int fd, off_t start, off_t length);

// Moves from to to unless something (a file, folder or link) exists at to:
// renameat2 with RENAME_NOREPLACE, or link and unlink where the file system
// lacks the flag. 0 on success, else the errno (EEXIST when to exists).
int renameNoReplace(const std::string& from, const std::string& to);

// A file written for others, so that a reader never finds it half written
// and a crash, a full disk or a planted link never damages what was there:
// the bytes go to tempPath (in the same folder), created afresh without
// following links, are flushed and synced, and the file is then renamed to
// path; the folder is synced after the rename. The temporary file can be
// opened only by the process's own user until it is complete: it is created
// 0600 and given its final mode (`mode`, less the umask) just before the
// rename. The writer holds an exclusive flock(2) lock on it from its creation
// to the rename, so that no other process removes it meanwhile, and never
// waits on that lock without bound: a lock not had at once, or within a few
// milliseconds (a sweep of the same user may hold it for a moment), fails
// the write (EBUSY). Something found at tempPath is removed first when it is
// not a regular file (a planted link goes, its target stays) or when its
// lock can be taken (a leftover of a write that did not finish); a temporary
// file another process holds stays as it is, and nothing is written
// (EBUSY). On any other failure the temporary file is removed and what
// existed at path stays.
struct SafeWriteResult {
  int error = 0;             // 0 when written; EEXIST when something exists at path (no-replace);
                             // EBUSY when another process is writing tempPath
  const char* step = "";     // the step that failed: "create", "write", "chmod", "sync", "close", "rename"
  explicit operator bool() const { return error == 0; }
};
// The rename replaces nothing: something (a file, folder or link) at path stays.
SafeWriteResult writeFileNoReplace(const std::string& path, const std::string& tempPath, const char* data,
                                   std::size_t size, mode_t mode = 0644);
// The rename replaces the name path in one step: a file there is replaced
// whole, a link there is replaced itself (its target is never written), a
// folder there stays (the rename fails).
SafeWriteResult writeFileReplace(const std::string& path, const std::string& tempPath, const char* data,
                                 std::size_t size, mode_t mode = 0644);

// Removes the regular files directly in folder whose names end with suffix
// (and have something before it) and whose flock(2) lock can be taken:
// temporary files of the writers above left by a process that ended before
// its rename. A file that a writer holds stays, whatever its times say.
// Links and anything else of such a name are left alone, and nothing is
// followed (each name is removed itself). The names removed, in no
// particular order; none when the folder cannot be read.
std::vector<std::string> removeLeftovers(const std::string& folder, const std::string& suffix);

namespace testing {
// Called, when set, by a writer right after it has created its temporary
// file and before it takes its lock (tests act in that moment).
void setAfterTempCreated(void (*hook)(const std::string& tempPath));
}  // namespace testing

}  // namespace platform
