/*
 * Builds an update package from an updater program, a firmware image, a version, an optional type
 * and an application directory. buildPackage checks the options and reads both input files before
 * anything is written. It then gathers entries in a fixed order: the deflated image, the
 * upper-cased version stored uncompressed, the type when given, and each application file after
 * its folder entries. makeArchive writes them through minizip into a scratch file beside the
 * output, with one fixed time stamp, and reads the bytes back. writePackage writes the updater,
 * the marker and that archive to a temporary file, copies the updater's permission bits and
 * renames it onto the output.
 */
#include "tools/pack/build.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include <minizip/zip.h>
#include <sys/stat.h>

#include "os/temporary_file.h"
#include "package/extract.h"
#include "package/layout.h"
#include "tools/pack/files.h"

namespace {

// name is the path inside the archive, ending in '/' for a folder; deflated picks compression,
// otherwise the data is stored.
struct ArchiveEntry {
  std::string name;
  std::string data;
  bool deflated = false;
};

// A ZIP file being written by minizip; closed on every path.
struct ZipWriter {
  zipFile handle;
  // Closes only a handle still held; makeArchive clears it after its own zipClose, so that close
  // is checked and not repeated.
  ~ZipWriter() {
    if (handle != nullptr) zipClose(handle, nullptr);
  }
};

bool refuse(std::string* error, const std::string& message) {
  *error = message;
  return false;
}

bool isHexadecimal(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool checkOptions(const PackageInputs& inputs, std::string* error) {
  // The size is tested before the digits because isHexadecimal accepts an empty string; lower case
  // passes here and is upper-cased when stored.
  if (inputs.version.size() != kVersionDigits || !isHexadecimal(inputs.version)) {
    return refuse(error, "version must be 8 hexadecimal digits, not \"" + inputs.version + "\"");
  }
  if (!inputs.type.empty() && inputs.type.size() != kTypeLength) {
    return refuse(error, "type must be 4 characters, not \"" + inputs.type + "\"");
  }
  return true;
}

// The updater must hold the marker exactly once, as its search constant: with
// none the package could never be found, with two it already carries one.
bool readUpdater(const std::string& path, std::string* updater, std::string* error) {
  if (!readFileContents(path, updater)) return refuse(error, "cannot read updater " + path);
  const auto* bytes = reinterpret_cast<const unsigned char*>(updater->data());
  auto size = static_cast<std::uint32_t>(std::min<std::size_t>(updater->size(), UINT32_MAX));
  // findPackageOffset takes a 32-bit size, hence the clamp; a nonzero offset means a package
  // already follows a marker. This test comes before the marker search, since a packaged updater
  // holds the marker too.
  if (findPackageOffset(bytes, size) != 0) {
    return refuse(error, "updater " + path + " already carries a package");
  }
  if (updater->find(std::string(kPackageMarker, kPackageMarkerLength)) == std::string::npos) {
    return refuse(error, "updater " + path + " holds no package marker");
  }
  return true;
}

bool readImage(const std::string& path, std::string* image, std::string* error) {
  std::error_code sizeError;
  std::uintmax_t size = std::filesystem::file_size(path, sizeError);
  // The size is checked before reading so an oversized image is never loaded; if file_size fails,
  // the read reports the fault and the size is checked again afterwards.
  if (!sizeError && size > kLargestImageBytes) {
    return refuse(error,
                  "image " + path + " is larger than 2 MiB (" + std::to_string(size) + " bytes)");
  }
  if (!readFileContents(path, image)) return refuse(error, "cannot read image " + path);
  if (image->empty()) return refuse(error, "image " + path + " is empty");
  if (image->size() > kLargestImageBytes)
    return refuse(error, "image " + path + " is larger than 2 MiB");
  return true;
}

// "DATA/" and every directory below it that the file's path passes through,
// each once and before the files inside it.
void addFolderEntries(const std::string& entryName, std::vector<ArchiveEntry>* entries) {
  // Each slash ends one folder prefix: "DATA/.bin/KXGUI" yields "DATA/" and "DATA/.bin/". The
  // linear search skips folders already listed, and pushing them before the file keeps each folder
  // ahead of its contents.
  for (std::size_t slash = entryName.find('/'); slash != std::string::npos;
       slash = entryName.find('/', slash + 1)) {
    std::string folder = entryName.substr(0, slash + 1);
    bool known = std::any_of(entries->begin(), entries->end(),
                             [&](const ArchiveEntry& entry) { return entry.name == folder; });
    if (!known) entries->push_back({folder, "", false});
  }
}

bool addApplicationEntries(const std::string& directory, std::vector<ArchiveEntry>* entries,
                           std::string* error) {
  // Entries follow the order of kApplicationFiles; the first missing or empty file stops the build
  // with its path.
  for (const ApplicationFile& file : kApplicationFiles) {
    std::string path = directory + "/" + file.path;
    std::string contents;
    if (!readFileContents(path, &contents))
      return refuse(error, "missing application file " + path);
    // An empty entry cannot be extracted, so the installation would fail.
    if (contents.empty()) return refuse(error, "application file " + path + " is empty");
    std::string entryName = std::string(kApplicationFolder) + file.path;
    addFolderEntries(entryName, entries);
    entries->push_back({entryName, contents, true});
  }
  return true;
}

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every entry gets the same time stamp, 1980-01-01 00:00, so that the same
// inputs give the same bytes.
zip_fileinfo fixedEntryInfo(const ArchiveEntry& entry) {
  zip_fileinfo info{};
  // Month and time fields stay zero from the value initialisation, so nothing about the inputs'
  // own times reaches the archive.
  info.tmz_date.tm_year = 1980;
  info.tmz_date.tm_mday = 1;
  bool isFolder = entry.name.back() == '/';
  info.external_fa = isFolder ? 0x10 : 0;  // the MS-DOS directory attribute
  return info;
}

bool writeEntry(zipFile zip, const ArchiveEntry& entry) {
  zip_fileinfo info = fixedEntryInfo(entry);
  int method = entry.deflated ? Z_DEFLATED : 0;
  int level = entry.deflated ? Z_BEST_COMPRESSION : 0;
  if (zipOpenNewFileInZip(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                          level) != ZIP_OK) {
    return false;
  }
  // zipWriteInFileInZip takes an unsigned count, so data goes in 1 MiB pieces: a 2 MiB image
  // becomes two writes of 1048576 bytes, and folder entries with no data write nothing.
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t done = 0; done < entry.data.size(); done += kChunk) {
    auto count = static_cast<unsigned>(std::min(kChunk, entry.data.size() - done));
    if (zipWriteInFileInZip(zip, entry.data.data() + done, count) != ZIP_OK) return false;
  }
  return zipCloseFileInZip(zip) == ZIP_OK;
}

// Writes the entries as a ZIP archive of its own, so that its offsets count
// from its own first byte, and returns its bytes.
bool makeArchive(const std::vector<ArchiveEntry>& entries, const std::string& scratchPrefix,
                 std::string* archive) {
  TemporaryFile scratch;
  // The descriptor is closed so minizip can open the file by its path; the prefix places it beside
  // the output.
  if (!scratch.create((scratchPrefix + ".").c_str()) || !scratch.file.close()) return false;
  ZipWriter zip{zipOpen(scratch.path, APPEND_STATUS_CREATE)};
  if (zip.handle == nullptr) return false;
  for (const ArchiveEntry& entry : entries) {
    if (!writeEntry(zip.handle, entry)) return false;
  }
  // Closed here so the result is checked, since the archive is complete only once closed; clearing
  // the handle keeps the destructor from closing it again.
  int closed = zipClose(zip.handle, nullptr);
  zip.handle = nullptr;
  return closed == ZIP_OK && readFileContents(scratch.path, archive);
}

bool writePackage(const PackageInputs& inputs, const std::string& updater,
                  const std::string& archive, std::string* error) {
  struct stat updaterStatus {};
  if (stat(inputs.updaterPath.c_str(), &updaterStatus) != 0) {
    return refuse(error, "cannot read updater " + inputs.updaterPath);
  }
  TemporaryFile package;
  // The || chain stops at the first failure, so the rename onto outputPath happens only after
  // every write and the fchmod succeeded; errno then describes the failing call.
  if (!package.create((inputs.outputPath + ".").c_str()) || !writeBytes(package.file.fd, updater) ||
      !writeBytes(package.file.fd, std::string(kPackageMarker, kPackageMarkerLength)) ||
      !writeBytes(package.file.fd, archive) ||
      fchmod(package.file.fd, updaterStatus.st_mode & 0777) != 0 ||
      !package.renameTo(inputs.outputPath.c_str())) {
    return refuse(error, "cannot write " + inputs.outputPath + ": " + std::strerror(errno));
  }
  return true;
}

}  // namespace

bool buildPackage(const PackageInputs& inputs, std::string* error) {
  if (!checkOptions(inputs, error)) return false;
  std::string updater;
  if (!readUpdater(inputs.updaterPath, &updater, error)) return false;
  std::string image;
  if (!readImage(inputs.imagePath, &image, error)) return false;

  std::vector<ArchiveEntry> entries;
  entries.push_back({kImageEntry, image, true});
  entries.push_back({kVersionEntry, upperCase(inputs.version), false});
  if (!inputs.type.empty()) entries.push_back({kTypeEntry, inputs.type, true});
  if (!addApplicationEntries(inputs.applicationDirectory, &entries, error)) return false;

  std::string archive;
  if (!makeArchive(entries, inputs.outputPath + ".zip", &archive)) {
    return refuse(error, "cannot write the archive beside " + inputs.outputPath);
  }
  return writePackage(inputs, updater, archive, error);
}
