#pragma once

#include <cstdint>

#include <gtk/gtk.h>

// The updater's icon: one complete 48 x 48 RGBA PNG file, made from ui/icon.svg.
extern const std::uint32_t iconPngSize;
extern const unsigned char iconPngData[];

// Modal dialog; message is Pango markup used unchanged. Returns the response
// (GTK_RESPONSE_OK, GTK_RESPONSE_DELETE_EVENT) or -1 for a null argument.
// Main thread only, with the GDK lock not held.
int showMessage(const char* message, const char* title, GtkMessageType type,
                GtkButtonsType buttons);
// The icon as a new pixbuf the caller releases with g_object_unref, or null when
// the image cannot be decoded. Call with the GDK lock held.
GdkPixbuf* loadIconPixbuf();
