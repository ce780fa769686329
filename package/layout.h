#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What an update package holds, for the updater that reads it, the installer,
// the package tool that writes it and the benchmarks.

inline constexpr const char* kImageEntry = "KXFwUpdateImg.bin";
inline constexpr const char* kVersionEntry = "updver";
inline constexpr const char* kTypeEntry = "updtype";

// The token stages an image in an area of this size; a larger one cannot be written.
inline constexpr std::uint64_t kLargestImageBytes = 2 * 1024 * 1024;
// "updver" is read with this capacity and cut after its first 8 characters.
inline constexpr std::uint64_t kLargestVersion = 32;
inline constexpr std::size_t kVersionDigits = 8;
// "updtype": two 2-character device type codes, no terminators.
inline constexpr std::uint64_t kTypeLength = 4;

// The desktop application's files lie below this folder of the archive at the
// same paths as below the install directory. Packages carry directory entries
// for the folder and everything below it.
inline constexpr const char* kApplicationFolder = "DATA/";

struct ApplicationFile {
  const char* path;
  mode_t mode;  // once installed
};
inline constexpr ApplicationFile kApplicationFiles[] = {
    {"Kestrix", 0700},
    {".bin/KXGUI", 0700},
    {".bin/.locale/de/LC_MESSAGES/KXGUI.mo", 0600},
    {".bin/.locale/pl/LC_MESSAGES/KXGUI.mo", 0600},
};
inline constexpr std::size_t kApplicationFileCount =
    sizeof kApplicationFiles / sizeof kApplicationFiles[0];

// The directories the files lie in, each after the one it nests in.
inline constexpr const char* kApplicationDirectories[] = {
    ".bin",
    ".bin/.locale",
    ".bin/.locale/de",
    ".bin/.locale/de/LC_MESSAGES",
    ".bin/.locale/pl",
    ".bin/.locale/pl/LC_MESSAGES",
};
inline constexpr std::size_t kApplicationDirectoryCount =
    sizeof kApplicationDirectories / sizeof kApplicationDirectories[0];
