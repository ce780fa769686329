/*
 * Checks, as root only, three things: that findHomeOwner tells another user's home apart, that a
 * child run through runAsHomeOwner is that user for good, and that handFileTo gives a file, but
 * not a link, to the owner. Each test gets a fresh root-owned directory that holds a home owned by
 * kNobody.
 */
#include "app/home_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The user id that the tests expect to resolve to the account named nobody.
constexpr uid_t kNobody = 65534;

class HomeOwnerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root works in another user's home";
    char pattern[] = "/tmp/kxhomeXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root = pattern;
    // Search permission for others lets the child, as the owner, reach its home inside this
    // directory.
    ASSERT_EQ(0, chmod(root.c_str(), 0711));
    othersHome = root + "/other";
    ASSERT_EQ(0, mkdir(othersHome.c_str(), 0700));
    ASSERT_EQ(0, chown(othersHome.c_str(), kNobody, kNobody));
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  std::string root;
  std::string othersHome;
};

TEST_F(HomeOwnerTest, AnotherUserOnlyForRootInAHomeThatIsNotRoots) {
  const struct {
    const char* name;
    const char* home;
    bool isOtherUser;
  } cases[] = {
      {"no home", nullptr, false},
      {"root's own home", "/root", false},
      {"a home that does not exist", "/nonexistent/home", false},
      {"another user's home", othersHome.c_str(), true},
  };
  // A null home, a root-owned home and a path that stat cannot find all give the default owner.
  for (const auto& c : cases) {
    const HomeOwner owner = findHomeOwner(c.home);
    EXPECT_EQ(c.isOtherUser, owner.isOtherUser) << c.name;
  }
  const HomeOwner owner = findHomeOwner(othersHome.c_str());
  EXPECT_EQ(kNobody, owner.uid);
  EXPECT_STREQ("nobody", owner.name);
  EXPECT_NE(0u, owner.gid);
  EXPECT_FALSE(owner.groups.empty());
  for (gid_t group : owner.groups) EXPECT_NE(0u, group);
}

// The child holds the owner's user, group and groups, cannot regain root, and
// so cannot touch root's files.
TEST_F(HomeOwnerTest, ChildBecomesTheOwnerForGood) {
  const HomeOwner owner = findHomeOwner(othersHome.c_str());
  ASSERT_TRUE(owner.isOtherUser);
  const std::string rootsFile = root + "/roots-file";
  // Root's file with mode 0644: the owner may read it but may not open it for writing.
  ASSERT_EQ(0, close(open(rootsFile.c_str(), O_WRONLY | O_CREAT, 0644)));
  const std::string made = othersHome + "/made";

  const bool succeeded = runAsHomeOwner(owner, [&] {
    gid_t groups[64];
    // On failure getgroups returns -1, and the loop then sees no group.
    const int count = getgroups(64, groups);
    bool inRootsGroup = false;
    for (int i = 0; i < count; ++i) inRootsGroup = inRootsGroup || groups[i] == 0;
    return getuid() == owner.uid && geteuid() == owner.uid && getgid() == owner.gid &&
           !inRootsGroup && setuid(0) != 0 && open(rootsFile.c_str(), O_WRONLY) < 0 &&
           mkdir(made.c_str(), 0700) == 0;
  });

  EXPECT_TRUE(succeeded);
  struct stat status {};
  ASSERT_EQ(0, stat(made.c_str(), &status));
  // The directory made in the child belongs to the owner, which shows that the child's user id
  // took effect.
  EXPECT_EQ(kNobody, status.st_uid);
  EXPECT_EQ(0u, getuid()) << "the parent stays root";
}

TEST_F(HomeOwnerTest, HandedFileBelongsToTheOwnerWithItsMode) {
  const HomeOwner owner = findHomeOwner(othersHome.c_str());
  const std::string file = root + "/archive";
  ASSERT_EQ(0, close(open(file.c_str(), O_WRONLY | O_CREAT, 0600)));
  const std::string link = root + "/link";
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));

  // handFileTo opens with O_NOFOLLOW, so the link fails instead of reaching the file.
  EXPECT_FALSE(handFileTo(owner, link.c_str())) << "a link is not followed";
  ASSERT_TRUE(handFileTo(owner, file.c_str()));
  struct stat status {};
  ASSERT_EQ(0, stat(file.c_str(), &status));
  EXPECT_EQ(kNobody, status.st_uid);
  EXPECT_EQ(0600u, status.st_mode & 07777);
}

}  // namespace
