#include "app/desktop_application.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Runs killall without a shell, so that a user name reaches it as one word
// whatever it holds; its outcome does not matter.
void runKillall(const HomeOwner& owner, const char* program) {
  char killall[] = "killall";
  char userOption[] = "-u";
  char programName[32];
  (void)std::snprintf(programName, sizeof programName, "%s", program);
  char* const forOneUser[] = {killall, userOption, const_cast<char*>(owner.name), programName,
                              nullptr};
  char* const byName[] = {killall, programName, nullptr};
  // A home of a user without an account name: no process can be told apart as
  // that user's, and no other user's is stopped.
  if (owner.isOtherUser && owner.name[0] == '\0') return;

  // posix_spawnp starts the child without copying the updater's memory, which
  // a fork would make the updater pay for in its own CPU time.
  pid_t child = -1;
  if (posix_spawnp(&child, killall, nullptr, nullptr, owner.isOtherUser ? forOneUser : byName,
                   environ) != 0) {
    return;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void stopDesktopApplication(const HomeOwner& owner) {
  runKillall(owner, "KXGUI");
  runKillall(owner, "Kestrix");
}

void relaunchDesktopApplication(const char* installDirectory, const HomeOwner& owner) {
  char programPath[1024];
  const int length =
      std::snprintf(programPath, sizeof programPath, "%s/%s", installDirectory, "Kestrix");
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof programPath) return;
  char shell[] = "/bin/sh";
  char* const arguments[] = {programPath, nullptr};
  char* const shellArguments[] = {shell, programPath, nullptr};

  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    // The progress thread of a GUI run may have held a lock at the fork:
    // nothing but system calls from here to exec.
    if (owner.isOtherUser && !becomeHomeOwner(owner)) _exit(126);
    // The grandchild belongs to init at once, so the updater never waits for
    // it and leaves no zombie behind. In a session of its own, it outlives the
    // terminal the updater was started from.
    if (fork() == 0) {
      setsid();
      const int devNull = open("/dev/null", O_RDONLY);
      if (devNull > STDIN_FILENO) {
        dup2(devNull, STDIN_FILENO);
        close(devNull);
      }
      // An ignored signal stays ignored across exec; the application gets the default.
      signal(SIGXFSZ, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      execv(programPath, arguments);
      // A script without "#!" is run by the shell, as a shell would do.
      if (errno == ENOEXEC) execv(shell, shellArguments);
      _exit(127);
    }
    _exit(0);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}
