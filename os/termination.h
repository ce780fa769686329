#pragma once

// SIGHUP, SIGINT, SIGTERM and SIGQUIT ask the run to end. They are caught, not
// acted on at once: outside the write phase the run ends at its next step,
// sending nothing more to the token and removing what it made; inside the write
// phase they are held until the phase is over. SIGPIPE is ignored for the whole
// run, so that a console whose reader went away fails a write and nothing more.

// Installs the handlers; call once, first thing.
void catchTerminationSignals();

// True once a termination signal has asked the run to end (never while held).
bool terminationRequested();

// The write phase, while it lives: termination signals are held, and the main
// thread does not even take them, so its commands to the token run through.
// When it ends, a signal that came meanwhile asks the run to end.
struct WritePhase {
  bool entered;  // false when a signal had asked the run to end before: nothing is held

  WritePhase();
  ~WritePhase();
  WritePhase(const WritePhase&) = delete;
  WritePhase& operator=(const WritePhase&) = delete;
};

// Ends the process by the signal that asked for it, with the signal's default
// action, as if it had never been caught. Returns only when none did.
void endByRequestedSignal();

// Blocks the termination signals in the calling thread while it lives, so
// that a thread started meanwhile never takes one: they go to the main thread.
struct TerminationSignalsBlocked {
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;
};
