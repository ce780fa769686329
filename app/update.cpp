#include "app/update.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "os/ascii.h"
#include "os/temporary_file.h"
#include "os/termination.h"
#include "os/wait.h"
#include "package/archive.h"
#include "package/extract.h"
#include "package/installer.h"
#include "package/layout.h"
#include "settings/settings.h"
#include "token/discovery.h"
#include "token/download.h"
#include "token/version.h"
#include "ui/progress.h"

namespace {

constexpr char kSettingsFileName[] = "kestrix.cfg";
constexpr char kRecordedVersionKey[] = "FWVER";
// A token that tells no version is taken to hold this one.
constexpr char kPlaceholderVersion[] = "00000000";

// The open progress display, closed when the run ends.
struct OpenProgress {
  OpenProgress() { startProgress(); }
  OpenProgress(const OpenProgress&) = delete;
  OpenProgress& operator=(const OpenProgress&) = delete;
  ~OpenProgress() { finishProgress(); }
};

// Versions compare byte by byte with ASCII letters folded to lower case; a
// prefix ranks first.
int compareVersions(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto ca = static_cast<unsigned char>(asciiLower(*a));
    const auto cb = static_cast<unsigned char>(asciiLower(*b));
    if (ca != cb || ca == '\0') return ca - cb;
  }
}

// True when the package is meant for another device type than the token's.
bool isOtherDeviceType(const char* archivePath, const char* firstType, const char* secondType) {
  char packageType[kTypeLength + 1] = {};
  std::uint64_t typeLength = kTypeLength;
  if (readArchiveEntry(archivePath, kTypeEntry, packageType, &typeLength) &&
      typeLength == kTypeLength) {
    return std::strncmp(firstType, packageType, 2) != 0 ||
           std::strncmp(secondType, packageType + 2, 2) != 0;
  }
  // Without a usable type entry only a token that names both codes is refused.
  return firstType[0] != '\0' && secondType[0] != '\0';
}

// Installs the application when the token's or the recorded version is at or
// below the package's, and records the package's version after a successful
// installation only; a failed one leaves the recorded version as it was.
void installIfNewer(const char* archivePath, const char* installDirectory, const char* tokenVersion,
                    const char* packageVersion) {
  char recordedVersion[32] = {};
  if (!getSettingString(kRecordedVersionKey, recordedVersion, sizeof recordedVersion, nullptr) ||
      std::strcmp(recordedVersion, kPlaceholderVersion) == 0) {
    std::strcpy(recordedVersion, tokenVersion);
  }
  if (compareVersions(tokenVersion, packageVersion) > 0 &&
      compareVersions(recordedVersion, packageVersion) > 0) {
    return;
  }
  if (installApplication(archivePath, installDirectory)) {
    setSettingString(kRecordedVersionKey, packageVersion,
                     static_cast<std::uint32_t>(std::strlen(packageVersion)), nullptr);
  }
}

}  // namespace

UpdateStatus runUpdate(bool gui, const char* installDirectory, bool checkVersion,
                       bool* quietSuccess, const HomeOwner& owner) {
  guiMode = gui;

  // Declared in this order so that every return closes the progress display
  // first, then removes the temporary archive, then releases the image.
  std::unique_ptr<unsigned char[]> image;
  char archivePath[kArchivePathBytes] = {};
  const UpdateStatus extracted = extractPackage(archivePath);
  if (extracted != kStatusSuccess) return extracted;
  TemporaryFile archive;
  archive.adopt(archivePath);
  // Until the write phase, a termination signal ends the run at the next step.
  if (terminationRequested()) return kStatusInterrupted;

  std::uint64_t imageSize = 0;
  if (!readArchiveEntry(archivePath, kImageEntry, nullptr, &imageSize) || imageSize == 0 ||
      imageSize > kLargestImageBytes) {
    return kStatusImageEntryBad;
  }
  image.reset(new (std::nothrow) unsigned char[imageSize]);
  if (!image) return kStatusImageNotRead;
  std::uint64_t readSize = imageSize;
  if (!readArchiveEntry(archivePath, kImageEntry, image.get(), &readSize)) {
    return kStatusImageNotRead;
  }

  char packageVersion[kLargestVersion] = {};
  std::uint64_t versionSize = sizeof packageVersion;
  if (!readArchiveEntry(archivePath, kVersionEntry, packageVersion, &versionSize) ||
      versionSize == 0) {
    return kStatusVersionEntryBad;
  }
  packageVersion[kVersionDigits] = '\0';
  // A version of fewer than 8 characters cannot be compared with the token's.
  if (std::strlen(packageVersion) < kVersionDigits) return kStatusVersionEntryBad;

  OpenProgress progress;
  waitMilliseconds(3000);
  if (terminationRequested()) return kStatusInterrupted;

  // Held to the end of the run: one update at a time per token. A second
  // updater waits here, its progress display open, for the first to finish.
  const FileDescriptor tokenLock = lockToken();
  if (terminationRequested()) return kStatusInterrupted;
  if (!downloadFirmware(nullptr, 0)) return kStatusNoToken;

  char tokenVersion[32] = {};
  char firstType[3] = {};
  char secondType[3] = {};
  // The version query and the download are the only steps tried twice: both
  // talk to the token, which can fail a command for a passing reason, and each
  // try starts afresh (the download from its enter-update code, so a second try
  // after a failed chunk writes the whole image again). Every other step fails
  // on the package or a file, which a second try would not change. A version
  // that stays unknown is no failure: the placeholder stands in for it.
  if (!queryFirmwareVersion(tokenVersion, firstType, secondType) &&
      !queryFirmwareVersion(tokenVersion, firstType, secondType)) {
    std::strcpy(tokenVersion, kPlaceholderVersion);
  }

  if (std::strcmp(tokenVersion, kPlaceholderVersion) != 0) {
    if (std::strcmp(firstType, "TF") == 0) *quietSuccess = true;
    if (isOtherDeviceType(archivePath, firstType, secondType)) return kStatusWrongDeviceType;
  }

  // From the first enter-update code to the settings file, nothing from outside
  // can cut the run: a token is never left half-written by a signal.
  const WritePhase writePhase;
  if (!writePhase.entered) return kStatusInterrupted;
  const bool tokenIsCurrent = compareVersions(tokenVersion, packageVersion) >= 0;
  if (!(checkVersion && tokenIsCurrent)) {
    if (!downloadFirmware(image.get(), imageSize) && !downloadFirmware(image.get(), imageSize)) {
      return kStatusDownloadFailed;
    }
  }

  setSettingsLocation(installDirectory, kSettingsFileName);
  // The owner's child reads the application's files from the archive; nothing
  // here reads it after that.
  if (owner.isOtherUser) handFileTo(owner, archivePath);
  // A failed installation or store is no failure of the run: the firmware step is done.
  runAsHomeOwner(owner, [&] {
    installIfNewer(archivePath, installDirectory, tokenVersion, packageVersion);
    return true;
  });
  return kStatusSuccess;
}
