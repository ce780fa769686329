/* Preloaded into a measured run: when the updater (a process named
 * kestrix-update) exits, appends to the file named by KX_OWN_USAGE_LOG
 *   "<user s> <system s> <peak resident KiB> <children's user s> <children's system s>
 *    <start user s> <start system s>"
 * Its own figures leave out the shell and killall children it waited for;
 * those are given apart. The start is its own CPU time when it opens its
 * executable to read the package.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

static struct rusage start;
static int started;

static int isUpdater(void) { return strcmp(program_invocation_short_name, "kestrix-update") == 0; }

int open(const char* path, int flags, ...) {
  static int (*realOpen)(const char*, int, ...);
  if (realOpen == NULL) *(void**)&realOpen = dlsym(RTLD_NEXT, "open");
  if (!started && isUpdater() && strcmp(path, "/proc/self/exe") == 0) {
    started = getrusage(RUSAGE_SELF, &start) == 0;
  }
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return realOpen(path, flags, mode);
}

__attribute__((destructor)) static void writeOwnUsage(void) {
  const char* log = getenv("KX_OWN_USAGE_LOG");
  if (log == NULL || !isUpdater()) return;
  struct rusage self;
  struct rusage children;
  if (getrusage(RUSAGE_SELF, &self) != 0 || getrusage(RUSAGE_CHILDREN, &children) != 0) return;
  FILE* out = fopen(log, "a");
  if (out == NULL) return;
  fprintf(out, "%.6f %.6f %ld %.6f %.6f %.6f %.6f\n", seconds(self.ru_utime),
          seconds(self.ru_stime), self.ru_maxrss, seconds(children.ru_utime),
          seconds(children.ru_stime), seconds(start.ru_utime), seconds(start.ru_stime));
  fclose(out);
}
