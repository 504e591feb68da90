#' Screening step for a recipe: keep the predictors that score best
#'
#' `step_velqor_screen()` adds a step to a recipe that screens numeric
#' predictors with [velqor_screen()] against a numeric or factor outcome (a
#' regression or a classification recipe) and removes
#' all but the best of them. It is estimated by
#' [recipes::prep()] on the training data only, and [recipes::bake()] then
#' removes the same predictors from any data.
#'
#' @details
#' Screening on all the data and then cross-validating a model on the
#' survivors gives an optimistic error estimate: the held-out rows took part
#' in choosing the predictors, and on pure noise the model can look good. In
#' a recipe, the screen is prepped again on the analysis part of every
#' resample (for example with rsample's `vfold_cv()` and tune's
#' `fit_resamples()`, or a loop over [rsample::analysis()] and
#' [rsample::assessment()]), so every fold chooses its own predictors and the
#' estimate stays honest. `vignette("velqor", package = "Velqor")` shows the
#' difference.
#'
#' The step keeps the top `top_p` predictors (by default the screen's own
#' `floor(n / log(n))`, capped at the number screened), or, with `fdr`,
#' those whose Benjamini-Hochberg q-value is at most `fdr`, which needs
#' `n_perm > 0`. A predictor without a score (under
#' `na_action = "pairwise"`, one with fewer than 3 rows with finite values
#' alongside the outcome, such as an all-missing column) is always removed.
#' Columns that the selectors do not pick, and the outcome, are left alone.
#' The screen draws its permutations from `seed`, so a recipe prepped twice
#' on the same data keeps the same predictors.
#'
#' The methods for recipes' generics are registered when recipes is loaded;
#' Velqor itself does not need recipes.
#'
#' @param recipe A recipe object; the step is added to its sequence.
#' @param ... One or more selector functions choosing the predictors to
#'   screen, such as `recipes::all_numeric_predictors()`. Every column
#'   selected must be numeric (or integer or logical).
#' @param outcome The outcome to screen against: a column name as a string
#'   or a bare name. `NULL` (the default) takes the recipe's outcome, which
#'   must then be a single variable. It must be numeric, a factor (classes)
#'   or right-censored survival times: a column made by `survival::Surv(time, status)`, as in
#'   `data$surv <- Surv(data$time, data$status)` and `recipe(surv ~ ., data
#'   = data[setdiff(names(data), c("time", "status"))])` (recipes takes no
#'   `Surv()` inside its formula; see [velqor_scores()], "Survival times").
#' @param top_p The number of predictors to keep: `NULL` for the screen's
#'   default, or a whole number of at least 1. Not with `fdr`. It can be
#'   tuned: `top_p = hardhat::tune()` leaves it to a tuning function such as
#'   tune's `tune_grid()`, and the value filled in is checked when the step
#'   is prepped. Its tuning range ([generics::tunable()], a
#'   `dials::num_terms()` parameter) runs from 1 to the number of
#'   predictors the selectors choose in the recipe's data, so a grid covers
#'   the predictors there are (only `top_p` can be tuned).
#' @param fdr `NULL`, or a false discovery rate in (0, 1): keep the
#'   predictors with q-values up to `fdr`. Needs `n_perm > 0`.
#' @param n_perm The number of permutations for p-values and q-values, 0 for
#'   none.
#' @param transform,threads,na_action As in [velqor_screen()].
#' @param seed A whole number: the seed of the permutations.
#' @param role Not used by this step, which creates no variables.
#' @param trained A logical: whether the step has been prepped.
#' @param results,removals Set by `prep()`: the screen's table, and the
#'   predictors to remove.
#' @param skip A logical: should the step be skipped when the recipe is
#'   baked with new data? The step is always applied to the training data
#'   when prepped.
#' @param id A character string that is unique to this step.
#' @param top_p_max The upper end of `top_p`'s tuning range: by default the
#'   number of predictors the selectors choose in the recipe's data when the
#'   step is added (50 where that cannot be told).
#'
#' @return The recipe with the step added. `tidy()` on the step gives a
#'   tibble with columns `terms`, `score`, `p_value` and `q_value` (`NA`
#'   without permutations), `kept` and `id`; before `prep()`, the selectors
#'   and missing values.
#'
#' @seealso [velqor_screen()].
#' @examplesIf requireNamespace("recipes", quietly = TRUE)
#' set.seed(1)
#' n <- 120
#' data <- data.frame(matrix(runif(n * 30), n, 30), group = sample(letters[1:3], n, TRUE))
#' data$y <- sin(6 * data$X4) + data$X9^2 + rnorm(n, sd = 0.2)
#'
#' rec <- recipes::recipe(y ~ ., data = data[1:90, ])
#' rec <- step_velqor_screen(rec, recipes::all_numeric_predictors(), top_p = 5)
#' prepped <- recipes::prep(rec)
#' recipes::tidy(prepped, number = 1)
#' names(recipes::bake(prepped, new_data = data[91:120, ]))
#' @export
step_velqor_screen <- function(recipe, ..., outcome = NULL, top_p = NULL, fdr = NULL,
                               n_perm = 0, transform = "rank", threads = NULL,
                               na_action = c("fail", "omit", "pairwise"),
                               seed = sample.int(10^5, 1), role = "predictor", trained = FALSE,
                               results = NULL, removals = NULL, skip = FALSE,
                               id = recipes::rand_id("velqor_screen"), top_p_max = NULL) {
  call <- match.call()
  call[[1L]] <- as.name("step_velqor_screen")
  check_recipes(call)
  check_selectors(rlang::enquos(...), call)
  check_untunable(list(fdr = fdr, n_perm = n_perm, transform = transform, threads = threads,
                       na_action = na_action, seed = seed), call)
  # Settings are checked when the step is added, not first in a resample;
  # top_p may wait for a tuning grid (tune()) and is checked again at prep.
  settings <- velqor_settings("step", call, top_p = top_p, fdr = fdr, n_perm = n_perm,
                              transform = transform, threads = threads, na_action = na_action,
                              seed = seed)
  outcome <- outcome_name(rlang::enquo(outcome), call)
  check_template_outcome(recipe, outcome, call)
  if (is.null(top_p_max)) top_p_max <- candidate_count(recipe, rlang::enquos(...), outcome)

  recipes::add_step(recipe, new_step_velqor_screen(
    terms = rlang::enquos(...), outcome = outcome, top_p = top_p, fdr = settings$fdr,
    n_perm = settings$n_perm, transform = settings$transform, threads = settings$threads,
    na_action = settings$na_action, seed = settings$seed, role = role, trained = trained,
    results = results, removals = removals, skip = skip, id = id, top_p_max = top_p_max
  ))
}

