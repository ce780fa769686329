#pragma once

// The GUI toolkit, loaded at run time. The updater links no GTK+ 2, GDK, GLib
// or X library, so that a console run starts quickly and runs on machines
// without GTK+ 2; GUI mode loads the library and looks up every function the
// progress window, the dialogs and the icon use, once, all or none. GUI code
// calls them through the table by their own names: toolkit.gtk_window_new(...).
// Type casts such as GTK_WINDOW() are plain casts here (G_DISABLE_CAST_CHECKS),
// so they call nothing.

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <memory>

#define KX_TOOLKIT_FUNCTIONS(F)           \
  F(gtk_init_check)                       \
  F(gdk_threads_init)                     \
  F(gdk_threads_enter)                    \
  F(gdk_threads_leave)                    \
  F(gdk_threads_set_lock_functions)       \
  F(g_thread_create)                      \
  F(g_signal_connect_data)                \
  F(g_object_ref)                         \
  F(g_object_unref)                       \
  F(gdk_pixbuf_loader_new_with_mime_type) \
  F(gdk_pixbuf_loader_write)              \
  F(gdk_pixbuf_loader_close)              \
  F(gdk_pixbuf_loader_get_pixbuf)         \
  F(gtk_main)                             \
  F(gtk_main_level)                       \
  F(gtk_main_quit)                        \
  F(gtk_widget_show_all)                  \
  F(gtk_widget_destroy)                   \
  F(gtk_window_new)                       \
  F(gtk_window_set_icon)                  \
  F(gtk_window_set_type_hint)             \
  F(gtk_window_set_resizable)             \
  F(gtk_window_set_deletable)             \
  F(gtk_window_set_title)                 \
  F(gtk_window_set_position)              \
  F(gtk_container_set_border_width)       \
  F(gtk_container_add)                    \
  F(gtk_vbox_new)                         \
  F(gtk_box_pack_start)                   \
  F(gtk_alignment_new)                    \
  F(gtk_alignment_set_padding)            \
  F(gtk_label_new)                        \
  F(gtk_label_set_justify)                \
  F(gtk_progress_bar_new)                 \
  F(gtk_progress_bar_set_fraction)        \
  F(gtk_message_dialog_new)               \
  F(gtk_message_dialog_set_markup)        \
  F(gtk_dialog_run)                       \
  F(XSetIOErrorHandler)

struct Toolkit {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a member name, not an expression
#define KX_TOOLKIT_MEMBER(name) decltype(&::name) name = nullptr;
  KX_TOOLKIT_FUNCTIONS(KX_TOOLKIT_MEMBER)
#undef KX_TOOLKIT_MEMBER
  // Found in the thread library that comes with GLib, not through GTK+ 2.
  decltype(&::g_thread_init) g_thread_init = nullptr;
};

// Filled by loadToolkit; read only by GUI code, after loadToolkit succeeded.
extern Toolkit toolkit;

// Loads GTK+ 2 and fills the whole table. False, with the table left empty,
// when the library or any one of its functions cannot be had.
bool loadToolkit();

// Loads the toolkit, opens the display and sets up the toolkit's thread
// support, as GUI mode needs before anything is shown. False when GUI mode
// cannot run: no GTK+ 2, or no display to open. From then on a display that
// goes away does not end the process (see displayLost).
bool startToolkit(int* argc, char*** argv);

// True once the display has gone away (a logout, a restarted X server). GUI
// code then makes no toolkit call; the outcome goes to the console instead.
// Read it with the GDK lock held: the thread that met the loss has given the
// lock up before this turns true for anyone else.
bool displayLost();

// The message the main thread is showing: if the display goes away while the
// dialog is up, it is printed on standard output as a console run prints it.
void setMessageOnScreen(const char* message);

// Holds one reference to a GObject of the toolkit and drops it when it goes
// out of scope.
struct ToolkitUnref {
  void operator()(gpointer object) const { toolkit.g_object_unref(object); }
};
template <typename T>
using ToolkitObject = std::unique_ptr<T, ToolkitUnref>;
