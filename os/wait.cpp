#include "os/wait.h"

#include <cerrno>
#include <ctime>

#include "os/termination.h"

void waitMilliseconds(unsigned milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  // Any other signal must not cut a wait short: the token needs its full time.
  // A request to end the run does, outside the write phase (where it is held).
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    if (terminationRequested()) return;
  }
}
