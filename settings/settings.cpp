#include "settings/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/file_descriptor.h"
#include "os/temporary_file.h"
#include "settings/settings_file.h"

namespace {

// Paths, composed or given, must fit this buffer whole; a longer one is refused.
constexpr std::size_t kPathSize = 1024;
constexpr std::size_t kMaxValueLength = sizeof SettingsEntry::value - 1;
constexpr std::size_t kMaxKeyLength = sizeof SettingsEntry::key - 1;
// Typed values are read with this capacity.
constexpr std::uint32_t kTypedValueSize = 32;

const char* defaultDirectory = nullptr;
const char* defaultFileName = nullptr;

bool chooseSettingsPath(const char* settingsPath, char (&path)[kPathSize]) {
  int length;
  if (settingsPath != nullptr) {
    length = std::snprintf(path, sizeof path, "%s", settingsPath);
  } else if (defaultDirectory != nullptr && defaultFileName != nullptr) {
    length = std::snprintf(path, sizeof path, "%s/%s", defaultDirectory, defaultFileName);
  } else {
    return false;
  }
  return length > 0 && static_cast<std::size_t>(length) < sizeof path;
}

// The one reader of the settings file: its valid records. A missing file reads
// as the empty list; one that exists but cannot be opened or read is a failure,
// so that a store never replaces settings it could not read.
bool readSettingsFile(const char* path, SettingsList* list) {
  const FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file.isOpen()) return errno == ENOENT;
  return readSettings(file.fd, list);
}

// The file a rewrite replaces: the settings path itself or, when that is a
// symbolic link, the file it points to, so the link stays in place.
bool resolveRewriteTarget(const char* path, char (&target)[kPathSize]) {
  struct stat status;
  if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode)) {
    return std::snprintf(target, sizeof target, "%s", path) < static_cast<int>(sizeof target);
  }
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return false;
  return std::snprintf(target, sizeof target, "%s", resolved) < static_cast<int>(sizeof target);
}

// The one writer of the settings file. The new content goes into a temporary
// file in the same directory, reaches the disk and is renamed over the old
// file, so a failure at any point leaves the previous file as it was.
bool replaceSettingsFile(const char* path, const SettingsEntry* list) {
  char target[kPathSize];
  if (!resolveRewriteTarget(path, target)) return false;
  struct stat previous;
  bool exists = stat(target, &previous) == 0;
  if (exists && !S_ISREG(previous.st_mode)) return false;
  // A rename needs only the directory: a file that the user made read-only, or
  // that belongs to someone else, would be replaced all the same. Only a file
  // that could be written in place is replaced.
  if (exists && !FileDescriptor(open(target, O_WRONLY | O_NONBLOCK | O_CLOEXEC)).isOpen()) {
    return false;
  }

  char prefix[kPathSize + 1];
  (void)std::snprintf(prefix, sizeof prefix, "%s.", target);
  // A new file has mode 0600 less the umask, the mode of a new settings file.
  TemporaryFile temporary;
  if (!temporary.create(prefix)) return false;
  const int fd = temporary.file.fd;
  if (exists && fchmod(fd, previous.st_mode & 07777) != 0) return false;
  if (!writeSettings(fd, list) || fsync(fd) != 0) return false;
  return temporary.renameTo(target);
}

// A line feed in a key or value, or "=" in a key, would write extra records.
bool isStorable(const char* key, const char* value) {
  std::size_t keyLength = std::strlen(key);
  return keyLength <= kMaxKeyLength && strnlen(value, kMaxValueLength + 1) <= kMaxValueLength &&
         std::strpbrk(key, "=\n") == nullptr && std::strchr(value, '\n') == nullptr;
}

SettingsEntry* findEntry(SettingsEntry* list, const char* key) {
  for (SettingsEntry* entry = list; entry != nullptr; entry = entry->next) {
    if (strcasecmp(entry->key, key) == 0) return entry;
  }
  return nullptr;
}

}  // namespace

bool setSettingsLocation(const char* directory, const char* fileName) {
  if (directory == nullptr || fileName == nullptr) return false;
  defaultDirectory = directory;
  defaultFileName = fileName;
  return true;
}

bool getSettingString(const char* key, char* out, std::uint32_t outSize, const char* settingsPath) {
  char path[kPathSize];
  if (!chooseSettingsPath(settingsPath, path)) return false;
  if (out == nullptr || key == nullptr || outSize == 0 || outSize > kPathSize) return false;
  SettingsList list;
  if (!readSettingsFile(path, &list)) return false;
  const SettingsEntry* entry = findEntry(list.get(), key);
  if (entry == nullptr) return false;
  // A value that does not fit is not read at all: a version must never be cut short.
  std::size_t length = std::strlen(entry->value);
  if (length >= outSize) return false;
  std::memcpy(out, entry->value, length + 1);
  return true;
}

bool setSettingString(const char* key, const char* value, std::uint32_t valueLength,
                      const char* settingsPath) {
  char path[kPathSize];
  if (!chooseSettingsPath(settingsPath, path)) return false;
  if (value == nullptr || key == nullptr || valueLength > kMaxValueLength) return false;
  if (!isStorable(key, value)) return false;
  SettingsList list;
  if (!readSettingsFile(path, &list)) return false;
  if (findEntry(list.get(), key) == nullptr) {
    auto* entry = new SettingsEntry{};
    std::memcpy(entry->key, key, std::strlen(key) + 1);
    entry->next = list.release();
    list.reset(entry);
  }
  // Every entry of the key gets the value, so that whichever a reader takes,
  // and whatever order a rewrite leaves them in, it reads what was stored.
  for (SettingsEntry* entry = findEntry(list.get(), key); entry != nullptr;
       entry = findEntry(entry->next, key)) {
    std::memcpy(entry->value, value, std::strlen(value) + 1);
  }
  return replaceSettingsFile(path, list.get());
}

bool getSettingInt(const char* key, std::int32_t* out, const char* settingsPath) {
  if (out == nullptr) return false;
  char text[kTypedValueSize] = {};
  if (!getSettingString(key, text, sizeof text, settingsPath)) return false;
  // Like a plain 32-bit store of strtol's result: the low 32 bits are kept.
  *out = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtol(text, nullptr, 10)));
  return true;
}

bool setSettingInt(const char* key, std::int32_t value, const char* settingsPath) {
  char text[16];
  int length = std::snprintf(text, sizeof text, "%d", value);
  return setSettingString(key, text, static_cast<std::uint32_t>(length), settingsPath);
}

bool getSettingBool(const char* key, bool* out, const char* settingsPath) {
  if (out == nullptr) return false;
  char text[kTypedValueSize] = {};
  if (!getSettingString(key, text, sizeof text, settingsPath)) return false;
  *out = strcasecmp(text, "true") == 0;
  return true;
}

bool setSettingBool(const char* key, bool value, const char* settingsPath) {
  const char* text = value ? "true" : "false";
  return setSettingString(key, text, static_cast<std::uint32_t>(std::strlen(text)), settingsPath);
}
