#pragma once

#include <cstdint>

#include <gtk/gtk.h>

extern const std::uint32_t iconPngSize;
extern const unsigned char iconPngData[];

// Modal dialog; message is Pango markup used unchanged. Returns the response
// (GTK_RESPONSE_OK, GTK_RESPONSE_DELETE_EVENT) or -1 for a null argument.
int showMessage(const char* message, const char* title, GtkMessageType type,
                GtkButtonsType buttons);
GdkPixbuf* loadIconPixbuf();
