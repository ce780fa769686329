#include "os/termination.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr int kTerminationSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// Written by the handler, which may run on any thread: lock-free atomics are
// safe there.
std::atomic<int> requestedSignal{0};
std::atomic<int> heldSignal{0};
std::atomic<bool> holding{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Runs in a signal handler: it only stores the signal's number.
void onTerminationSignal(int signal) {
  if (holding.load()) {
    heldSignal.store(signal);
  } else {
    requestedSignal.store(signal);
  }
}

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void catchTerminationSignals() {
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted calls resume, so that a signal never fails a command to the
  // token or a write half-way; waits end early (nanosleep is never resumed)
  // and look at the request.
  action.sa_flags = SA_RESTART;
  for (int signal : kTerminationSignals) sigaction(signal, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool terminationRequested() { return requestedSignal.load() != 0; }

void holdTerminationSignals() {
  // Another thread that takes one holds it too.
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  holding.store(true);
}

void releaseTerminationSignals() {
  holding.store(false);
  const int held = heldSignal.exchange(0);
  if (held != 0) requestedSignal.store(held);
  // A signal that stayed pending while blocked is taken here and asks the run to end.
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

WritePhase::WritePhase() {
  holdTerminationSignals();
  entered = !terminationRequested();
  if (!entered) releaseTerminationSignals();
}

WritePhase::~WritePhase() {
  if (entered) releaseTerminationSignals();
}

void endByRequestedSignal() {
  const int signal = requestedSignal.load();
  if (signal == 0) return;
  // What the run printed reaches its reader before the process ends.
  (void)std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
