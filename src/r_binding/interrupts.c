/* Interrupts: polled during threaded runs, and held back while the session
 * exchanges data with a future worker. */
#include <R.h>
#include <Rinternals.h>

#include "velqor_binding.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

/* Polling without unwinding. R_CheckUserInterrupt() runs under
 * R_UnwindProtect(): when it starts a jump (an interrupt, after the
 * interrupt's calling handlers have run, or an error such as a time limit),
 * the cleanup function jumps back here instead, R's jump is held in
 * poll->token and the core is told to stop. The jump crosses only frames of
 * R and of this file, never one of the core's. The entry point resumes R's
 * jump with R_ContinueUnwind() once the core has joined its threads and
 * freed its memory. */
static SEXP check_interrupt(void* data) {
  interrupt_poll* poll = (interrupt_poll*)data;
  R_CheckUserInterrupt();
  if (poll->tick != NULL && poll->tick != R_NilValue) {
    /* The progress display: an error in it is a jump like an interrupt. */
    SEXP done = PROTECT(ScalarReal(poll->columns_done));
    SEXP call = PROTECT(lang2(poll->tick, done));
    eval(call, R_GlobalEnv);
    UNPROTECT(2);
  }
  return R_NilValue;
}

static void hold_jump(void* data, Rboolean jump) {
  if (jump) {
    interrupt_poll* poll = (interrupt_poll*)data;
    poll->jumped = 1;
    longjmp(poll->return_point, 1);
  }
}

void velqor_interrupt_poll_start(interrupt_poll* poll, SEXP tick) {
  poll->token = PROTECT(R_MakeUnwindCont());
  poll->jumped = 0;
  poll->tick = tick;
  poll->columns_done = 0;
}

int velqor_interrupt_pending(void* context) {
  interrupt_poll* poll = (interrupt_poll*)context;
  if (poll->jumped) return 1;
  if (setjmp(poll->return_point)) return 1;
  R_UnwindProtect(check_interrupt, poll, hold_jump, poll, poll->token);
  return 0;
}

/* Takes an interrupt that is pending now, so that R code about to enter a
 * socket read knows whether one arrives inside it. */
SEXP C_velqor_check_interrupt(void) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

/* Holding Ctrl-C back while the session sends data to a future worker.
 *
 * R's socket writes and its waits answer an interrupt at once, even inside
 * suspendInterrupts(). An interrupt in the middle of a message leaves the
 * worker's connection out of step, and the next run on the same plan fails.
 * Blocking SIGINT for the calling thread keeps it pending in the kernel; it
 * is delivered, and R sees it as usual, as soon as the block is lifted.
 *
 * hold = TRUE blocks SIGINT, FALSE unblocks it. Returns whether it was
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
