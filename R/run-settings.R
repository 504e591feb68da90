# The settings of a call, checked once where the call comes in and carried
# as one object from there on.

# The choices of each setting that has them, written here only: the checks,
# the recipe step and the mlr3 filter read them, and a test holds the
# methods' written-out defaults to them. The first is the default.
transform_choices <- c("rank", "unit", "none")
na_action_choices <- c("fail", "omit", "pairwise")
p_method_choices <- c("auto", "permutation")
setting_choices <- list(transform = transform_choices, na_action = na_action_choices,
                        p_method = p_method_choices)

# The settings each kind of call takes: scores, a screen (and its
# SummarizedExperiment method), a test, and the recipe step (whose top_p is
# a screen's d).
entry_settings <- local({
  scores <- c("normalize", "absolute_kappa", "ridge", "na_action", "transform", "threads",
              "anchors")
  list(scores = c(scores, "seed"),
       screen = c(scores, "n_perm", "fdr", "p_method", "seed", "d"),
       test = c(scores, "n_perm", "p_method", "seed"),
       step = c("top_p", "fdr", "n_perm", "transform", "threads", "na_action", "seed"))
})

# The checked settings of a call of kind `entry`, as a list of class
# velqor_settings holding the settings that kind takes, each checked once
# (see setting_checks), then the rules between settings (see
# check_setting_rules()). Callers pass every setting they take by name; the
# defaults here are the methods' own, and a choice setting given its whole
# list of choices takes the first. `entry` also says what the call does with
# a constant response: a screen (and the recipe step) refuses one, scores
# warn of one, a test says nothing of it; a test needs n_perm >= 1, the step
# a seed. Besides the settings the object holds `constant_y` ("warn",
# "error" or "none", for prepare_data()).
velqor_settings <- function(entry = c("scores", "screen", "test", "step"), call = NULL,
                            normalize = TRUE, absolute_kappa = FALSE, ridge = 0,
                            na_action = na_action_choices, transform = transform_choices,
                            threads = NULL, anchors = NULL, n_perm = 0, fdr = NULL,
                            p_method = p_method_choices,
                            seed = NULL, d = NULL, top_p = NULL) {
  entry <- match.arg(entry)
  taken <- entry_settings[[entry]]
  passed <- setdiff(names(match.call())[-1L], c("entry", "call"))
  if (!all(passed %in% taken)) {
    stop(sprintf("Not a setting of %s: %s.", entry,
                 paste(setdiff(passed, taken), collapse = ", ")), call. = FALSE)
  }
  values <- mget(taken, environment())
  settings <- list()
  for (name in intersect(names(setting_checks), taken)) {
    settings[name] <- list(setting_checks[[name]](values[[name]], name, call, entry))
  }
  check_setting_rules(settings, entry, call)
  # NULL settings are left out, as before: settings$seed is NULL all the same.
  settings <- settings[!vapply(settings, is.null, logical(1))]
  settings$constant_y <- switch(entry, screen = , step = "error", test = "none", "warn")
  structure(settings, class = "velqor_settings")
}

# The rules between settings, after each has been checked on its own.
check_setting_rules <- function(settings, entry, call) {
  if (!is.null(settings$fdr) && settings$n_perm < 1L) {
    velqor_abort("fdr needs p-values: set n_perm > 0 as well (for example n_perm = 999).",
                 "argument", "fdr", call = call)
  }
  if (!is.null(settings$d) && !is.null(settings$fdr)) {
    velqor_abort("Give d (keep the top d) or fdr (keep the q-values up to fdr), not both.",
                 "argument", "fdr", call = call)
  }
  if (!is.null(settings$top_p) && !is.null(settings$fdr)) {
    velqor_abort("Give top_p (keep the top top_p) or fdr (keep the q-values up to fdr), not both.",
                 "argument", "fdr", call = call)
  }
  invisible()
}

# The settings the scorer reads, as a screen keeps them in its result.
score_setting_names <- c("normalize", "absolute_kappa", "ridge", "transform")

score_settings <- function(settings) unclass(settings)[score_setting_names]

