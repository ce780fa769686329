#pragma once

#include <cstdint>

// The default settings file is directory/fileName; the texts are referenced,
// not copied, and must outlive every later access.
bool setSettingsLocation(const char* directory, const char* fileName);

// settingsPath null: the default location.
bool getSettingString(const char* key, char* out, std::uint32_t outSize, const char* settingsPath);
bool setSettingString(const char* key, const char* value, std::uint32_t valueLength,
                      const char* settingsPath);
bool getSettingInt(const char* key, std::int32_t* out, const char* settingsPath);
bool setSettingInt(const char* key, std::int32_t value, const char* settingsPath);
bool getSettingBool(const char* key, bool* out, const char* settingsPath);
bool setSettingBool(const char* key, bool value, const char* settingsPath);
