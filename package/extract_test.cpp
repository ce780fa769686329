#include "package/extract.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const std::string kMarker(kPackageMarker, kPackageMarkerLength);

std::uint32_t offsetIn(const std::string& buffer) {
  return findPackageOffset(reinterpret_cast<const unsigned char*>(buffer.data()),
                           static_cast<std::uint32_t>(buffer.size()));
}

// The plain scan: an 8-byte comparison at every position, the second match wins.
std::uint32_t plainScanOffset(const std::string& buffer) {
  int matches = 0;
  for (std::size_t p = 0; p + kPackageMarkerLength <= buffer.size(); ++p) {
    if (buffer.compare(p, kPackageMarkerLength, kMarker) == 0 && ++matches == 2) {
      return static_cast<std::uint32_t>(p + kPackageMarkerLength);
    }
  }
  return 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// A directory of its own for one test, removed with everything in it.
struct ScratchDirectory {
  std::string path;
  ScratchDirectory() {
    char name[] = "/tmp/package-test-XXXXXX";
    path = mkdtemp(name);
    chmod(path.c_str(), 0755);  // a test may run the probe as another user
  }
  ~ScratchDirectory() { fs::remove_all(path); }
};

// Copies the probe program to path with tail appended.
void makePackagedProbe(const std::string& path, const std::string& tail) {
  writeFile(path, readFile(KX_EXTRACT_PROBE) + tail);
  chmod(path.c_str(), 0755);
}

// Runs program and returns what it printed. limitChild runs in the child just
// before the program starts.
std::string runProgram(const std::string& program, void (*limitChild)() = nullptr) {
  int output[2];
  if (pipe(output) != 0) return "";
  pid_t child = fork();
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    if (limitChild != nullptr) limitChild();
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  std::string printed;
  char chunk[256];
  ssize_t got;
  while ((got = read(output[0], chunk, sizeof chunk)) > 0) printed.append(chunk, static_cast<std::size_t>(got));
  close(output[0]);
  waitpid(child, nullptr, 0);
  return printed;
}

struct ProbeResult {
  std::string status;
  std::string archivePath;
};

ProbeResult parseProbeOutput(const std::string& printed) {
  ProbeResult result;
  result.status = printed.substr(0, 4);
  if (printed.size() > 5) result.archivePath = printed.substr(5, printed.find('\n') - 5);
  return result;
}

// Files named like a temporary archive whose bytes begin with prefix.
std::vector<std::string> temporaryArchivesStartingWith(const std::string& prefix) {
  std::vector<std::string> found;
  DIR* tmp = opendir("/tmp");
  while (dirent* entry = readdir(tmp)) {
    std::string name = entry->d_name;
    if (name.size() != 8 || name.compare(0, 2, "kx") != 0) continue;
    std::string path = "/tmp/" + name;
    if (readFile(path).compare(0, prefix.size(), prefix) == 0) found.push_back(path);
  }
  closedir(tmp);
  return found;
}

TEST(FindPackageOffset, FindsTheSecondMarker) {
  const std::string m = kMarker;
  struct Case {
    const char* name;
    std::string buffer;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"empty buffer", "", 0},
      {"shorter than the marker", "KXDAT", 0},
      {"no marker", "program bytes without a package", 0},
      {"marker once: no package appended", "code" + m + "data", 0},
      {"second marker", "code" + m + "data" + m + "PK", 24},
      {"two markers side by side", m + m, 16},
      {"second marker ends the buffer", "ab" + m + m, 18},
      {"second marker cut off by the end", m + "ab" + m.substr(0, 7), 0},
      {"third marker inside the archive", m + "x" + m + "zip" + m + "more", 17},
      {"false starts before the marker", "K" + m + "KX" + m.substr(0, 7) + m, 26},
      {"first byte repeated", "KKKKKKKK" + m + "KKKK" + m, 28},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, offsetIn(c.buffer)) << c.name;
    EXPECT_EQ(plainScanOffset(c.buffer), offsetIn(c.buffer)) << c.name;
  }
}

TEST(FindPackageOffset, NullBufferOrZeroSize) {
  const std::string twoMarkers = kMarker + kMarker;
  const auto* bytes = reinterpret_cast<const unsigned char*>(twoMarkers.data());
  EXPECT_EQ(0u, findPackageOffset(nullptr, 16));
  EXPECT_EQ(0u, findPackageOffset(bytes, 0));
}

TEST(FindPackageOffset, ReadsNothingBeyondTheGivenSize) {
  const std::string twoMarkers = kMarker + kMarker;
  const auto* bytes = reinterpret_cast<const unsigned char*>(twoMarkers.data());
  EXPECT_EQ(0u, findPackageOffset(bytes, 15));
  EXPECT_EQ(16u, findPackageOffset(bytes, 16));
}

// The fast search must give what the plain scan gives, on buffers made of the
// marker's own letters with markers and cut markers planted at random.
TEST(FindPackageOffset, AgreesWithThePlainScan) {
  std::mt19937 generator(7);
  for (int round = 0; round < 3000; ++round) {
    std::string buffer;
    std::size_t pieces = generator() % 12;
    for (std::size_t i = 0; i < pieces; ++i) {
      switch (generator() % 3) {
        case 0: buffer += kMarker; break;
        case 1: buffer += kMarker.substr(0, generator() % 8); break;
        default: buffer += kMarker[generator() % 8]; break;
      }
    }
    ASSERT_EQ(plainScanOffset(buffer), offsetIn(buffer)) << buffer;
  }
}

