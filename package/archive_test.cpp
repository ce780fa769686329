/*
 * Tests readArchiveEntry and extractArchiveEntry on archives built here with minizip, whose
 * entries can record a size and CRC-32 that differ from their data, and on archives made by the
 * zip tool. Cases cover size queries, buffers that are too small, missing, directory and empty
 * entries, damaged data, writes cut short by a file size limit, a capped address space and
 * descriptors left open. Each test works in its own mkdtemp folder, which TearDown removes.
 */
#include "package/archive.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <minizip/zip.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUnchanged = 777;  // a length that failing calls must leave alone

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Compressible but not trivial, like a firmware image.
std::string imageBytes(std::size_t size) {
  // A fixed seed gives the same bytes in every run; drawing from 16 letters keeps the data
  // compressible.
  std::mt19937 generator(3);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>('a' + generator() % 16);
  return bytes;
}

// The CRC-32 of the whole string, as an archive records it for an entry that holds that data.
uLong crcOf(const std::string& data) {
  return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// A negative window size makes zlib write a raw deflate stream with no header or trailer, the form
// a ZIP entry holds. The output is sized by deflateBound, so the single Z_FINISH call ends the
// stream.
std::string rawDeflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One entry exactly as it goes into the archive: its bytes (stored data or a
// raw deflate stream) with the size and CRC-32 recorded for it, so that a test
// can write an entry whose records do not match its data.
struct FixtureEntry {
  std::string name;
  int method;
  std::string bytes;
  uLong recordedSize;
  uLong recordedCrc;
};

FixtureEntry storedEntry(const std::string& name, const std::string& data) {
  // Method 0 stores the data as it is; the size and CRC-32 match it until a test overwrites them.
  return {name, 0, data, data.size(), crcOf(data)};
}

FixtureEntry deflatedEntry(const std::string& name, const std::string& data) {
  return {name, Z_DEFLATED, rawDeflate(data), data.size(), crcOf(data)};
}

// The last argument of zipOpenNewFileInZip2 opens each entry raw, so its bytes go in untouched and
// zipCloseFileInZipRaw records recordedSize and recordedCrc instead of values computed from those
// bytes. An ASSERT failure here returns from this helper only, not from the calling test.
void writeArchive(const std::string& path, const std::vector<FixtureEntry>& entries) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(nullptr, zip);
  for (const FixtureEntry& entry : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(ZIP_OK, zipOpenNewFileInZip2(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                           nullptr, entry.method, Z_BEST_COMPRESSION, 1));
    if (!entry.bytes.empty()) {
      ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, entry.bytes.data(),
                                            static_cast<unsigned>(entry.bytes.size())));
    }
    ASSERT_EQ(ZIP_OK, zipCloseFileInZipRaw(zip, entry.recordedSize, entry.recordedCrc));
  }
  ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));
}

// Each entry of /proc/self/fd is one open descriptor; the iterator's own descriptor is counted
// alike in every call, so two counts can be compared.
int openDescriptorCount() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                        fs::directory_iterator()));
}

class ArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/archive-test-XXXXXX";
    folder = mkdtemp(name);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string pathOf(const std::string& name) const { return folder + "/" + name; }

  // An archive like a real package's: the image deflated, the version stored,
  // directory entries and one zero-size file.
  std::string writePackageArchive() {
    std::string path = pathOf("package.zip");
    // DATA/ and DATA/.bin/ are stored with no data and so have size 0, like DATA/empty.
    writeArchive(path, {deflatedEntry("KXFwUpdateImg.bin", image), storedEntry("updver", "1234ABCD"),
                        storedEntry("DATA/", ""), storedEntry("DATA/.bin/", ""),
                        deflatedEntry("DATA/.bin/KXGUI", "gui program"),
                        deflatedEntry("DATA/empty", "")});
    return path;
  }

  std::string folder;
  const std::string image = imageBytes(2097152);
};

