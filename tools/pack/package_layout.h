#pragma once

#include <cstdint>

// What an update package holds: the entries the updater reads and the
// directory entries that packages carry for "DATA/" and everything below it.

inline constexpr const char* kImageEntry = "KXFwUpdateImg.bin";
inline constexpr const char* kVersionEntry = "updver";
inline constexpr const char* kTypeEntry = "updtype";

inline constexpr std::uint64_t kLargestImage = 2097152;  // the token's staging buffer
inline constexpr std::uint64_t kLargestVersion = 32;
inline constexpr std::uint64_t kVersionDigits = 8;
inline constexpr std::uint64_t kTypeLength = 4;  // two 2-character device type codes

// The application's files, by their path below "DATA/" in the archive and
// below the --app directory.
inline constexpr const char* kApplicationFiles[] = {
    "Kestrix",
    ".bin/KXGUI",
    ".bin/.locale/de/LC_MESSAGES/KXGUI.mo",
    ".bin/.locale/pl/LC_MESSAGES/KXGUI.mo",
};
inline constexpr const char* kApplicationFolder = "DATA/";