// A second copy of the marker text anywhere in the updater would make every
// package appended to it unreadable.
TEST(PackageMarker, OccursExactlyOnceInTheBuiltPrograms) {
  for (const char* program : {KX_UPDATER, KX_EXTRACT_PROBE}) {
    std::string bytes = readFile(program);
    ASSERT_FALSE(bytes.empty()) << program;
    int occurrences = 0;
    for (std::size_t p = bytes.find(kMarker); p != std::string::npos; p = bytes.find(kMarker, p + 1)) {
      ++occurrences;
    }
    EXPECT_EQ(1, occurrences) << program;
  }
}

TEST(ExtractPackage, WritesTheArchiveThatFollowsTheMarker) {
  const std::string archive = "PK\3\4" + randomBytes(100000, 1) + kMarker + "inside the archive";
  struct Case {
    const char* name;
    std::string tail;
    const char* status;
    std::string archive;
  };
  const Case cases[] = {
      {"no package appended", "", "E008", ""},
      {"marker cut off by the end of the file", kMarker.substr(0, 7), "E008", ""},
      {"marker at the very end: empty archive", kMarker, "0001", ""},
      {"archive after the marker", kMarker + archive, "0001", archive},
  };
  ScratchDirectory scratch;
  for (const Case& c : cases) {
    std::string program = scratch.path + "/updater";
    makePackagedProbe(program, c.tail);
    ProbeResult result = parseProbeOutput(runProgram(program));
    EXPECT_EQ(c.status, result.status) << c.name;
    if (result.status != "0001") continue;

    ASSERT_EQ(13u, result.archivePath.size()) << c.name;
    EXPECT_EQ(0, result.archivePath.compare(0, 7, "/tmp/kx")) << c.name;
    struct stat status {};
    ASSERT_EQ(0, stat(result.archivePath.c_str(), &status)) << c.name;
    EXPECT_EQ(0600u, status.st_mode & 0777) << c.name;
    EXPECT_TRUE(readFile(result.archivePath) == c.archive) << c.name;
    unlink(result.archivePath.c_str());
  }
}

// The running program is read whatever the length of its path.
TEST(ExtractPackage, ExecutableAtAPathOfAnyLengthIsRead) {
  ScratchDirectory scratch;
  for (const std::size_t pathLength : {254u, 255u, 300u, 1000u}) {
    std::string folder = scratch.path + "/" + std::to_string(pathLength);
    while (pathLength - folder.size() > 201) folder += "/" + std::string(200, 'd');
    fs::create_directories(folder);
    const std::string program = folder + "/" + std::string(pathLength - folder.size() - 1, 'u');
    ASSERT_EQ(pathLength, program.size());
    makePackagedProbe(program, kMarker + "archive");
    ProbeResult result = parseProbeOutput(runProgram(program));
    EXPECT_EQ("0001", result.status) << pathLength;
    EXPECT_EQ("archive", readFile(result.archivePath)) << pathLength;
    if (!result.archivePath.empty()) unlink(result.archivePath.c_str());
  }
}

// Limits that make one step of the extraction fail for real, set in the child
// that runs the packaged probe.
void runAsUnprivilegedUser() {
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
}

// /proc hidden in a mount namespace of the child's own: the running program
// cannot be found.
void hideProcesses() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
    _exit(126);
  }
}

void limitAddressSpace() {
  rlimit limit{256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
}

// Writes beyond 4 KiB fail with EFBIG instead of raising SIGXFSZ.
void limitFileSize() {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(ExtractPackage, FailingStepsLeaveNothingBehind) {
  // Unique bytes, so that a left-over temporary archive of this test can be
  // told from those of tests running beside it.
  const std::string archive = randomBytes(64 * 1024, static_cast<unsigned>(getpid()));
  struct Case {
    const char* name;
    mode_t mode;
    std::uint64_t fileSize;  // the packaged probe is extended to this size when not 0
    void (*limitChild)();
    const char* status;
  };
  const Case cases[] = {
      {"running program cannot be found", 0755, 0, hideProcesses, "E003"},
      {"executable cannot be opened for reading", 0111, 0, runAsUnprivilegedUser, "E004"},
      {"no memory for the executable", 0755, 512u << 20, limitAddressSpace, "E006"},
      {"temporary archive cannot be written whole", 0755, 0, limitFileSize, "E00A"},
  };
  ScratchDirectory scratch;
  for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    if (c.limitChild == limitAddressSpace) continue;  // the sanitizer needs a vast address space
    if (c.limitChild == hideProcesses) continue;      // the leak checker needs /proc
#endif
    if (c.limitChild == hideProcesses && getuid() != 0) continue;  // a mount namespace needs root
    std::string program = scratch.path + "/updater";
    makePackagedProbe(program, kMarker + archive);
    if (c.fileSize != 0) fs::resize_file(program, c.fileSize);
    chmod(program.c_str(), c.mode);

    ProbeResult result = parseProbeOutput(runProgram(program, c.limitChild));
    EXPECT_EQ(c.status, result.status) << c.name;
    EXPECT_EQ("", result.archivePath) << c.name;
    EXPECT_TRUE(temporaryArchivesStartingWith(archive.substr(0, 64)).empty()) << c.name;
    fs::remove(program);
  }
}

}  // namespace
