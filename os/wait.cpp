#include "os/wait.h"

#include <cerrno>
#include <ctime>

void waitMilliseconds(unsigned milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal must not cut a wait short: the token needs its full time.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
