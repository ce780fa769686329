/*
 * Tests the settings store on real files in a temporary directory for each test.
 * setSettingsLocation names the default file, and each getter and setter uses it unless a path is
 * passed as the last argument. A store reads the list, sets or adds the entry and writes the whole
 * list back. The tests therefore check reversed line order, keys matched without case, field and
 * buffer limits, and file modes. They also check that a refused or failed store leaves the old
 * file byte for byte and no other file beside it. The unset location, a file-size limit and a
 * dropped user id are each tried in a child process, so that they do not affect other tests.
 */
#include "settings/settings.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void writeText(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(0, stat(path.c_str(), &status));
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return status.st_mode & 07777;
}

std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename());
  }
  return names;
}

// Each test works in a directory of its own, which is also the default location.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kxsettingsXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    directory = pattern;
    path = directory + "/kestrix.cfg";
    // With the default pointed at this directory, a null path in any call below means path.
    ASSERT_TRUE(setSettingsLocation(directory.c_str(), "kestrix.cfg"));
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::string directory;
  std::string path;
};

TEST(SettingsLocation, AccessorsFailBeforeAnyLocationIsSet) {
  // The location is process-wide, so this runs in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 means every accessor refused, and 1 means at least one of them succeeded without a
  // location.
  EXPECT_EXIT(
      {
        char out[32] = {};
        bool anySucceeded = getSettingString("FWVER", out, sizeof out, nullptr) ||
                            setSettingString("FWVER", "1", 1, nullptr) || setSettingInt("n", 1, nullptr) ||
                            setSettingBool("b", true, nullptr);
        std::exit(anySucceeded ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SettingsTest, NullLocationArgumentKeepsTheEarlierLocation) {
  // Both calls fail and keep the location set in SetUp, so the store below still goes to path.
  EXPECT_FALSE(setSettingsLocation(nullptr, "other.cfg"));
  EXPECT_FALSE(setSettingsLocation("/nonexistent", nullptr));
  EXPECT_TRUE(setSettingString("FWVER", "01020304", 8, nullptr));
  EXPECT_EQ("FWVER = 01020304\n", readText(path));
}

TEST_F(SettingsTest, ExplicitPathIsUsedInsteadOfTheDefault) {
  std::string other = directory + "/other.cfg";
  EXPECT_TRUE(setSettingString("k", "v", 1, other.c_str()));
  EXPECT_EQ("k = v\n", readText(other));
  EXPECT_FALSE(exists(path));
}

TEST_F(SettingsTest, ReadOfMissingFileFailsAndLeavesOutUntouched) {
  char out[32] = "untouched";
  EXPECT_FALSE(getSettingString("FWVER", out, sizeof out, nullptr));
  EXPECT_STREQ("untouched", out);
  // A failed read creates no file.
  EXPECT_FALSE(exists(path));
}

TEST_F(SettingsTest, FirstStoreCreatesTheFileWithModeSixHundredLessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0600}, {077, 0600}, {0266, 0400}};
  for (const Case& c : cases) {
    // Each case removes the file, so the store creates it anew under that case's umask.
    unlink(path.c_str());
    mode_t saved = umask(c.umask);
    bool stored = setSettingString("FWVER", "0102ABCD", 8, nullptr);
    umask(saved);
    EXPECT_TRUE(stored);
    EXPECT_EQ("FWVER = 0102ABCD\n", readText(path));
    EXPECT_EQ(c.mode, modeOf(path)) << "umask " << std::oct << c.umask;
  }
}

TEST_F(SettingsTest, KeysMatchWithoutCaseAndKeepTheirStoredSpelling) {
  writeText(path, "FWVER = 01000000\n");
  char out[32] = {};
  EXPECT_TRUE(getSettingString("fwver", out, sizeof out, nullptr));
  EXPECT_STREQ("01000000", out);
  EXPECT_TRUE(setSettingString("fwver", "02000000", 8, nullptr));
  EXPECT_EQ("FWVER = 02000000\n", readText(path));
}

TEST_F(SettingsTest, ReadTakesTheValueWithoutSurroundingBlanks) {
  // valueLength 16 covers the whole padded text, blanks and tab included; the read gives it back
  // trimmed.
  EXPECT_TRUE(setSettingString("k", "  padded value \t", 16, nullptr));
  char out[32] = {};
  EXPECT_TRUE(getSettingString("k", out, sizeof out, nullptr));
  EXPECT_STREQ("padded value", out);
}

TEST_F(SettingsTest, ReadHonoursTheLimitsOfOutSize) {
  const std::string value1023(1023, 'v');
  struct Case {
    std::string value;
    std::uint32_t outSize;
    bool found;
  } cases[] = {
      {"12345678", 0, false},     {"12345678", 1025, false},  {"12345678", 1024, true},
      {"12345678", 9, true},      {"12345678", 8, false},     {value1023, 1024, true},
      {value1023, 1023, false},   {"", 1, true},
  };
  for (const Case& c : cases) {
    // An empty value is written as "k = " with a trailing blank, since a line that ends right
    // after the equals sign is no record.
    writeText(path, "k = " + c.value + (c.value.empty() ? " \n" : "\n"));
    char out[1100];
    // The '#' fill shows every byte that getSettingString wrote.
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(c.found, getSettingString("k", out, c.outSize, nullptr))
        << c.value.size() << " characters, outSize " << c.outSize;
    std::string expected = c.found ? c.value : "";
    // Nothing is written beyond outSize, and a failed read writes nothing at all.
    std::size_t written = c.found ? c.value.size() + 1 : 0;
    EXPECT_EQ(expected, std::string(out, c.found ? c.value.size() : 0));
    EXPECT_EQ(std::string(sizeof out - written, '#'), std::string(out + written, sizeof out - written));
  }
}

TEST_F(SettingsTest, StoreRefusesWhatTheFileCannotHoldAndLeavesItUntouched) {
  const std::string key511(511, 'k');
  const std::string value1023(1023, 'v');
  const std::string key512(512, 'k');
  const std::string value1024(1024, 'v');
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    std::uint32_t valueLength;
    bool stored;
  } cases[] = {
      {"value of 1023 characters", "k", value1023.c_str(), 1023, true},
      {"valueLength 1024", "k", value1024.c_str(), 1024, false},
      {"value longer than 1023 characters", "k", value1024.c_str(), 5, false},
      {"key of 511 characters", key511.c_str(), "v", 1, true},
      {"key of 512 characters", key512.c_str(), "v", 1, false},
      {"value holding equals signs", "k", "a=b", 3, true},
      {"value holding a carriage return", "k", "a\rb", 3, true},
      {"value holding a line feed", "FWVER", "1234\nX=Y", 8, false},
      {"key holding an equals sign", "X=Y", "v", 1, false},
      {"key holding a line feed", "A\nB", "v", 1, false},
      {"null key", nullptr, "v", 1, false},
      {"null value", "k", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    const std::string previous = "FWVER = 01000000\nother = x\n";
    writeText(path, previous);
    EXPECT_EQ(c.stored, setSettingString(c.key, c.value, c.valueLength, nullptr)) << c.name;
    if (!c.stored) {
      // A refused store leaves the previous text unchanged byte for byte.
      EXPECT_EQ(previous, readText(path)) << c.name;
      continue;
    }
    char out[1024] = {};
    EXPECT_TRUE(getSettingString(c.key, out, sizeof out, nullptr)) << c.name;
    EXPECT_STREQ(c.value, out) << c.name;
  }
}

TEST_F(SettingsTest, StoreOnlyRewritesTheValidLinesInReverseOrder) {
  writeText(path, "X = 1\nY = 2\n");
  EXPECT_TRUE(setSettingString("Z", "3", 1, nullptr));
  // The parse reverses the file and the store puts a new key in front. So X, Y is written as Z, Y,
  // X, and setting X then reverses it again to X, Y, Z.
  EXPECT_EQ("Z = 3\nY = 2\nX = 1\n", readText(path));
  EXPECT_TRUE(setSettingString("X", "4", 1, nullptr));
  EXPECT_EQ("X = 4\nY = 2\nZ = 3\n", readText(path));

  writeText(path, "// only = a comment\n// another = one\n");
  EXPECT_TRUE(setSettingString("FWVER", "01000000", 8, nullptr));
  // Comment lines are no records, so the rewrite drops them.
  EXPECT_EQ("FWVER = 01000000\n", readText(path));
}

TEST_F(SettingsTest, DuplicateKeyReadsItsLastOccurrenceAndStoreSetsEveryOne) {
  writeText(path, "k = first\nother = x\nK = last\n");
  char out[32] = {};
  EXPECT_TRUE(getSettingString("k", out, sizeof out, nullptr));
  // The read gives "last", the value of the last occurrence in the file. The store sets both k and
  // K, and their lines come out reversed.
  EXPECT_STREQ("last", out);
  EXPECT_TRUE(setSettingString("k", "new", 3, nullptr));
  EXPECT_EQ("K = new\nother = x\nk = new\n", readText(path));
  EXPECT_TRUE(getSettingString("k", out, sizeof out, nullptr));
  EXPECT_STREQ("new", out);
  EXPECT_TRUE(setSettingString("k", "newer", 5, nullptr));
  EXPECT_TRUE(getSettingString("k", out, sizeof out, nullptr));
  EXPECT_STREQ("newer", out);
}

TEST_F(SettingsTest, IntegersAreReadLikeStrtolAndStoredInDecimal) {
  struct Case {
    std::string line;
    std::int32_t value;
  } cases[] = {
      {"n = 12abc\n", 12}, {"n = abc\n", 0},  {"n = \n", 0},        {"n = -42\n", -42},
      {"n = +7\n", 7},     {"n = 007\n", 7},  {"n = 4294967297\n", 1},
  };
  for (const Case& c : cases) {
    writeText(path, c.line);
    // 99 shows whether the call wrote value at all.
    std::int32_t value = 99;
    EXPECT_TRUE(getSettingInt("n", &value, nullptr)) << c.line;
    EXPECT_EQ(c.value, value) << c.line;
  }
  for (std::int32_t value : {0, 5, -1, INT32_MIN, INT32_MAX}) {
    writeText(path, "");
    EXPECT_TRUE(setSettingInt("n", value, nullptr));
    EXPECT_EQ("n = " + std::to_string(value) + "\n", readText(path));
  }
  std::int32_t untouched = 99;
  EXPECT_FALSE(getSettingInt("missing", &untouched, nullptr));
  EXPECT_EQ(99, untouched);
  EXPECT_FALSE(getSettingInt("n", nullptr, nullptr));
}

TEST_F(SettingsTest, BooleansAreTrueOnlyForTheTextTrue) {
  struct Case {
    std::string line;
    bool value;
  } cases[] = {
      {"b = true\n", true}, {"b = TRUE\n", true}, {"b = 1\n", false},
      {"b = yes\n", false}, {"b = false\n", false}, {"b = \n", false},
  };
  for (const Case& c : cases) {
    writeText(path, c.line);
    bool value = !c.value;
    EXPECT_TRUE(getSettingBool("b", &value, nullptr)) << c.line;
    EXPECT_EQ(c.value, value) << c.line;
  }
  writeText(path, "");
  EXPECT_TRUE(setSettingBool("on", true, nullptr));
  EXPECT_TRUE(setSettingBool("off", false, nullptr));
  // "off" comes first because the second store rewrites the file in reverse and puts its new key
  // in front.
  EXPECT_EQ("off = false\non = true\n", readText(path));
  bool untouched = true;
  EXPECT_FALSE(getSettingBool("missing", &untouched, nullptr));
  EXPECT_TRUE(untouched);
}

TEST_F(SettingsTest, PathThatDoesNotFitItsBufferIsRefusedNotCut) {
  // Nested directories make an existing directory whose path is longer than 1023 characters.
  std::string deep = directory;
  // Components of 200 characters make an existing path of more than 1100 characters, past a
  // 1023-character buffer.
  while (deep.size() < 1100) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
  }
  std::string deepFile = deep + "/kestrix.cfg";
  EXPECT_FALSE(setSettingString("k", "v", 1, deepFile.c_str()));
  ASSERT_TRUE(setSettingsLocation(deep.c_str(), "kestrix.cfg"));
  EXPECT_FALSE(setSettingString("k", "v", 1, nullptr));
  // Neither refused store created a file anywhere below the directory; only the nested directories
  // are there.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
  writeText(deepFile, "k = v\n");
  char out[32] = {};
  // Even an existing file is not read through a path that is too long.
  EXPECT_FALSE(getSettingString("k", out, sizeof out, deepFile.c_str()));
}