TEST_F(ArchiveTest, ReadsEntriesOfAGoodArchive) {
  const std::string archive = writePackageArchive();
  struct Case {
    const char* entry;
    std::optional<std::uint64_t> capacity;  // none: a size query with no buffer
    bool result;
    // length is what the call leaves in *length; kUnchanged when the call must not write it at
    // all.
    std::uint64_t length;
    std::string contents;  // what a successful read delivers
  };
  // updver holds 8 bytes: capacities of 32 and 8 read it, while 7 fails and reports the 8 it
  // needs. DATA/ answers a size query with 0, and a read of a size-0 entry fails and leaves length
  // at the capacity of 16. Lookup matches the exact full name, so kxfwupdateimg.bin and .bin/KXGUI
  // are missing.
  const Case cases[] = {
      {"KXFwUpdateImg.bin", std::nullopt, true, 2097152, ""},
      {"KXFwUpdateImg.bin", 2097152, true, 2097152, image},
      {"updver", 32, true, 8, "1234ABCD"},
      {"updver", 8, true, 8, "1234ABCD"},
      {"updver", 7, false, 8, ""},
      {"DATA/.bin/KXGUI", 11, true, 11, "gui program"},
      {"DATA/", std::nullopt, true, 0, ""},
      {"DATA/", 16, false, 16, ""},
      {"DATA/empty", 16, false, 16, ""},
      {"kxfwupdateimg.bin", std::nullopt, false, kUnchanged, ""},
      {".bin/KXGUI", std::nullopt, false, kUnchanged, ""},
      {"updtype", 4, false, 4, ""},
  };
  for (const Case& c : cases) {
    // Four spare bytes past the capacity, all 0x55 like the rest, catch any write beyond it.
    std::vector<char> buffer(c.capacity.value_or(0) + 4, '\x55');
    // A size query starts from kUnchanged, so the test sees whether a failed lookup writes length.
    std::uint64_t length = c.capacity.value_or(kUnchanged);
    void* target = c.capacity ? buffer.data() : nullptr;
    EXPECT_EQ(c.result, readArchiveEntry(archive.c_str(), c.entry, target, &length)) << c.entry;
    EXPECT_EQ(c.length, length) << c.entry;

    // The entry's bytes arrive at the start; every other byte is untouched.
    std::string expected = c.contents + std::string(buffer.size() - c.contents.size(), '\x55');
    EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == expected) << c.entry;
  }
}

TEST_F(ArchiveTest, BadArgumentsAndFilesThatAreNoArchive) {
  const std::string archive = writePackageArchive();
  writeFile(pathOf("text"), "not an archive\n");
  writeFile(pathOf("empty"), "");
  const std::string whole = readFile(archive);
  // Cutting the archive in half drops the end of central directory record at its end, so unzOpen
  // cannot open it.
  writeFile(pathOf("cut"), whole.substr(0, whole.size() / 2));
  // No entry has this name, so every call with it must fail and create nothing.
  const std::string longName(256, 'n');
  struct Case {
    const char* name;
    std::string archivePath;
    const char* entry;
  };
  const Case cases[] = {
      {"missing file", pathOf("missing.zip"), "updver"},
      {"text file", pathOf("text"), "updver"},
      {"empty file", pathOf("empty"), "updver"},
      {"archive cut short", pathOf("cut"), "updver"},
      {"name of 256 characters", archive, longName.c_str()},
      {"null entry name", archive, nullptr},
  };
  for (const Case& c : cases) {
    std::uint64_t length = kUnchanged;
    EXPECT_FALSE(readArchiveEntry(c.archivePath.c_str(), c.entry, nullptr, &length)) << c.name;
    EXPECT_EQ(kUnchanged, length) << c.name;
    std::string destination = pathOf("out");
    EXPECT_FALSE(extractArchiveEntry(c.archivePath.c_str(), c.entry, destination.c_str())) << c.name;
    EXPECT_FALSE(fs::exists(destination)) << c.name;
  }
  std::uint64_t length = kUnchanged;
  // A null archive path and a null length pointer both fail at the argument check, before any
  // archive is opened.
  EXPECT_FALSE(readArchiveEntry(nullptr, "updver", nullptr, &length));
  EXPECT_EQ(kUnchanged, length);
  EXPECT_FALSE(readArchiveEntry(archive.c_str(), "updver", nullptr, nullptr));
}

