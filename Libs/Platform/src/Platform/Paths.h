#pragma once
// Host paths for the places the system knows by their Windows names.
//
// The data folder is "$ProgramData/Varnholt/vqel/"; the fixed Windows paths
// ("c:\temp\...", "C:\ProgramData\Varnholt\vqel\...", "C:/qeldata/...") map
// to folders below it, keeping the file names as given.

#include <string>

namespace platform {

// Value of the environment variable ProgramData, read on every call ("" when unset).
std::string programDataRoot();

// "$ProgramData/Varnholt/vqel/" -- always ends with '/'.
std::string dataFolder();

// The private temp folder: $PAVR_TEMP_DIR, else "<data folder>temp/".
// Created with mode 0700 when missing; always ends with '/'.
std::string tempFolder();

// Every '\' becomes '/'.
std::string toSlashes(std::string path);

// Maps a path as the Windows system would write it to its host path:
//   c:\temp\X, C:\Temp\X                  -> <temp folder>X
//   C:\ProgramData\Varnholt\vqel\X        -> <data folder>X
//   C:/qeldata/X                          -> <data folder>qeldata/X
// Anything else only gets its separators turned into '/'.
std::string mapWindowsPath(const std::string& path);

// Creates a folder and its parents (mode 0755 for new ones). True when it exists afterwards.
bool makePath(const std::string& path);

}  // namespace platform
