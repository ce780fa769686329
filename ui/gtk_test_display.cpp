// Linked into the test binaries that need a display: initialises GTK and its
// thread support once per process, as the updater's entry point does in GUI
// mode, and makes every GLib warning or critical fatal so a misuse of GTK (a
// destroyed widget touched, a main loop quit that is not running) fails the test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ui/toolkit.h"

namespace {

struct GtkDisplay : testing::Environment {
  void SetUp() override {
    ASSERT_TRUE(loadToolkit()) << "GTK+ 2 cannot be loaded";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display; set DISPLAY";
    g_thread_init(nullptr);
    gdk_threads_init();
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  }
};

// Environments set up only when tests run, so listing the tests needs no display.
[[maybe_unused]] testing::Environment* const gtkDisplay =
    testing::AddGlobalTestEnvironment(new GtkDisplay);

}  // namespace
