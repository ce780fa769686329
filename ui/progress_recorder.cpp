/*
 * Appends each setProgress percentage, in call order, to a vector created on first use.
 */
#include "ui/progress_recorder.h"

#include "ui/progress.h"

std::vector<std::uint64_t>& recordedProgress() {
  static std::vector<std::uint64_t> values;
  return values;
}

void setProgress(std::uint64_t percent) { recordedProgress().push_back(percent); }
