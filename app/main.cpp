#include <grp.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "app/desktop_application.h"
#include "app/home_owner.h"
#include "app/update.h"
#include "os/termination.h"
#include "os/wait.h"
#include "token/discovery.h"
#include "ui/message.h"
#include "ui/texts.h"
#include "ui/toolkit.h"

namespace {

struct Options {
  bool gui = true;
  bool checkVersion = false;
};

// Whole-argument, case-insensitive; anything else is ignored. Runs before the
// toolkit sees the arguments (and before it sets a locale).
Options scanOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "--checkfwver") == 0) {
      options.checkVersion = true;
    } else if (strcasecmp(argv[i], "--nogui") == 0) {
      options.gui = false;
    }
  }
  return options;
}

// A token whose node this user may not open looks to the run like no token at
// all; the console says which node it is and how to get access to it.
void explainDeniedToken() {
  char nodePath[256];
  if (!tokenNodeDenied(nodePath, sizeof nodePath)) return;
  struct stat node {};
  const group* owners = stat(nodePath, &node) == 0 ? getgrgid(node.st_gid) : nullptr;
  std::fprintf(stderr,
               "kestrix-update: the token is %s, but this user may not open it; install the udev "
               "rule 70-kestrix-token.rules (see kestrix-update(1)) or join the group %s\n",
               nodePath, owners != nullptr ? owners->gr_name : "that owns it");
}

void report(UpdateStatus status, bool gui, bool quietSuccess) {
  char failureText[1024];
  const char* text = updateSucceededText;
  GtkMessageType type = GTK_MESSAGE_ERROR;
  if (status == kStatusSuccess) {
    type = GTK_MESSAGE_INFO;
  } else if (status == kStatusWrongDeviceType) {
    text = wrongDeviceTypeText;
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    (void)std::snprintf(failureText, sizeof failureText, updateFailedText, status);
#pragma GCC diagnostic pop
    text = failureText;
  }

  // A display that went away during the run leaves the console to tell it.
  if (!gui || displayLost()) {
    std::printf("\n%s\n\n", text);
    return;
  }
  if (status == kStatusSuccess && quietSuccess) return;
  showMessage(text, windowTitleText, type, GTK_BUTTONS_OK);
}

}  // namespace

int main(int argc, char** argv) {
  // Under a file-size limit a write beyond it then fails like any other failed
  // write, instead of ending the process with the temporary archive or a
  // temporary settings file left behind and no outcome shown.
  signal(SIGXFSZ, SIG_IGN);
  catchTerminationSignals();
  const char* home = std::getenv("HOME");
  // Whose home it is decides whose programs are stopped and as whom the home
  // is touched.
  const HomeOwner owner = findHomeOwner(home);
  stopDesktopApplication(owner);
  waitMilliseconds(1000);
  endByRequestedSignal();

  const Options options = scanOptions(argc, argv);
  // Without GTK+ 2 or without a display, GUI mode runs as a console run: the
  // application is stopped already, so the update must go on.
  const bool gui = options.gui && startToolkit(&argc, &argv);

  if (home == nullptr) return 0;
  // Lives until the process ends: the settings store keeps a reference to it.
  static char installDirectory[1024];
  const int length =
      std::snprintf(installDirectory, sizeof installDirectory, "%s/%s", home, ".kestrix");
  // A home path too long for the install path is treated like a missing one:
  // never operate on a cut path.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof installDirectory) return 0;
  const bool madeInstallDirectory =
      runAsHomeOwner(owner, [] { return mkdir(installDirectory, 0700) == 0; });

  bool quietSuccess = false;
  const UpdateStatus status =
      runUpdate(gui, installDirectory, options.checkVersion, &quietSuccess, owner);
  if (status == kStatusInterrupted) {
    // Ended before anything was written: the home is left as it was found.
    if (madeInstallDirectory) runAsHomeOwner(owner, [] { return rmdir(installDirectory) == 0; });
    endByRequestedSignal();
    return 0;
  }
  if (status == kStatusSuccess) relaunchDesktopApplication(installDirectory, owner);
  if (status == kStatusNoToken && !gui) explainDeniedToken();
  report(status, gui, quietSuccess);
  // A signal held through the write phase takes effect once the outcome is told.
  endByRequestedSignal();
  return 0;
}
