#include "ui/toolkit.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

Toolkit toolkit;

namespace {

constexpr const char* kGtkLibrary = "libgtk-x11-2.0.so.0";
constexpr const char* kThreadLibrary = "libgthread-2.0.so.0";

// The GDK lock, our own so that the thread that meets a lost display can give
// it up (GDK's own lock does not say who holds it).
std::mutex gdkLock;
thread_local bool holdsGdkLock = false;
std::atomic<bool> lostDisplay{false};
std::atomic<const char*> messageOnScreen{nullptr};
pthread_t mainThread;

void enterGdk() {
  gdkLock.lock();
  holdsGdkLock = true;
}

void leaveGdk() {
  holdsGdkLock = false;
  gdkLock.unlock();
}

// Xlib calls this when the connection to the display breaks, on the thread
// that noticed, and ends the process if it returns; so it never returns. The
// progress thread gives up the GDK lock and stops for good: the main thread
// goes on with the update and tells the outcome on the console. The main
// thread meets the loss only while it shows the outcome, which then goes to
// the console at once.
int onDisplayLost(Display*) {
  lostDisplay.store(true);
  if (pthread_equal(pthread_self(), mainThread) != 0) {
    const char* message = messageOnScreen.load();
    if (message != nullptr) std::printf("\n%s\n\n", message);
    (void)std::fflush(stdout);
    _exit(0);
  }
  if (holdsGdkLock) leaveGdk();
  for (;;) pause();
}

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
  mainThread = pthread_self();
  toolkit.XSetIOErrorHandler(onDisplayLost);
  toolkit.g_thread_init(nullptr);
  toolkit.gdk_threads_set_lock_functions(enterGdk, leaveGdk);
  toolkit.gdk_threads_init();
  return true;
}

bool displayLost() { return lostDisplay.load(); }

void setMessageOnScreen(const char* message) { messageOnScreen.store(message); }
