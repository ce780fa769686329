#include "ui/progress.h"

#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "os/wait_recorder.h"
#include "ui/texts.h"

namespace {

// The main thread's side of the GDK lock, held for one scope.
struct GdkLock {
  GdkLock() { gdk_threads_enter(); }
  ~GdkLock() { gdk_threads_leave(); }
};

// Polls under the GDK lock until ready() holds; gives up after 10 seconds.
template <typename Condition>
bool waitUnderLock(Condition ready) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    {
      GdkLock lock;
      if (ready()) return true;
    }
    g_usleep(10000);
  }
  return false;
}

gboolean setFlagOnce(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return FALSE;
}

void setFlag(GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }

// The progress display starts at most once per process: ctest runs each case
// in a process of its own, a direct run of the binary skips all but the first.
bool progressStartedHere = false;

// Starts the display as runUpdate does and returns its window once on screen.
GtkWidget* startAndAwaitWindow() {
  progressStartedHere = true;
  guiMode = true;
  recordedWaits().clear();
  startProgress();
  EXPECT_EQ(std::vector<unsigned>{250}, recordedWaits()) << "startProgress waits";
  GtkWidget* window = nullptr;
  if (!waitUnderLock([&] {
        if (progressBar == nullptr) return false;
        window = gtk_widget_get_toplevel(GTK_WIDGET(progressBar));
        return gtk_widget_get_mapped(window) != FALSE;
      })) {
    return nullptr;
  }
  // The window maps before the thread enters its main loop, and GTK drops a
  // quit that comes before the loop runs. The updater is seconds away from
  // finishProgress here; the test is not, so it waits for the loop to dispatch.
  bool loopRuns = false;
  {
    GdkLock lock;
    gdk_threads_add_idle(setFlagOnce, &loopRuns);
  }
  return waitUnderLock([&] { return loopRuns; }) ? window : nullptr;
}

void keepFraction(GObject* bar, GParamSpec*, gpointer fraction) {
  *static_cast<double*>(fraction) = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
}

void expectPaddedAlignment(const char* name, GtkWidget* box, GtkWidget* alignment, float xalign,
                           float yalign, float xscale, float yscale) {
  ASSERT_TRUE(GTK_IS_ALIGNMENT(alignment)) << name;
  float actual[4];
  g_object_get(alignment, "xalign", &actual[0], "yalign", &actual[1], "xscale", &actual[2],
               "yscale", &actual[3], nullptr);
  EXPECT_EQ(xalign, actual[0]) << name;
  EXPECT_EQ(yalign, actual[1]) << name;
  EXPECT_EQ(xscale, actual[2]) << name;
  EXPECT_EQ(yscale, actual[3]) << name;
  guint top, bottom, left, right;
  gtk_alignment_get_padding(GTK_ALIGNMENT(alignment), &top, &bottom, &left, &right);
  EXPECT_EQ((std::vector<guint>{5, 5, 0, 0}), (std::vector<guint>{top, bottom, left, right}))
      << name;
  gboolean expand, fill;
  guint padding;
  GtkPackType packType;
  gtk_box_query_child_packing(GTK_BOX(box), alignment, &expand, &fill, &padding, &packType);
  EXPECT_TRUE(expand) << name;
  EXPECT_TRUE(fill) << name;
  EXPECT_EQ(0u, padding) << name;
  EXPECT_EQ(GTK_PACK_START, packType) << name;
}

