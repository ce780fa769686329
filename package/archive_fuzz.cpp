// Entry access over mutated ZIP archives. For every entry the archive lists,
// and for the entries the updater asks for by name: a size query, a read into
// a buffer of the reported size (capped, as the callers cap theirs) and an
// extraction into a file. A read and an extraction of the same entry must
// agree, and an extracted file must hold exactly what the read delivered.
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/file_descriptor.h"
#include "package/archive.h"

namespace {

// The largest read the fuzzer makes; the updater caps the image at 2 MiB.
constexpr std::uint64_t kLargestRead = 4u << 20;
constexpr std::size_t kMostListedEntries = 16;
const char* const kNamesAskedFor[] = {"KXFwUpdateImg.bin", "updver", "updtype", "DATA/Kestrix"};

void require(bool condition) {
  if (!condition) std::abort();
}

std::string temporaryFolder() {
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr ? tmp : "/tmp";
}

// A folder of its own for the archive and the extracted entry, removed when
// the fuzzer exits. Every input writes both, so the folder is in memory
// (/dev/shm) where there is such a file system.
struct Workspace {
  std::string folder = temporaryFolder() + "/archive-fuzz-XXXXXX";
  bool made = mkdtemp(folder.data()) != nullptr;
  std::string archive = folder + "/package.zip";
  std::string destination = folder + "/extracted";

  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    if (made) std::filesystem::remove_all(folder);
  }
};

const Workspace& workspace() {
  static const Workspace place;
  require(place.made);
  return place;
}

void writeArchive(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FileDescriptor file{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
  require(file.isOpen() && writeWhole(file.fd, data, size) && file.close());
}

// Names of the entries the central directory lists, as far as it can be read.
std::vector<std::string> listedNames(const std::string& archivePath) {
  std::vector<std::string> names;
  unzFile archive = unzOpen(archivePath.c_str());
  if (archive == nullptr) return names;
  for (int status = unzGoToFirstFile(archive);
       status == UNZ_OK && names.size() < kMostListedEntries; status = unzGoToNextFile(archive)) {
    // The library fills the whole buffer with a long name and adds no terminator.
    char name[257] = {};
    unz_file_info info{};
    if (unzGetCurrentFileInfo(archive, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
      break;
    }
    names.emplace_back(name);
  }
  unzClose(archive);
  return names;
}

std::string fileContents(const std::string& path) {
  std::string contents;
  FileDescriptor file{open(path.c_str(), O_RDONLY)};
  require(file.isOpen());
  char chunk[65536];
  for (ssize_t got; (got = read(file.fd, chunk, sizeof chunk)) > 0;) {
    contents.append(chunk, static_cast<std::size_t>(got));
  }
  return contents;
}

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

void checkEntry(const Workspace& place, const char* name) {
  const char* archive = place.archive.c_str();
  const char* destination = place.destination.c_str();
  std::uint64_t size = 0;
  if (!readArchiveEntry(archive, name, nullptr, &size)) {
    require(!extractArchiveEntry(archive, name, destination) && !exists(place.destination));
    return;
  }

  // Sized exactly, so that a byte written past the capacity is caught.
  const std::uint64_t capacity = std::min(size, kLargestRead);
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[capacity]};
  std::uint64_t length = capacity;
  const bool read = readArchiveEntry(archive, name, buffer.get(), &length);
  require(length == size && !(read && size > capacity));

  const bool extracted = extractArchiveEntry(archive, name, destination);
  require(extracted == exists(place.destination));
  if (size <= capacity) require(extracted == read);
  if (extracted) {
    const std::string contents = fileContents(place.destination);
    require(contents.size() == size);
    if (read) require(std::equal(contents.begin(), contents.end(), buffer.get()));
    unlink(destination);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Workspace& place = workspace();
  writeArchive(place.archive, data, size);
  std::vector<std::string> names = listedNames(place.archive);
  for (const char* name : kNamesAskedFor) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  for (const std::string& name : names) checkEntry(place, name.c_str());
  return 0;
}
