/*
 * Checks TemporaryFile in a fresh scratch directory per case: what each way of ending the owner
 * leaves behind, the new file's permissions and close-on-exec flag, failed creates that make
 * nothing, and an adopted file that its new owner removes.
 */
#include "os/temporary_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Made by mkdtemp under /tmp and removed with everything in it; entryCount lets a test see any
// file that was left over.
struct ScratchDirectory {
  std::string path;
  ScratchDirectory() {
    char pattern[] = "/tmp/kx-os-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~ScratchDirectory() { fs::remove_all(path); }
  int entryCount() const {
    return static_cast<int>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
};

enum class Ending { scopeEnd, renamed, kept, removed };

// filesLeft counts what the scratch directory holds after the owner is gone: 1 for rename and
// keep, 0 when the file was removed.
struct EndingCase {
  const char* name;
  Ending ending;
  bool atFinalPath;
  int filesLeft;
};

TEST(TemporaryFile, WhatIsLeftDependsOnHowTheOwnerEnds) {
  const EndingCase cases[] = {
      {"owner goes out of scope", Ending::scopeEnd, false, 0},
      {"renamed into place", Ending::renamed, true, 1},
      {"kept", Ending::kept, false, 1},
      {"removed early", Ending::removed, false, 0},
  };
  for (const EndingCase& c : cases) {
    const ScratchDirectory directory;
    const std::string finalPath = directory.path + "/final";
    {
      TemporaryFile temporary;
      ASSERT_TRUE(temporary.create((directory.path + "/name.").c_str())) << c.name;
      EXPECT_EQ(std::string(temporary.path).rfind(directory.path + "/name.", 0), 0u) << c.name;
      EXPECT_EQ(write(temporary.file.fd, "x", 1), 1) << c.name;
      switch (c.ending) {
        case Ending::scopeEnd: break;
        case Ending::renamed: EXPECT_TRUE(temporary.renameTo(finalPath.c_str())) << c.name; break;
        case Ending::kept: EXPECT_TRUE(temporary.keep()) << c.name; break;
        case Ending::removed: temporary.remove(); break;
      }
    }
    EXPECT_EQ(fs::exists(finalPath), c.atFinalPath) << c.name;
    EXPECT_EQ(directory.entryCount(), c.filesLeft) << c.name;
  }
}

TEST(TemporaryFile, IsPrivateAndClosedOnExec) {
  const ScratchDirectory directory;
  TemporaryFile temporary;
  ASSERT_TRUE(temporary.create((directory.path + "/kx").c_str()));
  struct stat status {};
  ASSERT_EQ(stat(temporary.path, &status), 0);
  // No permission bit may be set for group or others.
  EXPECT_EQ(status.st_mode & 077, 0u);
  EXPECT_NE(fcntl(temporary.file.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(TemporaryFile, MakesNothingWhereItCannot) {
  const ScratchDirectory directory;
  // The directory, a slash, these characters and six X's exceed the buffer, so create fails before
  // mkostemp is called.
  const std::string longName(kTemporaryPathBytes, 'n');
  const std::string missing = directory.path + "/missing";
  struct Case {
    const char* name;
    std::string prefix;
  } cases[] = {
      {"path longer than the buffer", directory.path + "/" + longName},
      {"directory missing", missing + "/kx"},
  };
  for (const Case& c : cases) {
    TemporaryFile temporary;
    EXPECT_FALSE(temporary.create(c.prefix.c_str())) << c.name;
    // A failed create leaves path empty, so the destructor unlinks nothing.
    EXPECT_FALSE(temporary.exists()) << c.name;
  }
  EXPECT_EQ(directory.entryCount(), 0);
}

TEST(TemporaryFile, AnAdoptedFileIsRemovedWithItsNewOwner) {
  const ScratchDirectory directory;
  std::string path;
  {
    TemporaryFile maker;
    ASSERT_TRUE(maker.create((directory.path + "/kx").c_str()));
    path = maker.path;
    // keep empties maker's path, so maker's destructor leaves the file in place for the adopter.
    ASSERT_TRUE(maker.keep());
  }
  ASSERT_TRUE(fs::exists(path));
  {
    TemporaryFile owner;
    EXPECT_TRUE(owner.adopt(path.c_str()));
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
