/* Preloaded into a measured run: when the updater (a process named
 * kestrix-update) exits, appends to the file named by KX_OWN_USAGE_LOG
 *   "<user s> <system s> <peak resident KiB> <children's user s> <children's system s>"
 * Its own figures leave out the shell and killall children it waited for;
 * those are given apart.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

__attribute__((destructor)) static void writeOwnUsage(void) {
  const char* log = getenv("KX_OWN_USAGE_LOG");
  if (log == NULL || strcmp(program_invocation_short_name, "kestrix-update") != 0) return;
  struct rusage self;
  struct rusage children;
  if (getrusage(RUSAGE_SELF, &self) != 0 || getrusage(RUSAGE_CHILDREN, &children) != 0) return;
  FILE* out = fopen(log, "a");
  if (out == NULL) return;
  fprintf(out, "%.6f %.6f %ld %.6f %.6f\n", seconds(self.ru_utime), seconds(self.ru_stime),
          self.ru_maxrss, seconds(children.ru_utime), seconds(children.ru_stime));
  fclose(out);
}
