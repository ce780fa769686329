#include "ui/message.h"

#include "os/gobject_owner.h"

GdkPixbuf* loadIconPixbuf() {
  GObjectOwner<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type("image/png", nullptr));
  if (!loader) return nullptr;
  gdk_pixbuf_loader_write(loader.get(), iconPngData, iconPngSize, nullptr);
  // Closing tells the loader the data is complete; a cut image fails here.
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr)) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

int showMessage(const char* message, const char* title, GtkMessageType type,
                GtkButtonsType buttons) {
  if (title == nullptr || message == nullptr) return -1;
  gdk_threads_enter();
  // The markup is set on its own: as a format a "%" in it would be misread.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, nullptr);
  gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(dialog), message);
  GObjectOwner<GdkPixbuf> icon(loadIconPixbuf());
  gtk_window_set_icon(GTK_WINDOW(dialog), icon.get());
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  gdk_threads_leave();
  return response;
}