# The settings the scorer reads as text: what a cached null was drawn under.
score_settings_key <- function(settings) {
  values <- vapply(unclass(settings)[score_setting_names], function(value) {
    if (is.double(value)) format(value, digits = 17) else paste(value, collapse = "")
  }, character(1))
  paste(values, collapse = "|")
}

# The settings the scorer reads as one line: transform = "rank", normalize =
# TRUE, ...
format_score_settings <- function(settings) {
  values <- unclass(settings)[intersect(c("transform", score_setting_names), names(settings))]
  shown <- vapply(values, function(value) {
    if (is.character(value)) sprintf("\"%s\"", value) else format(value)
  }, character(1))
  paste(names(shown), "=", shown, collapse = ", ")
}

# One checker per setting, in the order they are checked (what can stop a
# call before what warns): each takes (value, name, call, entry) and returns
# the value to carry.
setting_checks <- list(
  normalize = function(value, name, call, ...) check_bool(value, name, call),
  absolute_kappa = function(value, name, call, ...) check_bool(value, name, call),
  ridge = function(value, name, call, ...) {
    as.double(check_number(value, name, call, min = 0))
  },
  transform = function(value, name, call, ...) {
    check_choice(value, name, setting_choices[[name]], call)
  },
  threads = function(value, name, call, ...) check_threads(value, call, name),
  anchors = function(value, name, call, ...) {
    if (is.null(value) || identical(value, Inf)) return(value)
    as.double(check_number(value, name, call, whole = TRUE, min = 2, or = "Inf"))
  },
  na_action = function(value, name, call, ...) {
    check_choice(value, name, setting_choices[[name]], call)
  },
  p_method = function(value, name, call, ...) {
    # The choices of earlier versions: what the null model gives now.
    if (is.character(value) && length(value) == 1L && value %in% c("fit", "table")) {
      velqor_warn(
        sprintf(
          "p_method = \"%s\" is no longer a choice: using \"auto\" (the null model where it applies, else sequential permutation).",
          value
        ),
        "deprecated", call = call
      )
      return("auto")
    }
    check_choice(value, name, setting_choices[[name]], call)
  },
  seed = function(value, name, call, entry) {
    seed <- check_number(value, name, call, whole = TRUE, min = -.Machine$integer.max,
                         max = .Machine$integer.max, allow_null = entry != "step")
    if (is.null(seed)) NULL else as.integer(seed)
  },
  n_perm = function(value, name, call, entry) {
    # The permutations are held as one integer matrix, so their number is
    # bounded by the largest number of columns R allows.
    n_perm <- as.integer(check_number(value, name, call, whole = TRUE,
                                      min = if (entry == "test") 1 else 0,
                                      max = .Machine$integer.max))
    if (n_perm > 0L && 1 / (n_perm + 1) > 0.05) {
      velqor_warn(
        sprintf(
          "With n_perm = %d no permutation p-value can be below 1 / (n_perm + 1) = %.3g; use n_perm = 999 or more for p-values that can reach 0.05 and below.",
          n_perm, 1 / (n_perm + 1)
        ),
        "n_perm", call = call
      )
    }
    n_perm
  },
  fdr = function(value, name, call, ...) {
    fdr <- check_number(value, name, call, min = 0, max = 1, exclusive = TRUE,
                        allow_null = TRUE)
    if (is.null(fdr)) NULL else as.double(fdr)
  },
  d = function(value, name, call, ...) {
    check_number(value, name, call, whole = TRUE, min = 1, allow_null = TRUE)
  },
  # The recipe step's d, which may wait for a tuning grid (tune()).
  top_p = function(value, name, call, ...) {
    if (is_tune_placeholder(value)) value else check_top_p(value, call, or_tune = TRUE)
  }
)

# ---- Checks of one value -----------------------------------------------------

