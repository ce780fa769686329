#include "package/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "package/archive.h"

namespace {

constexpr std::size_t kPathSize = 1024;

// Made in this order, each below the one before where it nests.
constexpr const char* kDirectories[] = {
    ".bin",
    ".bin/.locale",
    ".bin/.locale/de",
    ".bin/.locale/de/LC_MESSAGES",
    ".bin/.locale/pl",
    ".bin/.locale/pl/LC_MESSAGES",
};

// Each file lies at the same place below the install directory as its entry
// below "DATA" in the archive.
struct ApplicationFile {
  const char* path;
  mode_t mode;
};
constexpr ApplicationFile kFiles[] = {
    {"Kestrix", 0700},
    {".bin/KXGUI", 0700},
    {".bin/.locale/de/LC_MESSAGES/KXGUI.mo", 0600},
    {".bin/.locale/pl/LC_MESSAGES/KXGUI.mo", 0600},
};
constexpr std::size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
constexpr std::size_t kDirectoryCount = sizeof kDirectories / sizeof kDirectories[0];

struct InstallPaths {
  char directories[kDirectoryCount][kPathSize];
  char destinations[kFileCount][kPathSize];
  char entries[kFileCount][kPathSize];
};

bool composePath(char (&path)[kPathSize], const char* base, const char* below) {
  int length = std::snprintf(path, sizeof path, "%s/%s", base, below);
  return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

// Every path is composed before anything is touched, so that no step works
// on a path that was cut short.
bool composeInstallPaths(const char* installDirectory, InstallPaths& paths) {
  for (std::size_t i = 0; i < kDirectoryCount; ++i) {
    if (!composePath(paths.directories[i], installDirectory, kDirectories[i])) return false;
  }
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (!composePath(paths.destinations[i], installDirectory, kFiles[i].path)) return false;
    if (!composePath(paths.entries[i], "DATA", kFiles[i].path)) return false;
  }
  return true;
}

}  // namespace

bool installApplication(const char* archivePath, const char* installDirectory) {
  if (archivePath == nullptr || installDirectory == nullptr) return false;
  InstallPaths paths;
  if (!composeInstallPaths(installDirectory, paths)) return false;

  // A missing file or an existing directory is the normal case; a directory
  // that cannot be made shows up as a failed extraction below.
  for (const char* destination : paths.destinations) unlink(destination);
  for (const char* directory : paths.directories) mkdir(directory, 0700);
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (!extractArchiveEntry(archivePath, paths.entries[i], paths.destinations[i])) return false;
    chmod(paths.destinations[i], kFiles[i].mode);
  }
  return true;
}
