/* Holding Ctrl-C back while the session exchanges data with a future worker.
 *
 * R's socket reads and its waits answer an interrupt at once, even inside
 * suspendInterrupts(). An interrupt in the middle of a message leaves the
 * worker's connection out of step, and the next run on the same plan fails.
 * Blocking SIGINT for the calling thread keeps it pending in the kernel; it
 * is delivered, and R sees it as usual, as soon as the block is lifted. */
#include <R.h>
#include <Rinternals.h>

#include "velqor_binding.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

/* hold = TRUE blocks SIGINT, FALSE unblocks it. Returns whether it was
 * blocked before, so that nested holds restore what they found. Elsewhere
 * than on POSIX systems it does nothing and returns FALSE. */
SEXP C_velqor_hold_interrupts(SEXP hold) {
  int was_blocked = 0;
#ifndef _WIN32
  sigset_t interrupt_only;
  sigset_t previous;
  sigemptyset(&interrupt_only);
  sigaddset(&interrupt_only, SIGINT);
  if (pthread_sigmask(asLogical(hold) == TRUE ? SIG_BLOCK : SIG_UNBLOCK, &interrupt_only,
                      &previous) == 0) {
    was_blocked = sigismember(&previous, SIGINT) == 1;
  }
#else
  (void)hold;
#endif
  return ScalarLogical(was_blocked);
}
