#include "ui/progress.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <gtk/gtk.h>

#include "os/termination.h"
#include "os/wait.h"
#include "ui/message.h"
#include "ui/texts.h"
#include "ui/toolkit.h"

bool guiMode = false;
GtkProgressBar* progressBar = nullptr;

namespace {

// Runs under the GDK lock, whether the main loop dispatched the destruction (a
// window manager closed the window) or the progress thread destroyed it.
void onProgressWindowDestroyed(GtkWidget*, gpointer windowSlot) {
  *static_cast<GtkWidget**>(windowSlot) = nullptr;
  progressBar = nullptr;
  if (toolkit.gtk_main_level() > 0) toolkit.gtk_main_quit();
}

GtkWidget* newPaddedAlignment(float xalign, float yalign, float xscale, float yscale) {
  GtkWidget* alignment = toolkit.gtk_alignment_new(xalign, yalign, xscale, yscale);
  toolkit.gtk_alignment_set_padding(GTK_ALIGNMENT(alignment), 5, 5, 0, 0);
  return alignment;
}

}  // namespace

void* progressWindowThread(void*) {
  toolkit.gdk_threads_enter();
  ToolkitObject<GdkPixbuf> icon(loadIconPixbuf());

  GtkWidget* window = toolkit.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  toolkit.gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  toolkit.gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  toolkit.gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  toolkit.gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  toolkit.gtk_container_set_border_width(GTK_CONTAINER(window), 5);
  toolkit.gtk_window_set_title(GTK_WINDOW(window), windowTitleText);
  toolkit.gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  toolkit.g_signal_connect_data(window, "destroy", G_CALLBACK(onProgressWindowDestroyed), &window,
                                nullptr, GConnectFlags{});

  GtkWidget* box = toolkit.gtk_vbox_new(FALSE, 0);
  toolkit.gtk_container_add(GTK_CONTAINER(window), box);

  GtkWidget* labelSlot = newPaddedAlignment(0.0f, 0.0f, 0.0f, 0.0f);
  toolkit.gtk_box_pack_start(GTK_BOX(box), labelSlot, TRUE, TRUE, 0);
  GtkWidget* label = toolkit.gtk_label_new(pleaseWaitText);
  toolkit.gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_LEFT);
  toolkit.gtk_container_add(GTK_CONTAINER(labelSlot), label);

  GtkWidget* barSlot = newPaddedAlignment(0.0f, 0.5f, 1.0f, 0.0f);
  toolkit.gtk_box_pack_start(GTK_BOX(box), barSlot, TRUE, TRUE, 0);
  GtkWidget* bar = toolkit.gtk_progress_bar_new();
  progressBar = GTK_PROGRESS_BAR(bar);
  toolkit.gtk_container_add(GTK_CONTAINER(barSlot), bar);

  toolkit.gtk_widget_show_all(window);
  toolkit.gtk_main();

  if (window != nullptr) toolkit.gtk_widget_destroy(window);
  toolkit.gdk_threads_leave();
  return nullptr;
}

void startProgress() {
  if (!guiMode) return;
  {
    // Termination signals go to the main thread, which decides when they act.
    const TerminationSignalsBlocked blocked;
    toolkit.g_thread_create(progressWindowThread, nullptr, FALSE, nullptr);
  }
  waitMilliseconds(250);
}

void setProgress(std::uint64_t percent) {
  if (!guiMode) {
    std::printf("Performing software update, please wait... %lu%%\r",
                static_cast<unsigned long>(percent));
    (void)std::fflush(stdout);
    return;
  }
  // More than 100 per cent shows as a full bar.
  double fraction = static_cast<double>(std::min<std::uint64_t>(percent, 100)) / 100.0;
  toolkit.gdk_threads_enter();
  // Null when the thread could not start or the window is already gone.
  if (progressBar != nullptr && !displayLost()) {
    toolkit.gtk_progress_bar_set_fraction(progressBar, fraction);
  }
  toolkit.gdk_threads_leave();
}

void finishProgress() {
  if (!guiMode) {
    std::putchar('\n');
    (void)std::fflush(stdout);
    return;
  }
  setProgress(100);
  waitMilliseconds(250);
  toolkit.gdk_threads_enter();
  // Holding the lock keeps the main loop from dispatching, so the full bar
  // stays on screen for this second wait too.
  waitMilliseconds(250);
  // No main loop runs any more if the window was closed early.
  if (!displayLost() && toolkit.gtk_main_level() > 0) toolkit.gtk_main_quit();
  toolkit.gdk_threads_leave();
}