// Entries whose data is damaged or does not match what the archive records for
// them: none may be read as valid, however much of them arrives.
TEST_F(ArchiveTest, DamagedEntriesAreNeverReadAsValid) {
  const std::string half = image.substr(0, image.size() / 2);
  std::string flipped = image;
  flipped[1000000] ^= 0x01;

  // Half the image is written, but the whole image's size and CRC-32 are recorded, so the data
  // runs out before the recorded size has arrived.
  FixtureEntry deflateCutShort = deflatedEntry("KXFwUpdateImg.bin", half);
  deflateCutShort.recordedSize = image.size();
  deflateCutShort.recordedCrc = crcOf(image);
  FixtureEntry storedCutShort = storedEntry("KXFwUpdateImg.bin", half);
  storedCutShort.recordedSize = image.size();
  storedCutShort.recordedCrc = crcOf(image);
  FixtureEntry deflatedCrcMismatch = deflatedEntry("KXFwUpdateImg.bin", flipped);
  deflatedCrcMismatch.recordedCrc = crcOf(image);
  FixtureEntry storedCrcMismatch = storedEntry("KXFwUpdateImg.bin", flipped);
  storedCrcMismatch.recordedCrc = crcOf(image);
  FixtureEntry invalidBlockType = deflatedEntry("KXFwUpdateImg.bin", image);
  invalidBlockType.bytes[0] = '\x07';  // final block of the reserved type 3
  FixtureEntry damagedMidStream = deflatedEntry("KXFwUpdateImg.bin", image);
  // 64 bytes are flipped from the middle of the stream on: either decoding fails or its output
  // misses the CRC-32, and either way the read must fail.
  for (std::size_t i = 0; i < 64; ++i) damagedMidStream.bytes[damagedMidStream.bytes.size() / 2 + i] ^= '\xA5';
  FixtureEntry sizeRecordedShort = deflatedEntry("KXFwUpdateImg.bin", image);
  // The recorded CRC-32 is the whole image's, so the one-byte-shorter data that a read delivers
  // does not match it.
  sizeRecordedShort.recordedSize = image.size() - 1;

  struct Case {
    const char* name;
    FixtureEntry entry;
  };
  const Case cases[] = {
      {"deflate stream shorter than the recorded size", deflateCutShort},
      {"stored data shorter than the recorded size", storedCutShort},
      {"deflated data that does not match its CRC-32", deflatedCrcMismatch},
      {"stored data that does not match its CRC-32", storedCrcMismatch},
      {"deflate stream of an invalid block type", invalidBlockType},
      {"deflate stream damaged in the middle", damagedMidStream},
      {"recorded size one byte short of the data", sizeRecordedShort},
  };
  for (const Case& c : cases) {
    const std::string archive = pathOf("damaged.zip");
    writeArchive(archive, {storedEntry("updver", "1234ABCD"), c.entry});

    std::uint64_t length = 0;
    // The size query reads only the entry's record, so it succeeds for damaged data too and sizes
    // the buffer to the recorded size.
    ASSERT_TRUE(readArchiveEntry(archive.c_str(), "KXFwUpdateImg.bin", nullptr, &length)) << c.name;
    std::vector<char> buffer(length);
    std::uint64_t capacity = length;
    EXPECT_FALSE(readArchiveEntry(archive.c_str(), "KXFwUpdateImg.bin", buffer.data(), &capacity))
        << c.name;
    // The buffer had room, so a failed read leaves length at the capacity it was given, which
    // equals the recorded size.
    EXPECT_EQ(length, capacity) << c.name;

    const std::string destination = pathOf("image.bin");
    EXPECT_FALSE(extractArchiveEntry(archive.c_str(), "KXFwUpdateImg.bin", destination.c_str()))
        << c.name;
    EXPECT_FALSE(fs::exists(destination)) << c.name;

    // The good entry beside the damaged one still reads.
    char version[8];
    std::uint64_t versionLength = sizeof version;
    EXPECT_TRUE(readArchiveEntry(archive.c_str(), "updver", version, &versionLength)) << c.name;
  }
}

