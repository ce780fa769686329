#pragma once

#include <cstdint>

// GUI or console face of the progress display; set by runUpdate first thing.
extern bool guiMode;

// startProgress once, setProgress any number of times, finishProgress once; all
// from the main thread. In GUI mode each takes the GDK lock itself, which is not
// recursive: never call them from a GTK callback.
void startProgress();
void setProgress(std::uint64_t percent);
void finishProgress();

// The progress window's bar; null until the progress thread has built the window
// and again once the window is destroyed. Read and written under the GDK lock.
typedef struct _GtkProgressBar GtkProgressBar;  // NOLINT(bugprone-reserved-identifier): GTK's name
extern GtkProgressBar* progressBar;

// Body of the progress thread: builds the window, runs the GTK main loop until
// finishProgress or the window's destruction ends it, then closes the window.
void* progressWindowThread(void* data);
