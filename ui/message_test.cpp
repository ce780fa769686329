/*
 * Exercises showMessage and the embedded icon on a real GTK display. showMessage blocks in
 * gtk_dialog_run, so each case schedules visitAndAnswerDialog as a GDK timeout before the call.
 * The callback runs inside the dialog's own main loop, records what the dialog shows, then presses
 * OK or sends a delete event so that the call returns. The null-argument test counts top-level
 * windows to show that no dialog was created. The icon test checks the PNG header bytes, then the
 * decoded pixbuf.
 */
#include "ui/message.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ui/toolkit.h"
#include "ui/texts.h"

namespace {

// gtk_window_list_toplevels returns a new list without referencing the windows in it, so only the
// list is freed.
int countToplevels() {
  GList* toplevels = gtk_window_list_toplevels();
  int count = static_cast<int>(g_list_length(toplevels));
  g_list_free(toplevels);
  return count;
}

GtkWidget* findMappedMessageDialog() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    // Only a mapped message dialog counts, so one not yet shown is passed over; if several are
    // mapped, the last in the list wins.
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

// Closes the window the way a window manager asks it to.
void putDeleteEvent(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free releases the event's window, so the event takes its own reference;
  // gdk_event_put queues a copy, so the original is freed at once.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->any.send_event = TRUE;
  gdk_event_put(event);
  gdk_event_free(event);
}

enum class Answer { pressOk, closeWindow };

// What the dialog showed, seen from inside its own main loop, and how to answer it.
struct DialogVisit {
  Answer answer = Answer::pressOk;
  bool seen = false;
  std::string title;
  std::string markup;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool modal = false;
  int iconWidth = 0;
  int iconHeight = 0;
};

// Runs in the dialog's main loop with the GDK lock held.
gboolean visitAndAnswerDialog(gpointer data) {
  auto* visit = static_cast<DialogVisit*>(data);
  GtkWidget* dialog = findMappedMessageDialog();
  // Returning TRUE keeps the timeout running every 20 ms until gtk_dialog_run has mapped the
  // dialog. The FALSE at the end removes the timeout once the dialog has been answered.
  if (dialog == nullptr) return TRUE;  // not on screen yet: look again
  visit->seen = true;
  visit->title = gtk_window_get_title(GTK_WINDOW(dialog));
  // In GTK 2 the label is a public field of the message dialog. get_label gives the markup as set;
  // get_text gives the text after the markup is parsed.
  GtkLabel* label = GTK_LABEL(GTK_MESSAGE_DIALOG(dialog)->label);
  visit->markup = gtk_label_get_label(label);
  visit->text = gtk_label_get_text(label);
  g_object_get(dialog, "message-type", &visit->type, nullptr);
  visit->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(dialog))) {
    visit->iconWidth = gdk_pixbuf_get_width(icon);
    visit->iconHeight = gdk_pixbuf_get_height(icon);
  }
  if (visit->answer == Answer::pressOk) {
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)));
  } else {
    // A delete event makes gtk_dialog_run return GTK_RESPONSE_DELETE_EVENT, as the window-manager
    // case expects.
    putDeleteEvent(dialog);
  }
  return FALSE;
}

TEST(ShowMessage, NullMessageOrTitleShowsNothing) {
  struct Case {
    const char* name;
    const char* message;
    const char* title;
  };
  const Case cases[] = {
      {"null message", nullptr, windowTitleText},
      {"null title", updateSucceededText, nullptr},
      {"both null", nullptr, nullptr},
  };
  // Counted once before the cases; any dialog left behind by a null case would raise the count.
  int toplevelsBefore = countToplevels();
  for (const Case& c : cases) {
    EXPECT_EQ(-1, showMessage(c.message, c.title, GTK_MESSAGE_INFO, GTK_BUTTONS_OK)) << c.name;
    EXPECT_EQ(toplevelsBefore, countToplevels()) << c.name;
  }
}

