/* Preloaded into the updater by the end-to-end tests, from outside the binary:
 * records every requested wait and every temporary file that mkostemp made, and
 * shortens the waits so that the suite stays fast.
 *   KX_OBSERVE_LOG  file to append "wait <ms>" and "temporary <path>" lines to
 *   KX_WAIT_DIVISOR each wait lasts its requested time divided by this (default 1)
 * Only the updater itself is observed; the simulated token's tool and the
 * commands the updater starts pass through unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int isUpdater(void) { return strcmp(program_invocation_short_name, "kestrix-update") == 0; }

static void appendLine(const char* line) {
  const char* log = getenv("KX_OBSERVE_LOG");
  if (log == NULL) return;
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, strlen(line));
  (void)ignored;
  close(fd);
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
  static int (*realNanosleep)(const struct timespec*, struct timespec*);
  if (realNanosleep == NULL) *(void**)&realNanosleep = dlsym(RTLD_NEXT, "nanosleep");

  if (!isUpdater()) return realNanosleep(request, remaining);

  long long milliseconds = (long long)request->tv_sec * 1000 + request->tv_nsec / 1000000;
  char line[64];
  snprintf(line, sizeof line, "wait %lld\n", milliseconds);
  appendLine(line);

  long long divisor = 1;
  const char* text = getenv("KX_WAIT_DIVISOR");
  if (text != NULL && atoll(text) > 0) divisor = atoll(text);
  long long nanoseconds = ((long long)request->tv_sec * 1000000000LL + request->tv_nsec) / divisor;
  struct timespec shortened = {(time_t)(nanoseconds / 1000000000LL), (long)(nanoseconds % 1000000000LL)};
  int result = realNanosleep(&shortened, NULL);
  if (remaining != NULL) memset(remaining, 0, sizeof *remaining);
  return result;
}

int mkostemp(char* pathTemplate, int flags) {
  static int (*realMkostemp)(char*, int);
  if (realMkostemp == NULL) *(void**)&realMkostemp = dlsym(RTLD_NEXT, "mkostemp");
  int fd = realMkostemp(pathTemplate, flags);
  if (fd >= 0 && isUpdater()) {
    char line[4200];
    snprintf(line, sizeof line, "temporary %s\n", pathTemplate);
    appendLine(line);
  }
  return fd;
}
