#include "package/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "package/archive.h"
#include "package/layout.h"

namespace {

constexpr std::size_t kPathSize = 1024;

struct InstallPaths {
  char directories[kApplicationDirectoryCount][kPathSize];
  char destinations[kApplicationFileCount][kPathSize];
  char entries[kApplicationFileCount][kPathSize];
};

bool composePath(char (&path)[kPathSize], const char* base, const char* below) {
  int length = std::snprintf(path, sizeof path, "%s/%s", base, below);
  return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

// The archive entry of an application file: its path below the application folder.
bool composeEntryName(char (&name)[kPathSize], const char* file) {
  int length = std::snprintf(name, sizeof name, "%s%s", kApplicationFolder, file);
  return length >= 0 && static_cast<std::size_t>(length) < sizeof name;
}

// Every path is composed before anything is touched, so that no step works
// on a path that was cut short.
bool composeInstallPaths(const char* installDirectory, InstallPaths& paths) {
  for (std::size_t i = 0; i < kApplicationDirectoryCount; ++i) {
    if (!composePath(paths.directories[i], installDirectory, kApplicationDirectories[i])) {
      return false;
    }
  }
  for (std::size_t i = 0; i < kApplicationFileCount; ++i) {
    const char* file = kApplicationFiles[i].path;
    if (!composePath(paths.destinations[i], installDirectory, file)) return false;
    if (!composeEntryName(paths.entries[i], file)) return false;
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
  for (std::size_t i = 0; i < kApplicationFileCount; ++i) {
    if (!extractArchiveEntry(archivePath, paths.entries[i], paths.destinations[i])) return false;
    chmod(paths.destinations[i], kApplicationFiles[i].mode);
  }
  return true;
}
