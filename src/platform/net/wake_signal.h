// The signal that wakes a thread blocked in a socket call (WakeSignal,
// SIGRTMIN + 5, reserved for this), and the process-start step it needs.
//
// A thread waits for a socket in ppoll with the wake signal let in, and has it
// blocked the rest of the time: Close or a new deadline sends the signal to
// the waiting thread, and a signal sent after the waiter last looked at the
// socket's state stays pending until its ppoll starts, which it then ends.
// So the signal is blocked in every thread for the thread's whole life, and
// the wait itself changes no mask.
//
// BlockWakeSignal is the process-start step that arranges this: main, and
// every test or benchmark main, calls it first, before any other thread
// exists, so that every later thread (the task pool's, std::thread's, the
// timer thread) inherits the blocked signal. A process that skipped it still
// works: a thread's first wait blocks the signal for that thread (one
// pthread_sigmask call for the thread's life).
//
// A program the process starts inherits the blocked signal: start it with
// an empty signal mask (posix_spawnattr_setsigmask with POSIX_SPAWN_SETSIGMASK).
#pragma once

#include <signal.h>

namespace vd::platform::net {

int WakeSignal();

// Installs the wake signal's handler and blocks the signal in the calling
// thread. Call once, from main, before any other thread starts. Idempotent.
void BlockWakeSignal();

namespace detail {
// The mask a socket wait on this thread gives ppoll: the thread's own mask
// less the wake signal. Worked out on the thread's first wait (which also
// blocks the signal there, should the thread have missed BlockWakeSignal),
// then kept: a thread that blocks further signals after its first socket
// wait would have them let in while it waits, so threads set their masks
// when they start.
const sigset_t* WakeWaitMask();
// Takes a wake signal left pending on this thread (one sent just as its wait
// ended), so that it does not cut the thread's next wait short.
void DrainWakeSignal();
}  // namespace detail

}  // namespace vd::platform::net