# A single number, whole with `whole`, within [min, max] (or (min, max) with
# `exclusive`); NULL passes with `allow_null`. Returns `x` unchanged; the
# message says what was asked, naming `label` (the argument, or an option)
# and any other values allowed (`or`, such as "tune()"), with a `note`.
check_number <- function(x, arg, call, whole = FALSE, min = -Inf, max = Inf,
                         exclusive = FALSE, allow_null = FALSE, label = arg, or = NULL,
                         note = NULL) {
  if (allow_null && is.null(x)) return(x)
  if (is.numeric(x) && length(x) == 1L && is.finite(x) && (!whole || x == round(x)) &&
      (if (exclusive) x > min && x < max else x >= min && x <= max)) {
    return(x)
  }
  number <- function(value) format(value, scientific = FALSE, trim = TRUE)
  kind <- if (whole) "a single whole number" else "a single number"
  wanted <- if (exclusive) {
    sprintf("%s between %s and %s (exclusive)", kind, number(min), number(max))
  } else if (is.finite(min) && is.finite(max)) {
    sprintf("%s from %s to %s", kind, number(min), number(max))
  } else if (!whole && identical(min, 0)) {
    "a single finite nonnegative number"
  } else if (is.finite(min)) {
    sprintf("%s of at least %s", kind, number(min))
  } else if (is.finite(max)) {
    sprintf("%s of at most %s", kind, number(max))
  } else {
    sub("a single", "a single finite", kind, fixed = TRUE)
  }
  others <- c(if (allow_null) "NULL", or)
  velqor_abort(
    sprintf("%s must be %s%s%s.", label,
            if (length(others) == 0L) "" else paste0(paste(others, collapse = ", "), " or "),
            wanted, if (is.null(note)) "" else sprintf(" (%s)", note)),
    "argument", arg, call = call
  )
}

check_bool <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    velqor_abort(sprintf("%s must be TRUE or FALSE.", arg), "argument", arg, call = call)
  }
  x
}

# One of `choices`, the default of the caller's formal: the whole default
# stands for its first value. A partial or misspelt choice is refused, with
# the choice meant.
check_choice <- function(x, arg, choices, call) {
  if (identical(x, choices)) return(choices[[1L]])
  if (is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices) return(x)
  one_string <- is.character(x) && length(x) == 1L && !is.na(x)
  notes <- choice_notes[[arg]]
  shown <- sprintf("\"%s\"%s", choices,
                   if (is.null(notes)) "" else sprintf(" (%s)", notes[choices]))
  listed <- if (length(shown) == 1L) shown else
    paste(paste(shown[-length(shown)], collapse = ", "), "or", shown[[length(shown)]])
  meant <- if (one_string) meant_arguments(x, choices) else character()
  velqor_abort(
    sprintf("%s must be %s%s, not %s.%s", arg, if (length(choices) > 2L) "one of " else "", listed,
            if (one_string) sprintf("\"%s\"", x) else describe_class(x),
            if (length(meant) == 0L) "" else sprintf(" Did you mean \"%s\"?", meant[[1L]])),
    "argument", arg, call = call
  )
}

# What a choice does, where its name alone does not say.
choice_notes <- list(
  na_action = c(fail = "stop at a missing or non-finite value",
                omit = "drop the observations holding one anywhere",
                pairwise = "drop them column by column")
)

# ---- Unknown arguments -------------------------------------------------------

# Unknown arguments are an error. Settings follow `...`, so they are matched
# by their full names only; the message points to the argument meant, taken
# from the method's own formals: a known alias (top_p, as the recipe step
# calls d), the same name spelt with dots or in other case, a name it starts,
# or a name a letter or two away (nperm, tranform).
check_dots_empty <- function(call, formal_names, ...) {
  if (...length() == 0L) return(invisible())
  # Names only: a value such as subset = a > 0 may not evaluate outside data.
  names <- names(substitute(list(...)))[-1L]
  if (is.null(names) || any(names == "")) {
    velqor_abort(
      "Unknown unnamed argument(s): settings such as normalize or n_perm must be named.",
      "argument", "...", call = call
    )
  }
  hints <- vapply(names, argument_hint, character(1), setdiff(formal_names, "..."), call)
  velqor_abort(
    sprintf(
      "Unknown argument(s): %s. Settings are matched by their full names only.",
      paste0(names, hints, collapse = ", ")
    ),
    "argument", "...", call = call
  )
}

