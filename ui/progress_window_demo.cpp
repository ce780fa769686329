// Runs the progress display and then one outcome dialog on a real display, for
// check_progress_window.sh to inspect from outside the process. It prints the X
// window id of each window once it is on screen ("progress 0x...", "dialog
// 0x..."), finishes the progress display when a line arrives on standard input,
// and prints the dialog's answer ("response -5").
// Usage: progress_window_demo success|failure
#include <cstdio>
#include <cstring>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "ui/message.h"
#include "ui/progress.h"
#include "ui/texts.h"
#include "ui/toolkit.h"

namespace {

// Time for the X server's expose events to be painted before anyone looks.
constexpr gint64 kPaintMicroseconds = 300000;

void printWindowId(const char* what, GtkWidget* window) {
  std::printf("%s 0x%lx\n", what, GDK_WINDOW_XID(gtk_widget_get_window(window)));
  (void)std::fflush(stdout);
}

GtkWidget* awaitProgressWindow() {
  for (;;) {
    gdk_threads_enter();
    GtkWidget* window =
        progressBar != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(progressBar)) : nullptr;
    bool mapped = window != nullptr && gtk_widget_get_mapped(window);
    gdk_threads_leave();
    if (mapped) return window;
    g_usleep(10000);
  }
}

// Runs in the dialog's main loop until the dialog has been on screen a moment.
gboolean printDialogIdOnceShown(gpointer mappedSince) {
  auto* since = static_cast<gint64*>(mappedSince);
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_mapped(widget)) dialog = widget;
  }
  g_list_free(toplevels);
  if (dialog == nullptr) return TRUE;
  if (*since == 0) *since = g_get_monotonic_time();
  if (g_get_monotonic_time() - *since < kPaintMicroseconds) return TRUE;
  printWindowId("dialog", dialog);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  bool success = argc == 2 && std::strcmp(argv[1], "success") == 0;
  if (argc != 2 || (!success && std::strcmp(argv[1], "failure") != 0)) {
    std::fprintf(stderr, "usage: %s success|failure\n", argv[0]);
    return 2;
  }
  if (!startToolkit(&argc, &argv)) {
    std::fprintf(stderr, "no GTK+ 2 or no display\n");
    return 1;
  }

  guiMode = true;
  startProgress();
  setProgress(40);
  GtkWidget* progressWindow = awaitProgressWindow();
  g_usleep(kPaintMicroseconds);
  gdk_threads_enter();
  printWindowId("progress", progressWindow);
  gdk_threads_leave();

  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
  finishProgress();

  char failure[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  (void)std::snprintf(failure, sizeof failure, updateFailedText, 0xE002u);
#pragma GCC diagnostic pop
  gint64 dialogMappedSince = 0;
  gdk_threads_add_timeout(20, printDialogIdOnceShown, &dialogMappedSince);
  int response =
      success ? showMessage(updateSucceededText, windowTitleText, GTK_MESSAGE_INFO, GTK_BUTTONS_OK)
              : showMessage(failure, windowTitleText, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK);
  std::printf("response %d\n", response);
  return 0;
}
