#include "app/update.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "app/wait.h"
#include "package/archive.h"
#include "package/extract.h"
#include "package/installer.h"
#include "settings/settings.h"
#include "token/download.h"
#include "token/version.h"
#include "ui/progress.h"

namespace {

constexpr char kImageEntry[] = "KXFwUpdateImg.bin";
constexpr char kVersionEntry[] = "updver";
constexpr char kTypeEntry[] = "updtype";
constexpr char kSettingsFileName[] = "kestrix.cfg";
constexpr char kRecordedVersionKey[] = "FWVER";
// A token that tells no version is taken to hold this one.
constexpr char kPlaceholderVersion[] = "00000000";
constexpr std::size_t kVersionLength = 8;

// The temporary archive, removed when the run ends.
struct TemporaryArchive {
  char path[14] = {};
  TemporaryArchive() = default;
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;
  ~TemporaryArchive() {
    if (path[0] != '\0') unlink(path);
  }
};

// The open progress display, closed when the run ends.
struct OpenProgress {
  OpenProgress() { startProgress(); }
  OpenProgress(const OpenProgress&) = delete;
  OpenProgress& operator=(const OpenProgress&) = delete;
  ~OpenProgress() { finishProgress(); }
};

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Versions compare byte by byte with ASCII letters folded to lower case; a
// prefix ranks first. Independent of the locale that the GUI toolkit sets.
int compareVersions(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto ca = static_cast<unsigned char>(asciiLower(*a));
    const auto cb = static_cast<unsigned char>(asciiLower(*b));
    if (ca != cb || ca == '\0') return ca - cb;
  }
}

// True when the package is meant for another device type than the token's.
bool isOtherDeviceType(const char* archivePath, const char* firstType, const char* secondType) {
  char packageType[5] = {};
  std::uint64_t typeLength = 4;
  if (readArchiveEntry(archivePath, kTypeEntry, packageType, &typeLength) && typeLength == 4) {
    return std::strncmp(firstType, packageType, 2) != 0 ||
           std::strncmp(secondType, packageType + 2, 2) != 0;
  }
  // Without a usable type entry only a token that names both codes is refused.
  return firstType[0] != '\0' && secondType[0] != '\0';
}

}  // namespace

UpdateStatus runUpdate(bool gui, const char* installDirectory, bool checkVersion,
                       bool* quietSuccess) {
  guiMode = gui;

  // Declared in this order so that every return closes the progress display
  // first, then removes the temporary archive, then releases the image.
  std::unique_ptr<unsigned char[]> image;
  TemporaryArchive archive;
  // The path is written only when the archive was made.
  const UpdateStatus extracted = extractPackage(archive.path);
  if (extracted != kStatusSuccess) return extracted;

  std::uint64_t imageSize = 0;
  if (!readArchiveEntry(archive.path, kImageEntry, nullptr, &imageSize) || imageSize == 0 ||
      imageSize > kLargestImageBytes) {
    return kStatusImageEntryBad;
  }
  image.reset(new (std::nothrow) unsigned char[imageSize]);
  if (!image) return kStatusImageNotRead;
  std::uint64_t readSize = imageSize;
  if (!readArchiveEntry(archive.path, kImageEntry, image.get(), &readSize)) {
    return kStatusImageNotRead;
  }

  char packageVersion[32] = {};
  std::uint64_t versionSize = sizeof packageVersion;
  if (!readArchiveEntry(archive.path, kVersionEntry, packageVersion, &versionSize) ||
      versionSize == 0) {
    return kStatusVersionEntryBad;
  }
  packageVersion[kVersionLength] = '\0';
  // A version of fewer than 8 characters cannot be compared with the token's.
  if (std::strlen(packageVersion) < kVersionLength) return kStatusVersionEntryBad;

  OpenProgress progress;
  waitMilliseconds(3000);

  if (!downloadFirmware(nullptr, 0)) return kStatusNoToken;

  char tokenVersion[32] = {};
  char firstType[3] = {};
  char secondType[3] = {};
  if (!queryFirmwareVersion(tokenVersion, firstType, secondType) &&
      !queryFirmwareVersion(tokenVersion, firstType, secondType)) {
    std::strcpy(tokenVersion, kPlaceholderVersion);
  }

  if (std::strcmp(tokenVersion, kPlaceholderVersion) != 0) {
    if (std::strcmp(firstType, "TF") == 0) *quietSuccess = true;
    if (isOtherDeviceType(archive.path, firstType, secondType)) return kStatusWrongDeviceType;
  }

  const bool tokenIsCurrent = compareVersions(tokenVersion, packageVersion) >= 0;
  if (!(checkVersion && tokenIsCurrent)) {
    if (!downloadFirmware(image.get(), imageSize) && !downloadFirmware(image.get(), imageSize)) {
      return kStatusDownloadFailed;
    }
  }

  setSettingsLocation(installDirectory, kSettingsFileName);
  char recordedVersion[32] = {};
  if (!getSettingString(kRecordedVersionKey, recordedVersion, sizeof recordedVersion, nullptr) ||
      std::strcmp(recordedVersion, kPlaceholderVersion) == 0) {
    std::strcpy(recordedVersion, tokenVersion);
  }

  if (compareVersions(tokenVersion, packageVersion) <= 0 ||
      compareVersions(recordedVersion, packageVersion) <= 0) {
    // A failed installation leaves the recorded version as it was; the run
    // still counts as a success since the firmware step is done.
    if (installApplication(archive.path, installDirectory)) {
      setSettingString(kRecordedVersionKey, packageVersion,
                       static_cast<std::uint32_t>(std::strlen(packageVersion)), nullptr);
    }
  }
  return kStatusSuccess;
}
