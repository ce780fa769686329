#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

#include "app/desktop_application.h"
#include "app/home_owner.h"
#include "app/update.h"
#include "os/wait.h"
#include "ui/message.h"
#include "ui/texts.h"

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

  if (!gui) {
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
  const char* home = std::getenv("HOME");
  // Whose home it is decides whose programs are stopped and as whom the home
  // is touched.
  const HomeOwner owner = findHomeOwner(home);
  stopDesktopApplication(owner);
  waitMilliseconds(1000);

  const Options options = scanOptions(argc, argv);
  if (options.gui) {
    gtk_init(&argc, &argv);
    g_thread_init(nullptr);
    gdk_threads_init();
  }

  if (home == nullptr) return 0;
  // Lives until the process ends: the settings store keeps a reference to it.
  static char installDirectory[1024];
  const int length =
      std::snprintf(installDirectory, sizeof installDirectory, "%s/%s", home, ".kestrix");
  // A home path too long for the install path is treated like a missing one:
  // never operate on a cut path.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof installDirectory) return 0;
  runAsHomeOwner(owner, [] { return mkdir(installDirectory, 0700) == 0; });

  bool quietSuccess = false;
  const UpdateStatus status =
      runUpdate(options.gui, installDirectory, options.checkVersion, &quietSuccess, owner);
  if (status == kStatusSuccess) relaunchDesktopApplication(installDirectory, owner);
  report(status, options.gui, quietSuccess);
  return 0;
}
