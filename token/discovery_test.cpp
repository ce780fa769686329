/*
 * Tests token discovery against a simulated sysfs and /dev tree. It covers isTokenNode's
 * case-insensitive prefix match on the vendor and model attributes, and findTokenNode's choice of
 * the first token in the directory's own order along with its truncation to the caller's capacity.
 * It checks that openToken either opens the node or returns a closed result, leaving no descriptor
 * behind. A forked process running as another user checks whether tokenNodeDenied reports the node
 * by its file mode.
 */
#include "token/discovery.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "token/sg_testbed.h"

namespace {

struct AttributeCase {
  const char* name;
  const char* vendor;  // null: the attribute file is missing
  // Null here, too, means that the model attribute file is missing.
  const char* model;
  bool isToken;
};

TEST(IsTokenNode, MatchesVendorAndModelByTheirBeginningIgnoringCase) {
  // The match only checks that each attribute begins with the expected text, so padding, line ends
  // or further characters after it do not matter. Only the first 32 bytes are read, which is
  // enough because the expected texts are shorter. A text that ends early leaves a zero byte where
  // a letter is expected, and a leading blank fails at the first byte.
  const AttributeCase cases[] = {
      {"as sysfs shows the token", kTokenVendor, kTokenModel, true},
      {"vendor in lower case", "kestrix \n", kTokenModel, true},
      {"both in mixed case", "KeStRiX \n", "kESTRIXhSMsTICK \n", true},
      {"vendor goes on with further letters", "KESTRIXCORP\n", kTokenModel, true},
      {"no padding, no line end", "KESTRIX", "KestrixHsmStick", true},
      {"model goes on with anything", kTokenVendor, "KestrixHsmStick Pro 2 rev B\n", true},
      {"attributes longer than 32 bytes", "KESTRIX and a good many more characters\n",
       "KestrixHsmStick and a good many more characters\n", true},
      {"vendor shorter than 7 characters", "KESTRI\n", kTokenModel, false},
      {"empty vendor", "", kTokenModel, false},
      {"vendor with a leading blank", " KESTRIX\n", kTokenModel, false},
      {"model shorter than 15 characters", kTokenVendor, "KestrixHsmStic\n", false},
      {"other vendor, token model", "ATA     \n", kTokenModel, false},
      {"token vendor, other model", kTokenVendor, "VBOX HARDDISK   \n", false},
      {"vendor file missing", nullptr, kTokenModel, false},
      {"model file missing", kTokenVendor, nullptr, false},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0", c.vendor, c.model}});
    // Counting descriptors before and after checks that both attribute files are closed on every
    // path, including the early returns for a missing file.
    const int descriptorsBefore = openDescriptorCount();
    EXPECT_EQ(c.isToken, isTokenNode("sg0"));
    EXPECT_EQ(descriptorsBefore, openDescriptorCount()) << "an attribute file was left open";
  }
}

TEST(IsTokenNode, NeedsANameOfAListedNode) {
  SgTestbed bed({{"sg0"}});
  EXPECT_FALSE(isTokenNode(nullptr));
  EXPECT_FALSE(isTokenNode(""));
  // sg1 is not listed, so its attribute paths name no file and nothing opens.
  EXPECT_FALSE(isTokenNode("sg1"));
}

// The directory's own listing order, which the search must follow.
std::vector<std::string> listedEntries() {
  std::vector<std::string> names;
  DIR* directory = opendir("/sys/class/scsi_generic");
  // When opendir fails the loop condition is null at once, and the list comes back empty.
  while (const dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (directory != nullptr) closedir(directory);
  return names;
}

SysfsNode otherDevice(const std::string& name) { return {name, "ATA     \n", "VBOX HARDDISK   \n"}; }

TEST(FindTokenNode, TakesTheFirstTokenTheDirectoryLists) {
  SgTestbed bed({otherDevice("sg0"), {"sg1"}, otherDevice("sg2"), {"sg3"}, {"sg4"},
                 otherDevice("sg5")});
  // readdir promises no alphabetical order, so the expected name is the first token in the real
  // listing rather than an assumed sg1.
  const std::set<std::string> tokens = {"sg1", "sg3", "sg4"};
  std::string firstListedToken;
  for (const std::string& name : listedEntries()) {
    if (tokens.count(name) != 0) {
      firstListedToken = name;
      break;
    }
  }
  // Guards against a listing without any token, which would make the comparison below meaningless.
  ASSERT_FALSE(firstListedToken.empty());

  char buffer[64] = {};
  ASSERT_TRUE(findTokenNode(buffer, sizeof buffer));
  EXPECT_EQ(firstListedToken, buffer);
}

TEST(FindTokenNode, ReportsTheTokensNameOrNothing) {
  const std::string longName(70, 'n');
  // snprintf truncation, worked through: the 70-character name into 64 bytes keeps 63 characters
  // and a NUL, and sg12 into 3 bytes keeps sg. A capacity of 0 is refused outright and writes
  // nothing.
  const struct {
    const char* name;
    std::vector<SysfsNode> nodes;
    std::uint32_t capacity;
    bool found;
    std::string result;
  } cases[] = {
      {"no SCSI generic devices at all", {}, 64, false, ""},
      {"only other devices", {otherDevice("sg0"), otherDevice("sg1")}, 64, false, ""},
      {"token among other devices", {otherDevice("sg0"), {"sg1"}, otherDevice("sg2")}, 64, true,
       "sg1"},
      {"name longer than the buffer is cut", {{longName}}, 64, true, longName.substr(0, 63)},
      {"capacity of 3", {{"sg12"}}, 3, true, "sg"},
      {"capacity of 0", {{"sg0"}}, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed(c.nodes);
    // The buffer is larger than any capacity used and starts zeroed, so an empty result shows that
    // nothing was written.
    char buffer[128] = {};
    EXPECT_EQ(c.found, findTokenNode(buffer, c.capacity));
    EXPECT_EQ(c.result, buffer);
  }
}

TEST(FindTokenNode, NeedsABuffer) {
  SgTestbed bed({{"sg0"}});
  EXPECT_FALSE(findTokenNode(nullptr, 64));
}

TEST(OpenToken, OpensTheTokensNodeOnlyWhenThereIsOne) {
  const struct {
    const char* name;
    std::vector<SysfsNode> nodes;
    bool opens;
  } cases[] = {
      {"token with its node", {otherDevice("sg0"), {"sg1"}}, true},
      {"no token", {otherDevice("sg0")}, false},
      {"token without a node", {{"sg-kestrix-gone", kTokenVendor, kTokenModel, false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed(c.nodes);
    // Counted, not looked up by number: the test bed's own thread may take the
    // number of the closed node for a socket at any moment.
    const int descriptorsBefore = openDescriptorCount();
    {
      // The inner block closes the descriptor before the count is taken again.
      const FileDescriptor token = openToken();
      EXPECT_EQ(c.opens, token.isOpen());
    }
    EXPECT_EQ(descriptorsBefore, openDescriptorCount()) << "the node was left open";
  }
}

}  // namespace

namespace {

// Whether a process of an unprivileged user finds the token's node denied.
bool deniedToUnprivilegedUser() {
  // The child changes its group before its user, because a process that has given up root can no
  // longer change its group. It exits with 2 when either change fails, 1 when the node is denied,
  // and 0 otherwise. The parent answers true only for exit status 1.
  const pid_t child = fork();
  if (child == 0) {
    char nodePath[256];
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(tokenNodeDenied(nodePath, sizeof nodePath) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

struct AccessCase {
  const char* name;
  mode_t nodeMode;
  bool denied;
};

TEST(TokenNodeDenied, TellsANodeThatTheUserMayNotOpen) {
  // Changing to another user needs root, so the test is skipped without it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const AccessCase cases[] = {
      {"root's own node, as a stock desktop has it", 0600, true},
      {"a node the user may open", 0666, false},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    SgTestbed bed({{"sg0"}});
    gchar* root = umockdev_testbed_get_root_dir(bed.testbed);
    const std::string rootDirectory = root;
    g_free(root);
    // Lets other users search the test bed's root so the child can reach the node. The node's mode
    // then decides between denied (0600) and allowed (0666).
    ASSERT_EQ(chmod(rootDirectory.c_str(), 0755), 0);
    ASSERT_EQ(chmod((rootDirectory + "/dev/sg0").c_str(), c.nodeMode), 0);
    EXPECT_EQ(deniedToUnprivilegedUser(), c.denied);
  }
  char nodePath[256];
  // With no token listed, tokenNodeDenied returns false before any access check.
  SgTestbed noToken({SysfsNode{"sg0", "ATA     \n"}});
  EXPECT_FALSE(tokenNodeDenied(nodePath, sizeof nodePath)) << "no token, nothing denied";
}

}  // namespace
