#' Velqor filter for mlr3: rank the features of a regression or classification task
#'
#' @description
#' `FilterVelqor` is a filter for \pkg{mlr3filters}: it scores every numeric
#' feature of a regression or classification task against the target with
#' [velqor_scores()], so that [mlr3pipelines](https://mlr3pipelines.mlr-org.com)' `po("filter")`
#' and other tools that select features by filter scores can use the score.
#' When \pkg{mlr3filters} is loaded, Velqor adds the filter to its dictionary
#' as `"velqor"`: create it with `mlr3filters::flt("velqor")`. Velqor itself
#' does not need mlr3.
#'
#' In a pipeline the filter is trained, like any `po("filter")`, on the
#' training rows of each resampling iteration only, so the features are chosen
#' again in every fold and the performance estimate stays honest (see the
#' vignette for the trap of screening before cross-validation).
#'
#' @section Parameters:
#' * `transform` (`"rank"`, the default, `"unit"` or `"none"`) and
#'   `na_action` (`"fail"`, the default, `"omit"` or `"pairwise"`): as in
#'   [velqor_scores()]. With `"omit"` or `"pairwise"` the filter has the
#'   property `"missings"` and accepts tasks with missing values.
#' * `threads`: native threads, as in [velqor_scores()]; by default the
#'   option `velqor.threads`, else the available cores. It carries the tag
#'   `"threads"`, so mlr3's `set_threads()` sets it.
#' * `n_perm` (default 0): with more than 0, every feature gets the p-value
#'   [velqor_screen()] gives it (from the shipped null table or model where
#'   it applies, from tables of counts drawn under the margins for a
#'   few-level feature against a few-level target outside the model, else
#'   by permutation of the feature, at most `n_perm` times), and the filter score is `-log10(p)`, as for mlr3filters' ANOVA
#'   and Kruskal-Wallis filters: features are then ranked by the evidence
#'   against independence. Features with equal p-values (strong ones often
#'   share the smallest p-value a source reports, `1e-6`) are ordered by
#'   their Velqor score: each gets a little more than `-log10(p)`, by its
#'   rank in the group, never reaching the next p-value's score, so that no
#'   two features tie and `filter.nfeat` never picks at random. `seed` (an
#'   integer) fixes the permutations.
#'
#' @section Task and feature types:
#' Regression and classification tasks. The target of a classification task
#' (two classes or more) is screened against as classes, as a factor `y` is
#' by [velqor_scores()]: the mean of the scores against each class's
#' indicator, which does not depend on the order or the labels of the
#' classes (see [velqor_scores()], "Classes"). With `n_perm > 0` and three
#' classes or more the p-values come from permutation. The features must be
#' numeric or integer.
#'
#' @seealso [velqor_scores()], [step_velqor_screen()] for the same in a
#'   recipe.
#' @examplesIf requireNamespace("mlr3filters", quietly = TRUE) && requireNamespace("mlr3", quietly = TRUE)
#' library(mlr3filters)
#' set.seed(1)
#' data <- data.frame(matrix(runif(100 * 10), 100, 10))
#' data$y <- sin(6 * data$X3) + data$X7^2 + rnorm(100, sd = 0.2)
#' task <- mlr3::as_task_regr(data, target = "y")
#'
#' filter <- flt("velqor")
#' filter$calculate(task)
#' head(as.data.frame(mlr3::as.data.table(filter)), 3)
#'
#' # p-values: the score is -log10(p).
#' filter <- flt("velqor", n_perm = 999, seed = 1)
#' filter$calculate(task)
#' head(filter$scores, 3)
#' @name mlr_filters_velqor
#' @aliases FilterVelqor
NULL

# The filter class is made only once mlr3filters is there (it inherits from
# mlr3filters::Filter), and kept here for the session.
mlr3_classes <- new.env(parent = emptyenv())

# R6 gives the methods below `self` and `super`, which R CMD check, reading
# them outside any class, would take for undefined variables.
#' @importFrom utils globalVariables
globalVariables(c("self", "super"))

