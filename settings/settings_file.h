#pragma once

#include <memory>

// One key/value node of the in-memory settings list.
struct SettingsEntry {
  char key[512];
  char value[1024];
  SettingsEntry* next;
};

void trimWhitespace(char* text);
// Reads the whole file behind fd; the list runs in the reverse of file order.
// A file that cannot be read gives the empty list.
SettingsEntry* parseSettings(int fd);
// Writes one "key = value" line per entry; false for an empty list.
bool writeSettings(int fd, const SettingsEntry* list);
void freeSettings(SettingsEntry* list);

// Owns a whole list and releases it entry by entry.
struct SettingsListDeleter {
  void operator()(SettingsEntry* list) const { freeSettings(list); }
};
using SettingsList = std::unique_ptr<SettingsEntry, SettingsListDeleter>;

// As parseSettings, but tells a file that cannot be read (false, empty list)
// from one that holds no valid record (true, empty list).
bool readSettings(int fd, SettingsList* list);