# Only top_p can wait for a tuning grid; tune() anywhere else is said so,
# rather than refused as a value of the wrong type.
check_untunable <- function(values, call) {
  for (name in names(values)) {
    if (!is_tune_placeholder(values[[name]])) next
    velqor_abort(
      sprintf(
        "%s = tune() is not supported: only top_p of step_velqor_screen() can be tuned. Give %s a value, and tune top_p (top_p = tune()) if the number kept should be tuned.",
        name, name
      ),
      "argument", name, call = call
    )
  }
}

# How many predictors the selectors choose in the recipe's data as given, for
# the upper end of top_p's tuning range; NULL when it cannot be told then
# (selectors that depend on earlier steps).
candidate_count <- function(recipe, terms, outcome) {
  info <- recipe$var_info
  template <- recipe$template
  if (!is.data.frame(info) || !is.data.frame(template) || length(terms) == 0L) return(NULL)
  chosen <- tryCatch(names(recipes::recipes_eval_select(terms, template, info)),
                     error = function(condition) NULL)
  if (is.null(chosen)) return(NULL)
  outcomes <- c(outcome, info$variable[info$role %in% "outcome"])
  count <- length(setdiff(chosen, outcomes))
  if (count < 1L) NULL else as.integer(count)
}

# The step's `...` holds selectors, which are never named: a named argument
# is a misnamed setting (d = 5 for top_p), refused when the step is added
# rather than by the selection at prep().
check_selectors <- function(selectors, call) {
  names <- names(selectors)
  names <- names[names != ""]
  if (length(names) == 0L) return(invisible())
  formal_names <- setdiff(names(formals(step_velqor_screen)), "...")
  hints <- vapply(names, argument_hint, character(1), formal_names, call)
  velqor_abort(
    sprintf(
      "Unknown argument(s): %s. The predictors to screen are chosen by unnamed selectors, such as recipes::all_numeric_predictors(); settings are matched by their full names only.",
      paste0(names, hints, collapse = ", ")
    ),
    "argument", "...", call = call
  )
}

