#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <vector>

// The user whose home the run works in. Run as root (sudo -E, configuration
// management) for a home that belongs to another user, the updater does
// everything that touches that home as that user, so that it neither follows
// the user's links as root nor leaves files the user cannot replace, nor
// starts the user's programs as root.
struct HomeOwner {
  bool isOtherUser = false;  // false: the process itself works in the home
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  char name[256] = {};        // empty when the user has no account entry
};

// Whose home it is: another user only when the process runs with effective
// user id 0 and home (null: none) is a directory owned by someone else.
HomeOwner findHomeOwner(const char* home);

// In a new child process: sets the owner's supplementary groups, group and
// user, in that order, and checks that root cannot be regained. False when any
// step fails. Makes only system calls, so it may run in the child of a process
// with other threads.
bool becomeHomeOwner(const HomeOwner& owner);

// Gives the file at path (not a link) to the owner, mode unchanged, so that a
// child that became the owner can read a file that only root could.
bool handFileTo(const HomeOwner& owner, const char* path);

// Forks a child that becomes the owner; returns its id to the parent and 0 to
// the child. A child that cannot become the owner ends at once.
pid_t startChildAsHomeOwner(const HomeOwner& owner);
// Waits for that child; true when it ended with status 0.
bool childSucceeded(pid_t child);

// Runs work in the home: in this process for the process's own home, else in
// a child that became the owner. True when work returned true.
template <typename Work>
bool runAsHomeOwner(const HomeOwner& owner, Work work) {
  if (!owner.isOtherUser) return work();
  const pid_t child = startChildAsHomeOwner(owner);
  if (child < 0) return false;
  // The child ends with _exit: nothing of the parent's (stdio buffers, the
  // clean-up of its owners) runs twice. Under glibc, allocation and stdio stay
  // usable in the child of a process with threads.
  if (child == 0) _exit(work() ? 0 : 1);
  return childSucceeded(child);
}
