/*
 * Checks an update package file. It reads the whole file and finds the archive after the package
 * marker with findPackageOffset. It then copies the bytes from there on into a temporary file, so
 * that minizip can open the archive by path. listEntries prints one line per entry and rereads
 * each entry's data against its recorded size and CRC-32. checkRequiredEntries checks that the
 * image, version and application entries exist within their size limits, and reportType prints the
 * device type codes. Only an archive that cannot be opened stops the inspection early; otherwise
 * all three checks run, so every fault is reported before the overall result.
 */
#include "tools/pack/verify.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <minizip/unzip.h>

#include "os/temporary_file.h"
#include "package/archive.h"
#include "package/extract.h"
#include "package/layout.h"
#include "tools/pack/files.h"

namespace {

// An entry the package must contain, with inclusive bounds on its uncompressed size; a smallest of
// 1 rejects an empty entry.
struct RequiredEntry {
  std::string name;
  std::uint64_t smallest;
  std::uint64_t largest;
};

// Every fault is one line with the tool's prefix, which keeps the one-line-per-fault promise of
// inspectPackage.
void reportFault(std::FILE* faults, const std::string& text) {
  std::fprintf(faults, "kestrix-pack: %s\n", text.c_str());
}

// ZIP method 0 is stored; any method other than stored or deflated is still listed and read, only
// named "unknown".
const char* methodName(uLong method) {
  if (method == 0) return "stored";
  if (method == Z_DEFLATED) return "deflated";
  return "unknown";
}

// Reads the current entry to its end: true when it delivered exactly its
// recorded size and the library found no CRC-32 mismatch on closing it.
bool entryDataMatches(unzFile archive, const unz_file_info& info) {
  if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
  std::vector<char> chunk(64 * 1024);
  std::uint64_t delivered = 0;
  int got = 0;
  // The loop ends on 0 at the end of the data or on a negative error code; the got == 0 test below
  // tells the two apart.
  while ((got = unzReadCurrentFile(archive, chunk.data(), static_cast<unsigned>(chunk.size()))) >
         0) {
    delivered += static_cast<std::uint64_t>(got);
  }
  // Closing is done even after a read error, and its result carries minizip's CRC-32 check, made
  // once the entry has been read to its end.
  bool crcMatches = unzCloseCurrentFile(archive) == UNZ_OK;
  // For example, an entry recorded as 100 bytes reads 100 and then 0, so delivered is 100 and
  // matches; a truncated entry delivers fewer bytes or a negative read.
  return got == 0 && delivered == info.uncompressed_size && crcMatches;
}

struct Listing {
  bool opened = false;   // the archive could be opened at all
  bool allGood = false;  // and every entry was listed and its data matched
};

Listing listEntries(const char* archivePath, std::FILE* out, std::FILE* faults) {
  const OpenArchive archive(archivePath);
  unz_global_info global{};
  if (archive.handle == nullptr || unzGetGlobalInfo(archive.handle, &global) != UNZ_OK) {
    reportFault(faults, "damaged archive: no readable ZIP archive follows the package marker");
    // The empty Listing has opened false, which makes inspectPackage stop without the later
    // checks.
    return {};
  }
  std::fprintf(out, "%-44s %10s %10s %-8s %-8s %s\n", "entry", "size", "compressed", "method",
               "crc32", "data");
  bool allGood = true;
  uLong listed = 0;
  int position = unzGoToFirstFile(archive.handle);
  for (; position == UNZ_OK; position = unzGoToNextFile(archive.handle), ++listed) {
    // One byte more than minizip is given, so the name stays zero-terminated even when it fills
    // the buffer.
    char name[257] = {};
    unz_file_info info{};
    if (unzGetCurrentFileInfo(archive.handle, &info, name, sizeof name - 1, nullptr, 0, nullptr,
                              0) != UNZ_OK) {
      // Breaking out leaves position at UNZ_OK and listed short, so the check after the loop
      // reports the archive as damaged.
      break;
    }
    bool good = entryDataMatches(archive.handle, info);
    std::fprintf(out, "%-44s %10lu %10lu %-8s %08lX %s\n", name, info.uncompressed_size,
                 info.compressed_size, methodName(info.compression_method), info.crc,
                 good ? "ok" : "BAD");
    if (!good)
      reportFault(faults,
                  std::string("entry ") + name + ": data does not match its size or CRC-32");
    allGood = allGood && good;
  }
  // For example, a directory that claims 5 entries of which only 3 could be read gives "lists 5
  // entries, 3 could be read"; opened stays true so the remaining checks still run.
  if (position != UNZ_END_OF_LIST_OF_FILE || listed != global.number_entry) {
    reportFault(faults, "damaged archive: its directory lists " +
                            std::to_string(global.number_entry) + " entries, " +
                            std::to_string(listed) + " could be read");
    return {true, false};
  }
  return {true, allGood};
}

// Checks presence and size of an entry the way the updater finds it.
bool checkRequiredEntry(const char* archivePath, const RequiredEntry& entry, std::FILE* faults) {
  // readArchiveEntry is called here without a buffer and used only for the entry's size.
  std::uint64_t size = 0;
  if (!readArchiveEntry(archivePath, entry.name.c_str(), nullptr, &size)) {
    reportFault(faults, "required entry " + entry.name + " is missing");
    return false;
  }
  if (size < entry.smallest || size > entry.largest) {
    reportFault(faults, "entry " + entry.name + " holds " + std::to_string(size) +
                            " bytes, outside its limits of " + std::to_string(entry.smallest) +
                            " to " + std::to_string(entry.largest));
    return false;
  }
  return true;
}

// length goes in as the buffer's capacity and comes back as the number of bytes read, which alone
// are kept.
bool readSmallEntry(const char* archivePath, const char* name, std::uint64_t largest,
                    std::string* contents) {
  std::vector<char> buffer(largest);
  std::uint64_t length = largest;
  if (!readArchiveEntry(archivePath, name, buffer.data(), &length)) return false;
  contents->assign(buffer.data(), length);
  return true;
}

bool checkRequiredEntries(const char* archivePath, std::FILE* out, std::FILE* faults) {
  std::vector<RequiredEntry> required = {{kImageEntry, 1, kLargestImageBytes},
                                         {kVersionEntry, 1, kLargestVersion}};
  // Application files may be of any size, but they must not be empty.
  for (const ApplicationFile& file : kApplicationFiles) {
    // An empty entry cannot be extracted, so the installation would fail.
    required.push_back({std::string(kApplicationFolder) + file.path, 1, UINT64_MAX});
  }
  bool allPresent = true;
  for (const RequiredEntry& entry : required) {
    // The check comes before && so that every entry is checked and reported, even after one has
    // failed.
    allPresent = checkRequiredEntry(archivePath, entry, faults) && allPresent;
  }
  // Reading back only after all sizes passed guarantees each entry fits the buffer that
  // readSmallEntry sizes from the same limit.
  if (!allPresent) return false;

  std::string image;
  if (!readSmallEntry(archivePath, kImageEntry, kLargestImageBytes, &image)) {
    reportFault(faults, std::string("entry ") + kImageEntry + " cannot be read whole");
    return false;
  }
  std::string version;
  if (!readSmallEntry(archivePath, kVersionEntry, kLargestVersion, &version)) {
    reportFault(faults, std::string("entry ") + kVersionEntry + " cannot be read whole");
    return false;
  }
  // Only the first kVersionDigits characters are shown, although the entry may hold up to
  // kLargestVersion bytes.
  std::fprintf(out, "version: %s\n", version.substr(0, kVersionDigits).c_str());
  return true;
}

// "updtype" counts only when it holds exactly two 2-character codes.
bool reportType(const char* archivePath, std::FILE* out, std::FILE* faults) {
  // A missing or wrongly sized updtype is not a fault: the function returns true and only the
  // report line says "none".
  std::uint64_t size = 0;
  if (!readArchiveEntry(archivePath, kTypeEntry, nullptr, &size)) {
    std::fprintf(out, "type: none\n");
    return true;
  }
  if (size != kTypeLength) {
    std::fprintf(out, "type: none (updtype holds %llu bytes and counts as absent)\n",
                 static_cast<unsigned long long>(size));
    return true;
  }
  std::string type;
  if (!readSmallEntry(archivePath, kTypeEntry, kTypeLength, &type)) {
    reportFault(faults, std::string("entry ") + kTypeEntry + " cannot be read whole");
    return false;
  }
  // For example, "ABCD" prints as "type: AB CD".
  std::fprintf(out, "type: %s %s\n", type.substr(0, 2).c_str(), type.substr(2).c_str());
  return true;
}

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace

bool inspectPackage(const char* path, std::FILE* out, std::FILE* faults) {
  std::string package;
  if (!readFileContents(path, &package)) {
    reportFault(faults, std::string("cannot read ") + path);
    return false;
  }
  // An offset of 0 means no package was found; a file over UINT32_MAX bytes skips the search and
  // keeps 0, so it is reported the same way.
  std::uint32_t offset = 0;
  if (package.size() <= UINT32_MAX) {
    offset = findPackageOffset(reinterpret_cast<const unsigned char*>(package.data()),
                               static_cast<std::uint32_t>(package.size()));
  }
  if (offset == 0) {
    reportFault(faults, std::string("no package in ") + path + ": the marker does not occur twice");
    return false;
  }

  // minizip reads the archive as a file of its own, as the updater does.
  TemporaryFile archive;
  // The copy starts at offset, so the temporary file holds only the archive and not the bytes
  // before it.
  if (!archive.create((temporaryFolder() + "/kestrix-pack-inspect.").c_str()) ||
      !writeBytes(archive.file.fd, package.substr(offset)) || !archive.file.close()) {
    reportFault(faults, "cannot write a temporary copy of the archive");
    return false;
  }
  Listing listing = listEntries(archive.path, out, faults);
  if (!listing.opened) return false;
  // The required-entry and type checks run even when the listing found bad data, so their faults
  // are reported too.
  bool requiredGood = checkRequiredEntries(archive.path, out, faults);
  bool typeGood = reportType(archive.path, out, faults);
  if (!listing.allGood || !requiredGood || !typeGood) return false;
  std::fprintf(out, "package ok\n");
  return true;
}
