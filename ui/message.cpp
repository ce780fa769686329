#include "ui/message.h"

#include "ui/toolkit.h"

GdkPixbuf* loadIconPixbuf() {
  ToolkitObject<GdkPixbufLoader> loader(
      toolkit.gdk_pixbuf_loader_new_with_mime_type("image/png", nullptr));
  if (!loader) return nullptr;
  toolkit.gdk_pixbuf_loader_write(loader.get(), iconPngData, iconPngSize, nullptr);
  // Closing tells the loader the data is complete; a cut image fails here.
  if (!toolkit.gdk_pixbuf_loader_close(loader.get(), nullptr)) return nullptr;
  GdkPixbuf* pixbuf = toolkit.gdk_pixbuf_loader_get_pixbuf(loader.get());
  // In parentheses: GLib also defines g_object_ref as a macro.
  return pixbuf != nullptr ? GDK_PIXBUF((toolkit.g_object_ref)(pixbuf)) : nullptr;
}

int showMessage(const char* message, const char* title, GtkMessageType type,
                GtkButtonsType buttons) {
  if (title == nullptr || message == nullptr) return -1;
  setMessageOnScreen(message);
  toolkit.gdk_threads_enter();
  // The markup is set on its own: as a format a "%" in it would be misread.
  GtkWidget* dialog =
      toolkit.gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, nullptr);
  toolkit.gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(dialog), message);
  ToolkitObject<GdkPixbuf> icon(loadIconPixbuf());
  toolkit.gtk_window_set_icon(GTK_WINDOW(dialog), icon.get());
  toolkit.gtk_window_set_title(GTK_WINDOW(dialog), title);
  int response = toolkit.gtk_dialog_run(GTK_DIALOG(dialog));
  toolkit.gtk_widget_destroy(dialog);
  toolkit.gdk_threads_leave();
  return response;
}
