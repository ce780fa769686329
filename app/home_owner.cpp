/*
 * Works out whose home the run is in, and lets a forked child become that user for good.
 * findHomeOwner stats the home and, when root runs in a home that someone else owns, fills a
 * HomeOwner from the password and group databases. becomeHomeOwner drops a child to that user, and
 * startChildAsHomeOwner and childSucceeded fork and reap such a child. handFileTo passes a
 * root-owned file to the owner so that the child can read it.
 */
#include "app/home_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "os/file_descriptor.h"

namespace {

// The account's name, group and supplementary groups; false without an entry.
bool readAccount(uid_t uid, HomeOwner* owner) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r reports ERANGE while the buffer is too small for the entry, so the buffer doubles
  // until the entry fits.
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // A name that would not fit in name with its terminator counts as no entry.
  if (found == nullptr || std::strlen(entry.pw_name) >= sizeof owner->name) return false;
  std::memcpy(owner->name, entry.pw_name, std::strlen(entry.pw_name) + 1);
  owner->gid = entry.pw_gid;
  int count = 32;
  owner->groups.resize(static_cast<std::size_t>(count));
  // getgrouplist fails while count is too small and sets count to the number needed, so the vector
  // grows to that size and the call repeats; the last resize trims the vector to the number found.
  while (getgrouplist(entry.pw_name, entry.pw_gid, owner->groups.data(), &count) < 0) {
    owner->groups.resize(static_cast<std::size_t>(count));
  }
  owner->groups.resize(static_cast<std::size_t>(count));
  return true;
}

}  // namespace

HomeOwner findHomeOwner(const char* home) {
  HomeOwner owner;
  struct stat status {};
  // Not root, no stat result, or a home that root owns: the default owner, which works in the home
  // itself.
  if (home == nullptr || geteuid() != 0 || stat(home, &status) != 0 || status.st_uid == 0) {
    return owner;
  }
  owner.isOtherUser = true;
  owner.uid = status.st_uid;
  // A user without an account entry keeps the home's group and no other.
  if (!readAccount(status.st_uid, &owner)) {
    owner.name[0] = '\0';
    owner.gid = status.st_gid;
    owner.groups.assign(1, status.st_gid);
  }
  return owner;
}

bool becomeHomeOwner(const HomeOwner& owner) {
  if (setgroups(owner.groups.size(), owner.groups.data()) != 0) return false;
  if (setresgid(owner.gid, owner.gid, owner.gid) != 0) return false;
  if (setresuid(owner.uid, owner.uid, owner.uid) != 0) return false;
  // With all three user ids changed root's capabilities are gone; a way back
  // would mean they are not.
  if (setuid(0) == 0 || seteuid(0) == 0 || (owner.gid != 0 && setgid(0) == 0)) return false;
  return getuid() == owner.uid && geteuid() == owner.uid && getegid() == owner.gid;
}

bool handFileTo(const HomeOwner& owner, const char* path) {
  // O_NOFOLLOW makes the open fail on a link; fchown acts on the file actually opened, and group
  // -1 leaves the group as it is.
  const FileDescriptor file(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return file.isOpen() && fchown(file.fd, owner.uid, static_cast<gid_t>(-1)) == 0;
}

pid_t startChildAsHomeOwner(const HomeOwner& owner) {
  const pid_t child = fork();
  if (child == 0 && !becomeHomeOwner(owner)) _exit(126);
  return child;
}

bool childSucceeded(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
