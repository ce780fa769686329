#include "settings/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "os/file_descriptor.h"

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole file from its first byte. False when it cannot be read: not a
// regular file, no size to be had, or a read that fails.
bool readWholeFile(int fd, std::vector<char>* data) {
  data->clear();
  struct stat status;
  // A directory reports a huge size to lseek; only a regular file is read.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0 || size > INT32_MAX || lseek(fd, 0, SEEK_SET) != 0) return false;
  data->resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < data->size()) {
    ssize_t got = read(fd, data->data() + done, data->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      data->clear();
      return false;
    }
    if (got == 0) break;  // the file shrank while being read
    done += static_cast<std::size_t>(got);
  }
  data->resize(done);
  return true;
}

// The text of [begin, end) without whitespace at either end.
std::string trimmedText(const char* begin, const char* end) {
  std::string text(begin, end);
  trimWhitespace(text.data());
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace

void trimWhitespace(char* text) {
  if (text == nullptr) return;
  std::size_t start = 0;
  while (isWhitespace(text[start])) ++start;
  std::size_t length = std::strlen(text + start);
  std::memmove(text, text + start, length + 1);
  while (length > 0 && isWhitespace(text[length - 1])) text[--length] = '\0';
}

SettingsEntry* parseSettings(int fd) {
  SettingsList list;
  readSettings(fd, &list);
  return list.release();
}

bool readSettings(int fd, SettingsList* records) {
  std::vector<char> data;
  records->reset();
  if (!readWholeFile(fd, &data)) return false;
  if (data.empty()) return true;
  const char* position = data.data();
  const char* nul = static_cast<const char*>(std::memchr(position, '\0', data.size()));
  const char* end = nul != nullptr ? nul : position + data.size();
  SettingsList list;
  while (position < end) {
    const char* equals = static_cast<const char*>(
        std::memchr(position, '=', static_cast<std::size_t>(end - position)));
    if (equals == nullptr) break;
    const char* valueStart = equals + 1;
    const char* lineEnd = static_cast<const char*>(
        std::memchr(valueStart, '\n', static_cast<std::size_t>(end - valueStart)));
    if (lineEnd == nullptr) lineEnd = end;
    // The next record's key starts on this line feed, so text on lines without
    // "=" joins that key; stored files rely on this.
    const char* keyStart = position;
    position = lineEnd;
    if (lineEnd == valueStart) continue;

    std::string key = trimmedText(keyStart, equals);
    std::string value = trimmedText(valueStart, lineEnd);
    if (key.empty() || key.starts_with("//")) continue;
    // A record too long for its fields is skipped whole, never cut short. The
    // limit applies to the trimmed texts, so every line that writeSettings can
    // write, up to a value of 1023 characters after " = ", is read back.
    if (key.size() >= sizeof SettingsEntry::key || value.size() >= sizeof SettingsEntry::value)
      continue;

    auto* entry = new SettingsEntry{};
    key.copy(entry->key, key.size());
    value.copy(entry->value, value.size());
    entry->next = list.release();
    list.reset(entry);
  }
  *records = std::move(list);
  return true;
}

bool writeSettings(int fd, const SettingsEntry* list) {
  if (list == nullptr) return false;
  for (const SettingsEntry* entry = list; entry != nullptr; entry = entry->next) {
    char line[2048];
    int length = std::snprintf(line, sizeof line, "%s = %s\n", entry->key, entry->value);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) return false;
    // A write that takes fewer bytes than asked is continued, not taken as done.
    if (!writeWhole(fd, reinterpret_cast<const unsigned char*>(line),
                    static_cast<std::size_t>(length))) {
      return false;
    }
  }
  return true;
}

void freeSettings(SettingsEntry* list) {
  while (list != nullptr) {
    SettingsEntry* next = list->next;
    delete list;
    list = next;
  }
}