# " (did you mean ...?)" for an unknown argument `name` of a function with
# `formal_names`, or where else the setting exists; "" without a guess.
argument_hint <- function(name, formal_names, call) {
  meant <- meant_arguments(name, formal_names)
  if (length(meant) == 0L && name %in% names(unsupported_notes)) {
    return(sprintf(" (%s)", unsupported_notes[[name]]))
  }
  if (length(meant) == 0L) return(elsewhere_hint(name, call))
  listed <- if (length(meant) == 1L) meant else
    paste(paste(meant[-length(meant)], collapse = ", "), "or", meant[[length(meant)]])
  note <- if (meant[[1L]] %in% argument_aliases[names(argument_aliases) == name]) {
    alias_notes[meant[[1L]]]
  } else {
    NA
  }
  sprintf(" (did you mean %s?%s)", listed, if (is.na(note)) "" else paste0(" ", note))
}

# Names other tools, and our recipe step, give to a setting (a name may stand
# for a different one in each function); a hint offers one only where the
# function has that setting.
argument_aliases <- c(
  top_p = "d", n = "d", k = "d", top_n = "d", num_terms = "d",
  d = "top_p", n = "top_p", k = "top_p", top_n = "top_p", num_terms = "top_p",
  permutations = "n_perm", B = "n_perm", R = "n_perm",
  n_threads = "threads", nthread = "threads", cores = "threads", ncores = "threads",
  mc.cores = "threads", na.rm = "na_action", q = "fdr", alpha = "fdr"
)
# Arguments of modelling functions that no Velqor function has, and what
# to do instead.
unsupported_notes <- c(
  subset = "there is no subset argument: subset the data first, as in data = subset(<data>, <condition>)",
  weights = "the score takes no weights"
)
alias_notes <- c(
  d = "d is the number of predictors to keep, which step_velqor_screen() calls top_p",
  top_p = "top_p is the number of predictors to keep, which velqor_screen() calls d",
  fdr = "fdr is the false discovery rate up to which q-values are kept"
)

# Settings that some entry points have and others not: an argument meaning
# one of them, given where it does not exist, is told where it belongs.
settings_elsewhere <- c(
  d = "velqor_screen()", fdr = "velqor_screen()",
  n_perm = "velqor_screen() and velqor_test()", p_method = "velqor_screen() and velqor_test()",
  seed = "velqor_screen() and velqor_test()"
)

elsewhere_hint <- function(name, call) {
  function_name <- if (is.null(call)) "" else paste0(deparse1(call[[1L]]), "()")
  meant <- meant_arguments(name, names(settings_elsewhere))
  meant <- meant[!grepl(function_name, settings_elsewhere[meant], fixed = TRUE)]
  if (length(meant) == 0L || function_name == "") return("")
  sprintf(" (%s is a setting of %s, not of %s)", meant[[1L]], settings_elsewhere[[meant[[1L]]]],
          function_name)
}

# The formals a misnamed argument most likely stands for, best first (at
# most three).
meant_arguments <- function(name, formal_names) {
  alias <- unname(argument_aliases[names(argument_aliases) == name])
  alias <- alias[alias %in% formal_names]
  key <- function(text) tolower(gsub("[._]", "", text))
  name_key <- key(name)
  if (!nzchar(name_key)) return(alias)
  formal_keys <- key(formal_names)
  same <- formal_names[formal_keys == name_key]
  starts <- formal_names[startsWith(formal_names, name) | startsWith(formal_keys, name_key)]
  # Short names are too near to everything to guess from their spelling.
  allowed <- if (nchar(name_key) <= 2L) 0L else if (nchar(name_key) <= 5L) 1L else 2L
  distance <- drop(utils::adist(name_key, formal_keys))
  near <- formal_names[distance <= allowed][order(distance[distance <= allowed])]
  meant <- unique(c(alias, same, starts, near))
  meant[seq_len(min(3L, length(meant)))]
}
