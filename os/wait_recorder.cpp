/*
 * Records each requested wait in a process-wide vector instead of sleeping.
 */
#include "os/wait_recorder.h"

#include "os/wait.h"

std::vector<unsigned>& recordedWaits() {
  static std::vector<unsigned> waits;
  return waits;
}

void waitMilliseconds(unsigned milliseconds) { recordedWaits().push_back(milliseconds); }
