#include "package/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "os/temporary_file.h"
#include "package/archive.h"
#include "package/layout.h"

namespace {

constexpr std::size_t kPathSize = 1024;

struct InstallPaths {
  char directories[kApplicationDirectoryCount][kPathSize];
  char destinations[kApplicationFileCount][kPathSize];
  char entries[kApplicationFileCount][kPathSize];
};

// One application file on its way in: the new file under a temporary name
// beside its destination, and the previous file, moved aside to a temporary
// name of its own while the new one takes its place.
struct Replacement {
  TemporaryFile incoming;
  TemporaryFile previous;
  bool previousMoved = false;
  bool placed = false;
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

// Temporary names are the destination, a dot and six unique characters.
bool makeTemporaryBeside(const char* destination, TemporaryFile* file) {
  char prefix[kPathSize + 1];
  (void)std::snprintf(prefix, sizeof prefix, "%s.", destination);
  return file->create(prefix);
}

// The new file, whole and with its final mode, under its temporary name.
bool writeIncoming(const char* archivePath, const char* entry, const char* destination, mode_t mode,
                   Replacement* replacement) {
  TemporaryFile& incoming = replacement->incoming;
  return makeTemporaryBeside(destination, &incoming) &&
         copyArchiveEntry(archivePath, entry, incoming.file.fd) &&
         fchmod(incoming.file.fd, mode) == 0 && incoming.file.close();
}

// Moves the previous file (if any) aside and the new one into its place.
bool place(const char* destination, Replacement* replacement) {
  TemporaryFile& previous = replacement->previous;
  if (!makeTemporaryBeside(destination, &previous) || !previous.file.close()) return false;
  if (std::rename(destination, previous.path) == 0) {
    replacement->previousMoved = true;
  } else if (errno != ENOENT) {
    return false;
  }
  replacement->placed = replacement->incoming.renameTo(destination);
  return replacement->placed;
}

// Puts the previous file back where it was, or removes a new file that had
// no predecessor.
void restore(const char* destination, Replacement* replacement) {
  if (replacement->previousMoved) {
    replacement->previous.renameTo(destination);
  } else if (replacement->placed) {
    unlink(destination);
  }
}

}  // namespace

bool installApplication(const char* archivePath, const char* installDirectory) {
  if (archivePath == nullptr || installDirectory == nullptr) return false;
  InstallPaths paths;
  if (!composeInstallPaths(installDirectory, paths)) return false;

  // An existing directory is the normal case; one that cannot be made shows
  // up as a file that cannot be written below.
  bool made[kApplicationDirectoryCount] = {};
  for (std::size_t i = 0; i < kApplicationDirectoryCount; ++i) {
    made[i] = mkdir(paths.directories[i], 0700) == 0;
  }

  // All four new files are written before any previous one is touched, so
  // that a failure leaves the previous release as it was.
  bool installed = true;
  {
    Replacement replacements[kApplicationFileCount];
    for (std::size_t i = 0; installed && i < kApplicationFileCount; ++i) {
      installed = writeIncoming(archivePath, paths.entries[i], paths.destinations[i],
                                kApplicationFiles[i].mode, &replacements[i]);
    }
    std::size_t placed = 0;
    while (installed && placed < kApplicationFileCount) {
      installed = place(paths.destinations[placed], &replacements[placed]);
      ++placed;
    }
    if (!installed) {
      while (placed > 0) {
        --placed;
        restore(paths.destinations[placed], &replacements[placed]);
      }
    }
    // Leaving the block removes the temporary names: the new files after a
    // failure, the previous ones after a success.
  }
  if (installed) return true;
  for (std::size_t i = kApplicationDirectoryCount; i > 0; --i) {
    if (made[i - 1]) rmdir(paths.directories[i - 1]);
  }
  return false;
}