new_step_velqor_screen <- function(terms, outcome, top_p, fdr, n_perm, transform, threads,
                                   na_action, seed, role, trained, results, removals, skip,
                                   id, top_p_max = NULL) {
  recipes::step(
    subclass = "velqor_screen", terms = terms, outcome = outcome, top_p = top_p, fdr = fdr,
    n_perm = n_perm, transform = transform, threads = threads, na_action = na_action,
    seed = seed, role = role, trained = trained, results = results, removals = removals,
    skip = skip, id = id, top_p_max = top_p_max
  )
}

check_top_p <- function(top_p, call, or_tune = FALSE) {
  check_number(top_p, "top_p", call, whole = TRUE, min = 1, allow_null = TRUE,
               or = if (or_tune) "tune()")
}

# tune() or tune("id"), as hardhat::tune() gives: a value a tuning function
# fills in before the recipe is prepped.
is_tune_placeholder <- function(value) {
  is.call(value) && identical(value[[1L]], as.name("tune"))
}

# A bare name or a string (or a variable holding one); NULL for the recipe's
# outcome.
outcome_name <- function(outcome, call) {
  if (rlang::quo_is_null(outcome)) return(NULL)
  if (rlang::quo_is_symbol(outcome)) {
    name <- rlang::as_name(outcome)
    value <- tryCatch(rlang::eval_tidy(outcome), error = function(condition) NULL)
    # A variable that holds a column name stands for it.
    if (is.character(value) && length(value) == 1L && !is.na(value)) name <- value
    return(name)
  }
  value <- rlang::eval_tidy(outcome)
  if (!is.character(value) || length(value) != 1L || is.na(value) || !nzchar(value)) {
    velqor_abort("outcome must be NULL, a column name as a string, or a bare name.",
                 "argument", "outcome", call = call)
  }
  value
}

# The outcome is checked when the step is added rather than at prep(), where
# recipes wraps the error in one with an empty message, and in every
# resample. A recipe with several outcomes, and none named, is refused at
# once; one without an outcome may still get one from update_role(), so
# prep() refuses it. The outcome's type is checked at once for the first
# step only: after other steps it may still change type, so prep() checks it
# then.
check_template_outcome <- function(recipe, outcome, call) {
  info <- recipe$var_info
  if (is.null(outcome) && is.data.frame(info) && sum(info$role %in% "outcome") > 1L) {
    recipe_outcome(info, call)
  }
  template <- recipe$template
  if (length(recipe$steps) > 0L || !is.data.frame(template)) return(invisible())
  name <- outcome %||% info$variable[info$role %in% "outcome"]
  if (length(name) == 1L && name %in% names(template)) {
    step_outcome(name, template, info, call)
  }
  invisible()
}

