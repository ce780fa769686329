// The settings parser over arbitrary file contents. Every entry it returns must
// be one that the file format can hold, and writing the list back and reading
// it again must give the same entries (in reverse order, since the parser puts
// each record at the front).
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "os/file_descriptor.h"
#include "settings/settings_file.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

void require(bool condition) {
  if (!condition) std::abort();
}

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isTrimmed(const std::string& text) {
  return text.empty() || (!isWhitespace(text.front()) && !isWhitespace(text.back()));
}

Entries entriesOf(const SettingsEntry* list) {
  Entries entries;
  for (; list != nullptr; list = list->next) {
    // Both fields end inside their arrays.
    require(std::memchr(list->key, '\0', sizeof list->key) != nullptr);
    require(std::memchr(list->value, '\0', sizeof list->value) != nullptr);
    entries.emplace_back(list->key, list->value);
  }
  return entries;
}

void requireValidEntry(const std::string& key, const std::string& value) {
  require(!key.empty() && key.find('=') == std::string::npos && !key.starts_with("//"));
  require(isTrimmed(key) && isTrimmed(value));
  require(value.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FileDescriptor file{memfd_create("kestrix.cfg", MFD_CLOEXEC)};
  require(file.isOpen() && writeWhole(file.fd, data, size));
  SettingsList list{parseSettings(file.fd)};
  const Entries entries = entriesOf(list.get());
  for (const auto& [key, value] : entries) requireValidEntry(key, value);

  FileDescriptor rewritten{memfd_create("kestrix.cfg", MFD_CLOEXEC)};
  require(rewritten.isOpen());
  require(writeSettings(rewritten.fd, list.get()) == !entries.empty());
  SettingsList reread{parseSettings(rewritten.fd)};
  Entries again = entriesOf(reread.get());
  std::reverse(again.begin(), again.end());
  require(again == entries);
  return 0;
}
