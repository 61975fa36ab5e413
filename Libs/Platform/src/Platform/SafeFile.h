#pragma once
// Files in the private temp folder (error-log ring, lock file, missing-token
// list) are opened without following symbolic links, and the byte-range lock
// of the token cache is an open-file-description lock: it belongs to the open
// handle (as the Windows callers expect), not to the process.

#include <cstdio>
#include <string>
#include <sys/types.h>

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

}  // namespace platform
