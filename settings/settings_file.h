#pragma once

// One key/value node of the in-memory settings list.
struct SettingsEntry {
  char key[512];
  char value[1024];
  SettingsEntry* next;
};

void trimWhitespace(char* text);
// Reads the whole file behind fd; the list runs in the reverse of file order.
SettingsEntry* parseSettings(int fd);
// Writes one "key = value" line per entry; false for an empty list.
bool writeSettings(int fd, const SettingsEntry* list);
void freeSettings(SettingsEntry* list);
