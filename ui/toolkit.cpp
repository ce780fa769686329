#include "ui/toolkit.h"

#include <dlfcn.h>

Toolkit toolkit;

namespace {

constexpr const char* kGtkLibrary = "libgtk-x11-2.0.so.0";
constexpr const char* kThreadLibrary = "libgthread-2.0.so.0";

// A library's symbols are searched in the library and everything it depends on
// (GDK, GdkPixbuf, GObject, GLib and Xlib come with GTK+ 2).
template <typename Function>
bool lookUp(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

bool lookUpAll(void* gtk, void* thread, Toolkit* loaded) {
#define KX_TOOLKIT_LOOK_UP(name) \
  if (!lookUp(gtk, #name, &loaded->name)) return false;
  KX_TOOLKIT_FUNCTIONS(KX_TOOLKIT_LOOK_UP)
#undef KX_TOOLKIT_LOOK_UP
  return lookUp(thread, "g_thread_init", &loaded->g_thread_init);
}

}  // namespace

bool loadToolkit() {
  // Libraries once loaded stay for the life of the process: the GUI runs until its end.
  void* gtk = dlopen(kGtkLibrary, RTLD_NOW | RTLD_LOCAL);
  if (gtk == nullptr) return false;
  void* thread = dlopen(kThreadLibrary, RTLD_NOW | RTLD_LOCAL);
  if (thread == nullptr) return false;
  Toolkit loaded;
  if (!lookUpAll(gtk, thread, &loaded)) return false;
  toolkit = loaded;
  return true;
}

bool startToolkit(int* argc, char*** argv) {
  if (!loadToolkit() || !toolkit.gtk_init_check(argc, argv)) return false;
  toolkit.g_thread_init(nullptr);
  toolkit.gdk_threads_init();
  return true;
}
