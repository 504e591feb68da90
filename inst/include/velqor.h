/*
 * velqor.h - plain C interface to the Velqor scoring core.
 *
 * The core scores the dependence between each column of a column-major
 * matrix and a response vector. It reads caller-owned arrays, writes results
 * into caller-owned memory, keeps no state between calls and reports every
 * failure as a status code; velqor_error_message() turns a code into text.
 * Usable from C and C++; it includes no R header. An R package that links
 * to Velqor includes velqorAPI.h instead, which says how.
 */
#ifndef VELQOR_H
#define VELQOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the package this header belongs to (DESCRIPTION's
 * Version), as numbers, as one number (major * 10000 + minor * 100 + patch,
 * for comparisons in #if) and as a string. The library a program loads
 * says its own with velqor_version() and velqor_version_string(). */
#define VELQOR_VERSION_MAJOR 0
#define VELQOR_VERSION_MINOR 3
#define VELQOR_VERSION_PATCH 0
#define VELQOR_VERSION_NUMBER \
  (VELQOR_VERSION_MAJOR * 10000 + VELQOR_VERSION_MINOR * 100 + VELQOR_VERSION_PATCH)
#define VELQOR_QUOTE_(text) #text
#define VELQOR_QUOTE(number) VELQOR_QUOTE_(number)
#define VELQOR_VERSION_STRING        \
  VELQOR_QUOTE(VELQOR_VERSION_MAJOR) \
  "." VELQOR_QUOTE(VELQOR_VERSION_MINOR) "." VELQOR_QUOTE(VELQOR_VERSION_PATCH)

/* Marks the exported functions. The library is compiled with VELQOR_BUILDING
 * defined, which exports them; code that calls them gets the declarations to
 * import them from the shared library (dllimport on Windows). Define
 * VELQOR_STATIC instead when linking the core's objects in directly. An R
 * package includes velqorAPI.h instead, which defines VELQOR_R_CALLABLE:
 * the functions are then its static wrappers, reaching the library loaded
 * by R. */
#if defined(VELQOR_R_CALLABLE)
#define VELQOR_API static inline
#elif defined(_WIN32) && defined(VELQOR_BUILDING)
#define VELQOR_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(VELQOR_STATIC)
#define VELQOR_API __declspec(dllimport)
#elif defined(__GNUC__)
#define VELQOR_API __attribute__((visibility("default")))
#else
#define VELQOR_API
#endif

/* Outcome of a core call. The values are fixed: callers may rely on them. */
typedef int32_t velqor_status;

enum {
  STATUS_OK = 0,               /* no error */
  STATUS_INVALID_ARGUMENT = 1, /* null pointer, n_obs < 2 or n_pred < 1 */
  STATUS_NO_MEMORY = 2,        /* an allocation failed; nothing leaked */
  STATUS_NON_FINITE = 3,       /* NaN or infinity in an input vector */
  STATUS_BAD_RIDGE = 4         /* ridge is NaN, infinite or negative */
};

/* Called by velqor_scores_core() after every 25th column, and by
 * velqor_scores_ext_core() after every full round of columns. It may not
 * return (a host may unwind from it); the core holds no resource and runs no
 * other thread while calling it. */
typedef void (*progress_callback)(void);

/* Asked on the calling thread, while other threads of the call may be
 * scoring, whether the run should stop: nonzero stops it. It must return
 * (never unwind past the core): a host that learns of an interrupt notes it,
 * returns nonzero and acts on it once the scoring function has returned. */
typedef int (*velqor_stop_callback)(void* context);

/*! velqor_version() :
 *  @return : the library's VELQOR_VERSION_NUMBER (major * 10000 + minor *
 *            100 + patch). A caller that needs a feature of version v checks
 *            velqor_version() >= v at run time, since the library it loads
 *            may be older than its header. */
VELQOR_API int velqor_version(void);

/*! velqor_version_string() :
 *  @return : the library's VELQOR_VERSION_STRING, "major.minor.patch"; a
 *            static string, never free it. */
VELQOR_API const char* velqor_version_string(void);

/*! velqor_error_message() :
 *  @return : a static, NUL-terminated English message for `status`
 *            ("unknown error" for any code outside 0..4). Never free it. */
VELQOR_API const char* velqor_error_message(velqor_status status);

/*! velqor_single_score_core() :
 *  Dependence score of `x` and `y`, two arrays of `n_obs` doubles, on the
 *  raw values read as angles in radians (VELQOR_TRANSFORM_NONE): it depends
 *  on their units and on their orientation (x and -x score differently).
 *  `absolute_kappa` nonzero takes the absolute value of the local cosine term.
 *  @return : the score, or a quiet NaN when n_obs <= 0, a pointer is null,
 *            an input is not finite or memory runs out. Finite inputs so
 *            large that some x[i] - y[i] overflows to infinity also give
 *            NaN: the cosine of that difference is NaN. */
VELQOR_API double velqor_single_score_core(const double* x, const double* y, int n_obs,
                                           int absolute_kappa);

/*! velqor_scores_core() :
 *  Scores every column of `x` (n_obs rows, n_pred columns, column-major)
 *  against `y` and writes one double per column into `scores_out`, on the
 *  raw values (VELQOR_TRANSFORM_NONE, as velqor_single_score_core()); for
 *  the package's default score use velqor_scores_ext_core().
 *  `normalize` nonzero divides each score by the root of the product of the
 *  two self-scores, or gives 0 when that product is not above `ridge`; with
 *  `ridge` 0, positive self-scores whose product underflows (values below
 *  about 1e-75) divide by the product of their roots instead.
 *  This is velqor_scores_ext_core() with transform VELQOR_TRANSFORM_NONE and
 *  one thread, and `progress` (which may be NULL) runs after every 25th
 *  column.
 *  @return : STATUS_OK, or a nonzero status. After a failure at column c,
 *            scores_out[0..c-1] are written and the rest is untouched. */
VELQOR_API velqor_status velqor_scores_core(const double* x, const double* y, int n_obs, int n_pred,
                                            int normalize, int absolute_kappa, double ridge,
                                            double* scores_out, progress_callback progress);

/* How each vector is transformed before it is scored.
 *
 * VELQOR_TRANSFORM_NONE scores the raw values read as angles: the score
 * depends on their units and on the direction of a relation.
 *
 * VELQOR_TRANSFORM_RANK (the default) and VELQOR_TRANSFORM_UNIT map each
 * vector to values u in [0, 1] and score the mean over the four reflections
 * (u_x, u_y), (1 - u_x, u_y), (u_x, 1 - u_y), (1 - u_x, 1 - u_y), computed in
 * one pass: reversing x or y (x -> -x, a 0/1 flag to 1/0) changes no score
 * beyond rounding, and the local cosine term is never negative, so
 * absolute_kappa changes nothing. Reflections keep every distance, so the
 * balls are those of the transformed values:
 * - RANK: u = (r - 1/2) / n_obs, r the rank (average ranks for ties); balls
 *   are decided on exact rank distances, so two values at the same rank
 *   distance from a third are always in each other's balls. Scores depend
 *   only on the order of the values: any monotone transformation of x or y,
 *   increasing or decreasing, leaves them unchanged.
 * - UNIT: u = (v - min) / (max - min), 1/2 throughout a constant vector;
 *   balls are decided on the raw distances (halved when max - min overflows
 *   a double).
 * Scores under RANK and UNIT differ from those of versions before 0.3.0,
 * which scored the transformed values as NONE does. */
enum {
  VELQOR_TRANSFORM_NONE = 0, /* the raw values */
  VELQOR_TRANSFORM_RANK = 1, /* ranks, orientation-free (the default) */
  VELQOR_TRANSFORM_UNIT = 2  /* min-max scaling to [0, 1], orientation-free */
};

/* Settings of velqor_scores_ext_core() and velqor_scores_run_core(). Fill
 * one with velqor_default_options() and change the fields you need, so that
 * code keeps compiling and keeps its meaning when fields are added.
 *
 * The struct grows at its end only, and struct_size says how much of it the
 * caller's header had: a library newer than that header reads only those
 * bytes and gives every later field its default, and a library older than
 * the header accepts the bytes it does not know only when they are all zero
 * (a later field's zero is always the behaviour from before it existed), so
 * that a program asking for something the library lacks is told so
 * (STATUS_INVALID_ARGUMENT) instead of being ignored. Programs compiled
 * against an older header keep working with a newer library, unchanged;
 * this holds from 0.3.0, the first version with struct_size (programs built
 * against 0.2.0's header must be compiled again). */
typedef struct velqor_options {
  /* sizeof(velqor_options) as the caller's header declares it, set by
   * velqor_default_options(); VELQOR_OPTIONS_MIN_SIZE to
   * VELQOR_OPTIONS_MAX_SIZE. */
  size_t struct_size;
  int normalize;      /* nonzero: divide by the root of the product of the self-scores */
  int absolute_kappa; /* nonzero: take the absolute value of the local cosine term */
  double ridge;       /* with normalize, scores whose self-score product is not above it are 0 */
  int transform;      /* VELQOR_TRANSFORM_* applied to y and to every column */
  /* Threads asked for, at least 1. A call starts fewer: never more than
   * its columns, than the machine's logical CPUs or than
   * VELQOR_MAX_THREADS, and one per min_thread_work units of work
   * (columns times scored rows squared) at most; the calling thread is one
   * of them. */
  int threads;
  /* Work each started thread gets at least, in those units:
   * VELQOR_MIN_THREAD_WORK by default; 0 starts threads for any work. */
  int64_t min_thread_work;
  /* The rows to score: n_rows 0-based indices into the n_obs rows of x and
   * y, in the order given (repeats allowed). NULL scores every row in
   * order, and n_rows is then ignored. */
  const int32_t* rows;
  int n_rows;
  /* Nonzero: each column is scored on those of the rows above where both it
   * and y are finite, with the transform applied on those rows; a column
   * left with fewer than 2 such rows scores NaN. Non-finite values are then
   * never an error. */
  int pairwise;
  /* When not NULL, asked about every poll_milliseconds (at least 1) while
   * columns are scored; see velqor_scores_run_core(). */
  velqor_stop_callback stop;
  void* stop_context;
  int poll_milliseconds;
  /* The incomplete score. With n_anchors > 0, each column's score sums the
   * terms of these anchors alone instead of all n: n_anchors distinct
   * indices into the rows scored (0 .. n_rows - 1, or 0 .. n_obs - 1 when
   * rows is NULL), at least 2, in any order. Drawn at random (the same for
   * every column), the unnormalized score is then an unbiased estimate of
   * the score over all anchors, at a cost of n_anchors / n of it; the
   * normalized one, a ratio of such estimates over the same anchors, is
   * consistent with a bias of order 1 / n_anchors. Under pairwise a column
   * takes the anchors among its own rows (none: NaN). 0: every observation,
   * the score itself. */
  const int32_t* anchors;
  int n_anchors;
  /* When not NULL, receives per column written the standard error of its
   * score: of the anchors' sample without replacement (by the delta method
   * with normalize), 0 for the score over every anchor, NaN where the score
   * is NaN. */
  double* standard_errors_out;
  /* When not NULL, set on the calling thread before every call of stop to
   * the columns done so far, with the share done of the columns in hand
   * (for a progress display). */
  double* columns_done_out;
} velqor_options;

/* The most threads a call ever starts, whatever options->threads says. */
#define VELQOR_MAX_THREADS 1024
/* The default work a thread is started for: columns times the rows scored
 * per column, squared. It takes about 2 ms to score, some hundred times
 * what starting and joining a thread costs. */
#define VELQOR_MIN_THREAD_WORK 100000

/* The first layout of velqor_options, the fields up to poll_milliseconds:
 * the smallest struct_size the library accepts. */
#define VELQOR_OPTIONS_MIN_SIZE (offsetof(velqor_options, poll_milliseconds) + sizeof(int))
/* The largest struct_size the library accepts, far above any layout: a
 * larger one comes from a struct that velqor_default_options() never
 * filled, and is refused before anything beyond the struct is read. */
#define VELQOR_OPTIONS_MAX_SIZE 4096

/*! velqor_options_init() :
 *  Writes the defaults into the first `struct_size` bytes of `options` and
 *  sets options->struct_size to `struct_size`: normalize 1, absolute_kappa
 *  0, ridge 0, transform VELQOR_TRANSFORM_RANK, threads 1, min_thread_work
 *  VELQOR_MIN_THREAD_WORK, every row (rows NULL, n_rows 0), pairwise 0, no
 *  stop callback (stop and stop_context NULL) and poll_milliseconds 50;
 *  bytes beyond the fields this library knows are set to zero. Call it
 *  through velqor_default_options(), which passes the size of the caller's
 *  struct.
 *  @return : STATUS_OK, or STATUS_INVALID_ARGUMENT with nothing written when
 *            `options` is NULL or `struct_size` lies outside
 *            VELQOR_OPTIONS_MIN_SIZE .. VELQOR_OPTIONS_MAX_SIZE. */
VELQOR_API velqor_status velqor_options_init(velqor_options* options, size_t struct_size);

/*! velqor_default_options() :
 *  velqor_options_init() for a velqor_options of this header's size: the
 *  way to fill one. Gives the status of velqor_options_init(); with a
 *  `options` that is not NULL it is STATUS_OK. */
#define velqor_default_options(options) velqor_options_init((options), sizeof(velqor_options))

/*! velqor_scores_ext_core() :
 *  Like velqor_scores_core(), with the settings in `options` (NULL: the
 *  defaults of velqor_default_options()). y and every column are transformed
 *  as `options->transform` says, on the rows scored, and scored as that
 *  transform says (see VELQOR_TRANSFORM_*); the defaults give the score of
 *  the R package's velqor_scores(). With VELQOR_TRANSFORM_NONE they are the
 *  scores of velqor_scores_core().
 *  With `progress` NULL this is velqor_scores_run_core() without its two
 *  outputs. Otherwise columns are scored in rounds of 25 * options->threads
 *  columns (the last round may be shorter), each on up to options->threads
 *  threads as velqor_scores_run_core() describes, and `progress` runs after
 *  every full round: with one thread after columns 25, 50, ..., with t
 *  threads after columns 25t, 50t, ...; never when n_pred < 25t. It runs on
 *  the calling thread only, while no other thread of the call runs and the
 *  core holds no resource, so it may unwind. Scores are identical, bit for
 *  bit, for every thread count.
 *  A non-finite value in y or a column on the rows scored gives
 *  STATUS_NON_FINITE whatever the transform (unless options->pairwise);
 *  with a non-finite y no column is written.
 *  @return : STATUS_OK, or a nonzero status (STATUS_INVALID_ARGUMENT also for
 *            options->struct_size outside VELQOR_OPTIONS_MIN_SIZE ..
 *            VELQOR_OPTIONS_MAX_SIZE, or above the size this library knows
 *            with a nonzero byte beyond it, an
 *            unknown transform, threads < 1, min_thread_work < 0, a row
 *            index outside 0..n_obs-1, fewer than 2 rows or
 *            poll_milliseconds < 1 with a stop callback). After a failure at
 *            column c (the lowest failing one), scores_out[0..c-1] are
 *            written and the rest is untouched; the one exception is a
 *            memory failure under pairwise (where each row count takes new
 *            scratch memory), after which columns above c that other
 *            threads were scoring may be written too, with their scores.
 *            A run stopped by options->stop returns STATUS_OK with a prefix
 *            of the columns written, as velqor_scores_run_core() says; the
 *            caller knows it stopped the run, since its callback said so. */
VELQOR_API velqor_status velqor_scores_ext_core(const double* x, const double* y, int n_obs,
                                                int n_pred, const velqor_options* options,
                                                double* scores_out, progress_callback progress);

/* What a call of velqor_scores_run_core() did. Its layout stays as it is:
 * anything a later version reports comes in a struct of its own. */
typedef struct velqor_run_report {
  int64_t columns_done; /* scores_out[0 .. columns_done) are written */
  int stopped;          /* nonzero when options->stop asked the run to stop */
  int threads;          /* threads that took part, the calling one included */
} velqor_run_report;

/*! velqor_scores_run_core() :
 *  Scores every column of `x` (n_obs rows, n_pred columns, column-major)
 *  against `y` with the settings in `options` (NULL: the defaults), all
 *  columns in one run: threads claim columns in ascending order and each
 *  score goes straight into its slot of `scores_out`, so the scores are
 *  identical, bit for bit, for every thread count. A thread that cannot be
 *  started, or cannot get its scratch memory, is done without; the calling
 *  thread always scores (without its scratch memory the call returns
 *  STATUS_NO_MEMORY with nothing written).
 *  `rows_used_out`, when not NULL, receives for each written column the
 *  number of rows it was scored on (the rows given, or under pairwise its
 *  own). `report`, when not NULL, receives what the run did, also after a
 *  failure.
 *  Stopping: options->stop, when set, is called on the calling thread about
 *  every options->poll_milliseconds (between the columns it scores, and
 *  while it waits for the other threads to finish theirs), only while
 *  columns remain unfinished, and never again once it returned nonzero.
 *  Then every thread gives up the column in hand and takes no other, all
 *  are joined and every buffer is freed before the call returns STATUS_OK
 *  with report->stopped set: scores_out[0 .. report->columns_done) are
 *  written; columns above that may be written too, the rest is untouched.
 *  Columns of more than 1024 rows are polled from inside (every 32 anchors
 *  of the score, or every anchor of the incomplete one), so a stop takes
 *  effect within the poll interval plus the time of 32 anchors (O(n log n)
 *  each) on each thread; a shorter column is finished first.
 *  @return : as velqor_scores_ext_core(). */
VELQOR_API velqor_status velqor_scores_run_core(const double* x, const double* y, int n_obs,
                                                int n_pred, const velqor_options* options,
                                                double* scores_out, int32_t* rows_used_out,
                                                velqor_run_report* report);

#ifdef __cplusplus
}
#endif

#endif /* VELQOR_H */