TEST_F(SettingsTest, RewriteKeepsTheFileModeAndReplacesTheFileWhole) {
  writeText(path, "A = 1\n");
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  EXPECT_TRUE(setSettingString("B", "2", 1, nullptr));
  EXPECT_EQ("B = 2\nA = 1\n", readText(path));
  // The rewritten file keeps 0640 and not the 0600 of a new file, and no temporary file is left
  // beside it.
  EXPECT_EQ(0640u, modeOf(path));
  EXPECT_EQ(std::set<std::string>{"kestrix.cfg"}, namesIn(directory));
}

// Stores value under FWVER in a child process that prepareChild set up first;
// the child's exit status is 1 when the store succeeded, 0 when it failed.
int storeInChild(void (*prepareChild)(), const std::string& value) {
  pid_t child = fork();
  if (child == 0) {
    prepareChild();
    // _exit ends the child without running the exit handlers or stdio flushes it shares with the
    // parent process.
    _exit(setSettingString("FWVER", value.c_str(), static_cast<std::uint32_t>(value.size()), nullptr)
              ? 1
              : 0);
  }
  int status = 0;
  // -1 stands for a failed fork, a failed wait, or a child that did not exit normally.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SettingsTest, FailedRewriteLeavesThePreviousFileByteForByte) {
  const std::string previous = "FWVER = 01000000\n// kept = comment\nname = value\n";
  writeText(path, previous);
  auto limitFileSize = [] {
    // Writes past 64 bytes fail with EFBIG instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  // The 1000-byte value pushes the rewrite past 64 bytes, so its write fails.
  EXPECT_EQ(0, storeInChild(limitFileSize, std::string(1000, 'v'))) << "the store must fail";
  EXPECT_EQ(previous, readText(path));
  // The failed store removed any temporary file it had made.
  EXPECT_EQ(std::set<std::string>{"kestrix.cfg"}, namesIn(directory));
}

// A file that cannot be read is not replaced by one holding only the new line
// (the settings in it would be lost), and one that cannot be written is not
// replaced either, though the directory would allow a rename: the user made it
// read-only, or it is someone else's. The store runs as an unprivileged user,
// since permission bits do not stop root; the directory is open to everyone.
TEST_F(SettingsTest, StoreIntoAFileItMayNotReadOrWriteFailsAndKeepsIt) {
  struct Case {
    const char* name;
    mode_t mode;
    bool ownedByTheStoringUser;
  };
  const Case cases[] = {
      {"unreadable", 0, true},
      {"read-only", 0400, true},
      {"someone else's, readable by all", 0644, false},
  };
  // The directory is open to everyone, so the child would be allowed to rename a file into it.
  ASSERT_EQ(0, chmod(directory.c_str(), 0777));
  const std::string previous = "Language = de\nFWVER = 01000000\n";
  for (const Case& c : cases) {
    if (!c.ownedByTheStoringUser && getuid() != 0) continue;  // only root can give a file away
    writeText(path, previous);
    ASSERT_EQ(0, chmod(path.c_str(), c.mode));
    if (getuid() == 0) {
      // The owner is set either to the uid that dropRoot switches to or to root, making the file
      // the storing user's or someone else's.
      ASSERT_EQ(0, chown(path.c_str(), c.ownedByTheStoringUser ? 65534 : 0, 0));
    }
    auto dropRoot = [] {
      // setgid comes first because after setuid an unprivileged process cannot change its group. A
      // failure exits 2, which the expected 0 rejects.
      if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    };
    // 0 is storeInChild's code for a store that failed.
    EXPECT_EQ(0, storeInChild(dropRoot, "02000000")) << c.name << ": the store must fail";
    EXPECT_EQ(previous, readText(path)) << c.name;
    EXPECT_EQ(c.mode, modeOf(path)) << c.name;
    EXPECT_EQ(std::set<std::string>{"kestrix.cfg"}, namesIn(directory)) << c.name;
    ASSERT_EQ(0, unlink(path.c_str()));
  }
}

TEST_F(SettingsTest, SymbolicLinkStaysAndItsTargetIsRewritten) {
  std::string target = directory + "/real.cfg";
  writeText(target, "A = 1\n");
  // The relative target is resolved against the link's own directory, so it names real.cfg.
  ASSERT_EQ(0, symlink("real.cfg", path.c_str()));
  EXPECT_TRUE(setSettingString("B", "2", 1, nullptr));
  struct stat status;
  ASSERT_EQ(0, lstat(path.c_str(), &status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ("B = 2\nA = 1\n", readText(target));

  ASSERT_EQ(0, unlink(target.c_str()));
  // With its target gone, the link is kept as it is and no regular file replaces it.
  EXPECT_FALSE(setSettingString("C", "3", 1, nullptr)) << "a dangling link is not replaced";
  EXPECT_EQ(std::set<std::string>{"kestrix.cfg"}, namesIn(directory));
}

TEST_F(SettingsTest, DirectoryInPlaceOfTheFileIsLeftAlone) {
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  char out[32] = {};
  EXPECT_FALSE(getSettingString("k", out, sizeof out, nullptr));
  EXPECT_FALSE(setSettingString("k", "v", 1, nullptr));
  EXPECT_EQ(std::set<std::string>{"kestrix.cfg"}, namesIn(directory));
  // The directory where the file should be is left empty, so no store wrote into it.
  EXPECT_TRUE(namesIn(path).empty());
}

}  // namespace