// Archives written by the standard zip tool, deflated and stored.
TEST_F(ArchiveTest, ReadsArchivesOfTheZipTool) {
  const std::string tree = pathOf("tree");
  fs::create_directories(tree + "/DATA/.bin");
  writeFile(tree + "/KXFwUpdateImg.bin", image);
  writeFile(tree + "/updver", "89ABCDEF");
  writeFile(tree + "/DATA/.bin/KXGUI", "gui program");
  writeFile(tree + "/DATA/empty", "");

  struct Entry {
    const char* name;
    bool readable;
    std::string contents;
  };
  // Directory entries and the empty file have size 0: the size query succeeds, but extraction
  // fails and creates nothing.
  const Entry entries[] = {
      {"KXFwUpdateImg.bin", true, image}, {"updver", true, "89ABCDEF"},
      {"DATA/.bin/KXGUI", true, "gui program"}, {"DATA/", false, ""},
      {"DATA/.bin/", false, ""}, {"DATA/empty", false, ""},
  };
  // -r adds DATA with its folders as entries of their own, -X leaves out extra file attributes, -0
  // stores every file instead of deflating it, and -q keeps the tool quiet.
  for (const char* flags : {"-q -r -X", "-q -r -X -0"}) {
    const std::string archive = pathOf("tool.zip");
    // zip adds to an archive that already exists, so the one made with the previous flags is
    // removed first.
    fs::remove(archive);
    std::string command = "cd '" + tree + "' && zip " + flags + " '" + archive +
                          "' KXFwUpdateImg.bin updver DATA";
    ASSERT_EQ(0, std::system(command.c_str())) << command;

    for (const Entry& entry : entries) {
      std::uint64_t size = 0;
      ASSERT_TRUE(readArchiveEntry(archive.c_str(), entry.name, nullptr, &size)) << flags << entry.name;
      EXPECT_EQ(entry.contents.size(), size) << flags << entry.name;
      std::string destination = pathOf("extracted");
      fs::remove(destination);
      EXPECT_EQ(entry.readable, extractArchiveEntry(archive.c_str(), entry.name, destination.c_str()))
          << flags << entry.name;
      EXPECT_EQ(entry.readable, fs::exists(destination)) << flags << entry.name;
      if (entry.readable) {
        EXPECT_TRUE(readFile(destination) == entry.contents) << flags << entry.name;
      }
    }
  }
}