TEST(ShowMessage, ShowsTheMarkupUnchangedAndReturnsTheAnswer) {
  struct Case {
    const char* name;
    const char* message;
    GtkMessageType type;
    Answer answer = Answer::pressOk;
    const char* expectedText;  // the label's text once the markup is applied
    int expectedResponse;
  };
  const Case cases[] = {
      {"success, OK pressed", updateSucceededText, GTK_MESSAGE_INFO, Answer::pressOk,
       updateSucceededText, GTK_RESPONSE_OK},
      {"failure, closed by the window manager",
       "Update failed [E002].\n\nPlease remove and reattach", GTK_MESSAGE_ERROR,
       Answer::closeWindow, "Update failed [E002].\n\nPlease remove and reattach",
       GTK_RESPONSE_DELETE_EVENT},
      {"per-cent signs are no format", "100% done %s %n %%", GTK_MESSAGE_INFO, Answer::pressOk,
       "100% done %s %n %%", GTK_RESPONSE_OK},
      {"markup is applied, not escaped", "<b>bold</b> &amp; plain", GTK_MESSAGE_WARNING,
       Answer::pressOk, "bold & plain", GTK_RESPONSE_OK},
  };
  for (const Case& c : cases) {
    DialogVisit visit;
    visit.answer = c.answer;
    // Scheduled before the blocking call so that the callback fires inside the dialog's main loop,
    // holding the GDK lock as gdk_threads_add_timeout arranges.
    guint visitor = gdk_threads_add_timeout(20, visitAndAnswerDialog, &visit);
    int response = showMessage(c.message, windowTitleText, c.type, GTK_BUTTONS_OK);
    // A callback that never found the dialog is still scheduled and holds a pointer to this local,
    // so it is removed here. Once the dialog was seen, the callback has already removed itself by
    // returning FALSE.
    if (!visit.seen) g_source_remove(visitor);

    EXPECT_EQ(c.expectedResponse, response) << c.name;
    ASSERT_TRUE(visit.seen) << c.name;
    EXPECT_EQ(windowTitleText, visit.title) << c.name;
    EXPECT_EQ(c.message, visit.markup) << c.name;
    EXPECT_EQ(c.expectedText, visit.text) << c.name;
    EXPECT_EQ(c.type, visit.type) << c.name;
    EXPECT_TRUE(visit.modal) << c.name;
    EXPECT_EQ(48, visit.iconWidth) << c.name;
    EXPECT_EQ(48, visit.iconHeight) << c.name;
    // Checks that showMessage destroyed its dialog rather than only hiding it.
    EXPECT_EQ(nullptr, findMappedMessageDialog()) << c.name << ": dialog left on screen";
  }
}

// PNG stores the IHDR width and height as big-endian 32-bit words.
std::uint32_t bigEndianWord(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

TEST(Icon, IsA48By48PngWithAlpha) {
  // Signature, then IHDR: width, height, bit depth 8, colour type 6 (RGBA).
  ASSERT_GT(iconPngSize, 33u);
  EXPECT_EQ(0, std::memcmp(iconPngData, "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  EXPECT_EQ(48u, bigEndianWord(iconPngData + 16));
  EXPECT_EQ(48u, bigEndianWord(iconPngData + 20));
  EXPECT_EQ(8, iconPngData[24]);
  EXPECT_EQ(6, iconPngData[25]);

  // loadIconPixbuf expects the GDK lock to be held.
  gdk_threads_enter();
  ToolkitObject<GdkPixbuf> icon(loadIconPixbuf());
  gdk_threads_leave();
  ASSERT_NE(nullptr, icon);
  EXPECT_EQ(48, gdk_pixbuf_get_width(icon.get()));
  EXPECT_EQ(48, gdk_pixbuf_get_height(icon.get()));
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon.get()));
  ASSERT_EQ(4, gdk_pixbuf_get_n_channels(icon.get()));
  // The picture uses its alpha: clear corners around an opaque middle.
  const guchar* pixels = gdk_pixbuf_get_pixels(icon.get());
  int rowstride = gdk_pixbuf_get_rowstride(icon.get());
  // Rows may carry padding, so a row steps by rowstride while a pixel steps by its 4 channels;
  // byte 3 of each pixel is alpha.
  auto alphaAt = [&](int x, int y) { return pixels[y * rowstride + x * 4 + 3]; };
  EXPECT_EQ(0, alphaAt(0, 0));
  EXPECT_EQ(0, alphaAt(47, 0));
  EXPECT_EQ(255, alphaAt(24, 24));
}

}  // namespace