# The recipe's single outcome; refused, with the outcomes it has, otherwise.
recipe_outcome <- function(info, call) {
  outcomes <- info$variable[info$role %in% "outcome"]
  if (length(outcomes) == 1L) return(outcomes)
  velqor_abort(
    if (length(outcomes) == 0L) {
      "step_velqor_screen() needs an outcome to screen against, and the recipe has none: give one in the recipe's formula (y ~ .), or name a column with outcome = \"...\"."
    } else {
      sprintf(
        "step_velqor_screen() screens against one outcome, and the recipe has %d (%s): name the one to screen against, as in outcome = \"%s\".",
        length(outcomes), paste(first_few(outcomes, 5L), collapse = ", "), outcomes[[1L]]
      )
    },
    "argument", "outcome", call = call
  )
}

check_recipes <- function(call) {
  if (!requireNamespace("recipes", quietly = TRUE)) {
    velqor_abort("step_velqor_screen() needs the recipes package: install.packages(\"recipes\").",
                 "argument", "recipe", call = call)
  }
}

#' @exportS3Method recipes::prep
prep.step_velqor_screen <- function(x, training, info = NULL, ...) {
  call <- quote(prep(step_velqor_screen))
  # A value set by a tuning grid or update() arrives here unchecked.
  if (!is.null(x$top_p)) check_top_p(x$top_p, call)
  outcome <- step_outcome(x$outcome, training, info, call)
  columns <- setdiff(names(recipes::recipes_eval_select(x$terms, training, info)), outcome)
  if (length(columns) == 0L) {
    velqor_abort("The selectors of step_velqor_screen() chose no predictors to screen.",
                 "dimension", "...", call = call)
  }
  non_numeric <- columns[!vapply(training[columns], is_scorable, logical(1))]
  if (length(non_numeric) > 0L) {
    velqor_abort(
      sprintf(
        "step_velqor_screen() screens numeric predictors only; the selectors chose %s. Select with recipes::all_numeric_predictors(), for example.",
        paste(sprintf("'%s' (%s)", non_numeric, vapply(training[non_numeric], describe_class,
                                                       character(1))),
              collapse = ", ")
      ),
      "input", "...", column = non_numeric[[1L]], call = call
    )
  }

  # The outcome by its name, so that messages speak of it as the recipe does.
  input <- list(X = as.data.frame(training[columns]), y = training[[outcome]], y_name = outcome)
  screen <- screen_of_input(input, step_screen_settings(x, call), call)
  kept <- names(screen$scores) %in% screen$selected
  if (!any(kept)) warn_step_kept_none(screen, outcome)
  results <- tibble::tibble(
    terms = names(screen$scores),
    score = unname(screen$scores),
    p_value = if (is.null(screen$p_values)) NA_real_ else unname(screen$p_values),
    q_value = if (is.null(screen$q_values)) NA_real_ else unname(screen$q_values),
    kept = kept
  )
  new_step_velqor_screen(
    terms = x$terms, outcome = x$outcome, top_p = x$top_p, fdr = x$fdr, n_perm = x$n_perm,
    transform = x$transform, threads = x$threads, na_action = x$na_action, seed = x$seed,
    role = x$role, trained = TRUE, results = results, removals = results$terms[!kept],
    skip = x$skip, id = x$id, top_p_max = x$top_p_max
  )
}

# The settings of the screen a step runs: the step's own, checked here as
# the step's (update() and tuning set them unchecked), and a screen's
# defaults for the rest.
step_screen_settings <- function(x, call) {
  step <- unclass(velqor_settings("step", call, top_p = x$top_p, fdr = x$fdr, n_perm = x$n_perm,
                                  transform = x$transform, threads = x$threads,
                                  na_action = x$na_action, seed = x$seed))
  settings <- unclass(velqor_settings("screen"))
  settings[setdiff(names(step), "top_p")] <- step[setdiff(names(step), "top_p")]
  settings$d <- step$top_p
  structure(settings, class = "velqor_settings")
}

