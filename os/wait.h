#pragma once

// Every wait of the updater passes through here, so that unit tests can link a
// recorder in its place (wait_recorder.h) and see which waits were asked for.
// A wait ends early only when a termination signal asks the run to end.
void waitMilliseconds(unsigned milliseconds);