TEST(ProgressWindow, IsBuiltAsDesignedShowsPercentagesAndClosesAfterFinish) {
  if (progressStartedHere) GTEST_SKIP() << "needs a process of its own";
  GtkWidget* window = startAndAwaitWindow();
  ASSERT_NE(nullptr, window);

  bool destroyed = false;
  double lastFraction = -1.0;
  {
    GdkLock lock;
    g_signal_connect(window, "destroy", G_CALLBACK(setFlag), &destroyed);
    g_signal_connect(progressBar, "notify::fraction", G_CALLBACK(keepFraction), &lastFraction);

    GtkWindow* w = GTK_WINDOW(window);
    GtkWindowPosition position;
    g_object_get(window, "window-position", &position, nullptr);
    GdkPixbuf* icon = gtk_window_get_icon(w);
    EXPECT_STREQ(windowTitleText, gtk_window_get_title(w));
    struct Setting {
      const char* name;
      int actual;
      int expected;
    };
    const Setting settings[] = {
        {"type hint", gtk_window_get_type_hint(w), GDK_WINDOW_TYPE_HINT_DIALOG},
        {"resizable", gtk_window_get_resizable(w), FALSE},
        {"deletable", gtk_window_get_deletable(w), FALSE},
        {"border width", static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(w))), 5},
        {"position", position, GTK_WIN_POS_CENTER},
        {"icon width", icon != nullptr ? gdk_pixbuf_get_width(icon) : 0, 48},
        {"icon height", icon != nullptr ? gdk_pixbuf_get_height(icon) : 0, 48},
    };
    for (const Setting& s : settings) EXPECT_EQ(s.expected, s.actual) << s.name;

    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    ASSERT_TRUE(GTK_IS_VBOX(box));
    EXPECT_FALSE(gtk_box_get_homogeneous(GTK_BOX(box)));
    EXPECT_EQ(0, gtk_box_get_spacing(GTK_BOX(box)));
    GList* slots = gtk_container_get_children(GTK_CONTAINER(box));
    ASSERT_EQ(2u, g_list_length(slots));
    GtkWidget* labelSlot = GTK_WIDGET(g_list_nth_data(slots, 0));
    GtkWidget* barSlot = GTK_WIDGET(g_list_nth_data(slots, 1));
    g_list_free(slots);
    expectPaddedAlignment("label slot", box, labelSlot, 0.0f, 0.0f, 0.0f, 0.0f);
    expectPaddedAlignment("bar slot", box, barSlot, 0.0f, 0.5f, 1.0f, 0.0f);

    GtkWidget* label = gtk_bin_get_child(GTK_BIN(labelSlot));
    ASSERT_TRUE(GTK_IS_LABEL(label));
    EXPECT_STREQ(pleaseWaitText, gtk_label_get_text(GTK_LABEL(label)));
    EXPECT_EQ(GTK_JUSTIFY_LEFT, gtk_label_get_justify(GTK_LABEL(label)));
    EXPECT_EQ(GTK_WIDGET(progressBar), gtk_bin_get_child(GTK_BIN(barSlot)));
    EXPECT_EQ(nullptr, gtk_progress_bar_get_text(progressBar));
    EXPECT_EQ(0.0, gtk_progress_bar_get_fraction(progressBar));
  }

  struct Step {
    std::uint64_t percent;
    double fraction;
  };
  const Step steps[] = {{50, 0.5}, {0, 0.0}, {100, 1.0}, {7, 0.07}, {250, 1.0}, {30, 0.3}};
  for (const Step& step : steps) {
    setProgress(step.percent);
    GdkLock lock;
    EXPECT_DOUBLE_EQ(step.fraction, gtk_progress_bar_get_fraction(progressBar)) << step.percent;
  }

  recordedWaits().clear();
  finishProgress();
  EXPECT_EQ((std::vector<unsigned>{250, 250}), recordedWaits());
  EXPECT_TRUE(waitUnderLock([&] { return destroyed && gtk_main_level() == 0; }))
      << "the progress thread did not close its window";
  EXPECT_EQ(1.0, lastFraction) << "finishProgress fills the bar first";
  GdkLock lock;
  EXPECT_EQ(nullptr, progressBar);
}

TEST(ProgressWindow, SetAndFinishAreSafeAfterTheWindowWasClosedEarly) {
  if (progressStartedHere) GTEST_SKIP() << "needs a process of its own";
  GtkWidget* window = startAndAwaitWindow();
  ASSERT_NE(nullptr, window);

  bool destroyed = false;
  {
    GdkLock lock;
    g_signal_connect(window, "destroy", G_CALLBACK(setFlag), &destroyed);
    // What a window manager sends on Alt+F4, despite the "not deletable" hint.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->any.send_event = TRUE;
    gdk_event_put(event);
    gdk_event_free(event);
  }
  ASSERT_TRUE(waitUnderLock([&] { return destroyed && gtk_main_level() == 0; }))
      << "the window did not go on a close request";
  {
    GdkLock lock;
    EXPECT_EQ(nullptr, progressBar);
  }

  // Any touch of the destroyed bar or a quit without a main loop is a GLib
  // critical, which this test binary makes fatal.
  recordedWaits().clear();
  setProgress(60);
  finishProgress();
  EXPECT_EQ((std::vector<unsigned>{250, 250}), recordedWaits());
}

TEST(ProgressWindow, WithoutAProgressThreadSetAndFinishChangeNothing) {
  guiMode = true;
  recordedWaits().clear();
  setProgress(40);
  finishProgress();
  EXPECT_EQ((std::vector<unsigned>{250, 250}), recordedWaits());
  GdkLock lock;
  EXPECT_EQ(nullptr, progressBar);
  EXPECT_EQ(0, gtk_main_level());
}

}  // namespace
