#pragma once
// Scheduling priority of the calling thread.

namespace tarn {

// Moves the calling thread a few steps down in priority (a higher nice value; only this
// thread). For threads that do bulk work behind the event loops, such as writing state and
// log files: when the CPU is short, a loop relaying a keystroke or a log line runs first,
// and the bulk work still gets a steady share. Best effort: a failure changes nothing.
void lowerThreadPriority();

}  // namespace tarn
