#pragma once

#include <cstdint>

// Result of one update run. 1 is success, 0xFFFF a package for another device
// type, everything else a failure shown to the user as four hexadecimal digits.
using UpdateStatus = std::uint16_t;

inline constexpr UpdateStatus kStatusSuccess = 0x0001;
inline constexpr UpdateStatus kStatusNoToken = 0xE002;
inline constexpr UpdateStatus kStatusNoExecutablePath = 0xE003;
inline constexpr UpdateStatus kStatusExecutableNotOpened = 0xE004;
inline constexpr UpdateStatus kStatusExecutableEmpty = 0xE005;
inline constexpr UpdateStatus kStatusNoMemoryForExecutable = 0xE006;
inline constexpr UpdateStatus kStatusExecutableNotRead = 0xE007;
inline constexpr UpdateStatus kStatusMarkerNotFound = 0xE008;
inline constexpr UpdateStatus kStatusArchiveNotCreated = 0xE009;
inline constexpr UpdateStatus kStatusArchiveNotWritten = 0xE00A;
inline constexpr UpdateStatus kStatusImageEntryBad = 0xE00B;
inline constexpr UpdateStatus kStatusImageNotRead = 0xE00C;
inline constexpr UpdateStatus kStatusVersionEntryBad = 0xE00D;
inline constexpr UpdateStatus kStatusDownloadFailed = 0xE00E;
inline constexpr UpdateStatus kStatusWrongDeviceType = 0xFFFF;
// Not an outcome: a termination signal ended the run before it wrote anything.
// The entry point then ends by that signal and shows nothing.
inline constexpr UpdateStatus kStatusInterrupted = 0x0000;