TEST_F(ArchiveTest, ExtractsEntriesIntoFiles) {
  const std::string archive = writePackageArchive();
  fs::create_directories(pathOf("install/.bin"));
  struct Case {
    const char* name;
    const char* entry;
    std::string destination;
    std::optional<std::string> before;  // the destination's contents before the call, if it exists
    bool result;
    std::optional<std::string> after;  // its contents afterwards, if it exists
  };
  // The 100-byte file is opened with O_TRUNC, so exactly the 8 bytes of updver remain. The missing
  // entry's name is not in the package archive. A missing folder makes open fail after the entry
  // was opened, and nothing is made.
  const Case cases[] = {
      {"new file", "DATA/.bin/KXGUI", "install/.bin/KXGUI", std::nullopt, true, "gui program"},
      {"longer file is replaced whole", "updver", "install/updver",
       std::string(100, 'x'), true, "1234ABCD"},
      {"missing entry", "DATA/Kestrix", "install/Kestrix", std::nullopt, false, std::nullopt},
      {"directory entry", "DATA/", "install/data", std::nullopt, false, std::nullopt},
      {"zero-size entry", "DATA/empty", "install/empty", std::nullopt, false, std::nullopt},
      {"destination folder missing", "updver", "nowhere/updver", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string destination = pathOf(c.destination);
    if (c.before) writeFile(destination, *c.before);
    EXPECT_EQ(c.result, extractArchiveEntry(archive.c_str(), c.entry, destination.c_str())) << c.name;
    EXPECT_EQ(c.after.has_value(), fs::exists(destination)) << c.name;
    if (c.after) {
      EXPECT_EQ(*c.after, readFile(destination)) << c.name;
    }
  }
  struct stat status {};
  ASSERT_EQ(0, stat(pathOf("install/.bin/KXGUI").c_str(), &status));
  // Only the owner's read and write bits are set, from the 0600 that extraction passes to open.
  EXPECT_EQ(0600u, status.st_mode & 0777);
  EXPECT_FALSE(extractArchiveEntry(archive.c_str(), "updver", nullptr));
}

// A write that cannot be completed (the file size limit cuts it after 4 KiB)
// fails, and no partial file is left that could pass for the whole entry.
TEST_F(ArchiveTest, FailedWriteLeavesNoDestination) {
  const std::string archive = writePackageArchive();
  const std::string destination = pathOf("image.bin");
  // The limit is set in a child so that it never binds the test process. SIGXFSZ is ignored there
  // so that a write past 4096 bytes returns an error instead of killing the child.
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit ends the child without running exit handlers or static destructors inherited from the
    // parent; its status carries the result, 0 for success and 1 for failure.
    _exit(extractArchiveEntry(archive.c_str(), "KXFwUpdateImg.bin", destination.c_str()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  EXPECT_FALSE(fs::exists(destination));
}

// Bytes of address space the process has mapped now.
rlim_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  // statm's first field is the whole mapping in pages: for example, 3000 pages of 4096 bytes give
  // 12288000 bytes.
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// What an entry claims to hold must not decide what the updater reserves: with
// only 32 MiB of address space left, an entry of 64 MiB is still extracted,
// and one that claims 2 GiB but holds a few bytes fails without a trace.
TEST_F(ArchiveTest, ExtractionMemoryDoesNotGrowWithTheEntry) {
  constexpr std::uint64_t kLargeEntry = 64u << 20;
  // The record claims 0x7FFFFFFF bytes, the largest size that openEntryForCopy accepts, while the
  // data holds 11: the copy reads those 11, then gets nothing more and fails.
  FixtureEntry claimsTwoGiB = storedEntry("DATA/Kestrix", "a few bytes");
  claimsTwoGiB.recordedSize = 0x7FFFFFFF;
  struct Case {
    const char* name;
    FixtureEntry entry;
    bool result;
  };
  const Case cases[] = {
      {"entry larger than the memory left", deflatedEntry("DATA/Kestrix", std::string(kLargeEntry, '\0')),
       true},
      {"entry that claims 2 GiB", claimsTwoGiB, false},
  };
  for (const Case& c : cases) {
    const std::string archive = pathOf("large.zip");
    writeArchive(archive, {c.entry});
    const std::string destination = pathOf("Kestrix");
    pid_t child = fork();
    if (child == 0) {
      // The address space is capped at what is mapped now plus 32 MiB. Exit status 2 marks a limit
      // that could not be set, so it never passes for an extraction result.
      rlimit limit{mappedBytes() + (32u << 20), RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
      _exit(extractArchiveEntry(archive.c_str(), "DATA/Kestrix", destination.c_str()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0)) << c.name;
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(c.result ? 0 : 1, WEXITSTATUS(status)) << c.name;
    EXPECT_EQ(c.result, fs::exists(destination)) << c.name;
    if (c.result) {
      EXPECT_EQ(kLargeEntry, fs::file_size(destination)) << c.name;
    }
    fs::remove(destination);
  }
}

TEST_F(ArchiveTest, NoDescriptorStaysOpen) {
  const std::string archive = writePackageArchive();
  FixtureEntry damaged = deflatedEntry("KXFwUpdateImg.bin", image);
  // One bit of the recorded CRC-32 is changed, so every full read of this entry fails at the check
  // made when the entry is closed.
  damaged.recordedCrc ^= 1;
  const std::string damagedArchive = pathOf("damaged.zip");
  writeArchive(damagedArchive, {damaged});
  // Counted before any call, so the descriptors opened on every path, successful or failing, must
  // all be closed again.
  const int before = openDescriptorCount();

  std::vector<char> buffer(image.size());
  for (const std::string& path : {archive, damagedArchive, pathOf("missing.zip")}) {
    // For each entry: a size query, a read with room, a read into a capacity of 1, an extraction,
    // and an extraction into a missing folder, which fails at open after the entry was opened.
    // Results are ignored; only the count matters.
    for (const char* entry : {"KXFwUpdateImg.bin", "updver", "DATA/", "missing"}) {
      std::uint64_t length = buffer.size();
      readArchiveEntry(path.c_str(), entry, nullptr, &length);
      length = buffer.size();
      readArchiveEntry(path.c_str(), entry, buffer.data(), &length);
      length = 1;
      readArchiveEntry(path.c_str(), entry, buffer.data(), &length);
      extractArchiveEntry(path.c_str(), entry, pathOf("out").c_str());
      extractArchiveEntry(path.c_str(), entry, pathOf("nowhere/out").c_str());
    }
  }
  EXPECT_EQ(before, openDescriptorCount());
}

}  // namespace