filter_velqor_class <- function() {
  if (is.null(mlr3_classes$FilterVelqor)) {
    mlr3_classes$FilterVelqor <- R6::R6Class("FilterVelqor",
      inherit = mlr3filters::Filter,
      public = list(
        initialize = function() {
          param_set <- paradox::ps(
            transform = paradox::p_fct(transform_choices, default = transform_choices[[1L]]),
            na_action = paradox::p_fct(na_action_choices, default = na_action_choices[[1L]]),
            threads = paradox::p_int(lower = 1L, upper = max_threads(), tags = "threads"),
            n_perm = paradox::p_int(lower = 0L, default = 0L),
            seed = paradox::p_int()
          )
          super$initialize(
            id = "velqor", task_types = c("regr", "classif"), param_set = param_set,
            feature_types = c("integer", "numeric"), packages = "Velqor",
            label = "Velqor Dependence Score", man = "Velqor::mlr_filters_velqor"
          )
        }
      ),
      private = list(
        .calculate = function(task, nfeat) {
          filter_velqor_scores(task, self$param_set$values)
        },
        .get_properties = function() {
          if (isTRUE(self$param_set$values$na_action %in% c("omit", "pairwise"))) "missings"
          else character()
        }
      )
    )
  }
  mlr3_classes$FilterVelqor
}

# The filter's scores of a task's features: the Velqor scores, or -log10 of
# the p-values with n_perm > 0. The parameters are checked by the param_set;
# the settings here carry them to the run, with the other settings' defaults.
filter_velqor_scores <- function(task, values) {
  features <- task$feature_names
  call <- quote(calculate(flt("velqor"), task))
  # The target by its name, as the task calls it.
  input <- list(X = task$data(cols = features), y = task$truth(), y_name = task$target_names)
  n_perm <- values$n_perm %||% 0L
  given <- list(na_action = values$na_action %||% na_action_choices[[1L]],
                transform = values$transform %||% transform_choices[[1L]],
                threads = values$threads)
  if (n_perm > 0L) given <- c(given, list(n_perm = n_perm, seed = values$seed))
  settings <- do.call(velqor_settings, c(list(if (n_perm == 0L) "scores" else "screen", call),
                                         given), quote = TRUE)
  if (n_perm == 0L) {
    return(stats::setNames(as.vector(scores_of_input(input, settings, call)), features))
  }
  screen <- screen_of_input(input, settings, call)
  stats::setNames(pvalue_filter_scores(unname(screen$p_values), unname(screen$scores)),
                  features)
}

# -log10(p), with features of equal p-values ordered by their scores: many
# strong features share the smallest p-value a source reports (1e-6 from the
# table or the model), and a filter that kept the top k of them would pick
# among them at random. Within a group of equal p-values the features get
# -log10(p) plus steps of less than half the distance to the neighbouring
# groups, by score (then column order), so no feature passes one of another
# p-value and no two tie. NA stays NA.
pvalue_filter_scores <- function(p_values, scores) {
  evidence <- -log10(p_values)
  levels <- sort(unique(evidence[!is.na(evidence)]))
  if (length(levels) == 0L) return(evidence)
  gaps <- diff(levels)
  below <- c(Inf, gaps)
  above <- c(gaps, Inf)
  room <- pmin(below, above) / 2
  room[!is.finite(room)] <- 1
  for (g in seq_along(levels)) {
    members <- which(!is.na(evidence) & evidence == levels[[g]])
    k <- length(members)
    if (k < 2L) next
    ordered <- members[order(scores[members], decreasing = TRUE, na.last = TRUE,
                             method = "radix")]
    evidence[ordered] <- levels[[g]] + room[[g]] * (k - seq_len(k)) / k
  }
  evidence
}

register_mlr3_filter <- function(...) {
  mlr3filters::mlr_filters$add("velqor", filter_velqor_class())
}
attr(register_mlr3_filter, "velqor_hook") <- TRUE