# A step that keeps no predictor leaves a model nothing to fit on: said, with
# why, when it is prepped.
warn_step_kept_none <- function(screen, outcome) {
  hint <- ""
  why <- if (isTRUE(screen$all_constant)) {
    "every predictor is constant"
  } else if (!is.null(screen$fdr) && any(!is.na(screen$q_values))) {
    best <- which.min(screen$q_values)
    hint <- " A larger fdr, or top_p instead of fdr, keeps some."
    sprintf("no q-value is at most fdr = %s (the smallest is %s, for '%s')", format(screen$fdr),
            format_pvalues(screen$q_values[[best]], null_model_floor()),
            names(screen$q_values)[[best]])
  } else {
    "no predictor has a score"
  }
  velqor_warn(
    sprintf(
      "step_velqor_screen() kept none of the %d predictors it screened against '%s': %s, so the baked data hold none of them.%s",
      length(screen$scores), outcome, why, hint
    ),
    "kept_none"
  )
}

# The outcome named by the step, else the recipe's single outcome; numeric,
# a factor or survival times (Surv).
step_outcome <- function(outcome, training, info, call) {
  if (is.null(outcome)) {
    outcome <- recipe_outcome(info, call)
  } else if (!outcome %in% names(training)) {
    velqor_abort(sprintf("The outcome '%s' is not a column of the data.", outcome),
                 "argument", "outcome", call = call)
  }
  # A factor is screened against as classes, a Surv as survival times.
  if (!is_scorable(training[[outcome]]) && !is.factor(training[[outcome]]) &&
      !is_survival_response(training[[outcome]])) {
    velqor_abort(
      sprintf("The outcome '%s' must be numeric or a factor, not %s.%s", outcome,
              describe_class(training[[outcome]]),
              conversion_advice(training[[outcome]], backtick(outcome))),
      "input", "outcome", column = outcome, call = call
    )
  }
  outcome
}

#' @exportS3Method recipes::bake
bake.step_velqor_screen <- function(object, new_data, ...) {
  removals <- intersect(object$removals, names(new_data))
  if (length(removals) > 0L) new_data <- new_data[setdiff(names(new_data), removals)]
  new_data
}

#' @export
print.step_velqor_screen <- function(x, width = max(20, options()$width - 35), ...) {
  size <- if (!is.null(x$fdr)) {
    sprintf("q-value <= %g", x$fdr)
  } else if (is_tune_placeholder(x$top_p)) {
    "top_p = tune()"
  } else if (!is.null(x$top_p)) {
    sprintf("top %d", as.integer(x$top_p))
  } else {
    "default size"
  }
  # Once trained, recipes lists what the step removed.
  title <- sprintf(if (x$trained) "Velqor screen (%s) removed " else "Velqor screen (%s) on ",
                   size)
  recipes::print_step(x$removals, x$terms, x$trained, title, width)
  invisible(x)
}

#' @exportS3Method generics::tidy
tidy.step_velqor_screen <- function(x, ...) {
  if (recipes::is_trained(x)) {
    result <- x$results
  } else {
    terms <- recipes::sel2char(x$terms)
    result <- tibble::tibble(terms = terms, score = NA_real_, p_value = NA_real_,
                             q_value = NA_real_, kept = NA)
  }
  result$id <- rep(x$id, nrow(result))
  result
}

#' @exportS3Method generics::required_pkgs
required_pkgs.step_velqor_screen <- function(x, ...) {
  "Velqor"
}

#' @exportS3Method generics::tunable
tunable.step_velqor_screen <- function(x, ...) {
  # From 1 to the number of predictors the selectors chose in the recipe's
  # data (50 where that could not be told when the step was added).
  upper <- x$top_p_max %||% 50L
  tibble::tibble(
    name = "top_p",
    call_info = list(list(pkg = "dials", fun = "num_terms", range = c(1L, as.integer(upper)))),
    source = "recipe",
    component = "step_velqor_screen",
    component_id = x$id
  )
}
