# The screen against Surv(time, status) beside the univariate Cox score
# test, on survival::lung and survival::veteran: for every predictor the
# Velqor score and p-value (n_perm permutations at most, each predictor on
# its own complete rows) and the p-value of the score test of a Cox model
# with that predictor alone (survival::coxph(), Efron ties, on the same
# rows), with both rankings and the rank correlation of the two p-values.
# Factors enter as their numeric codes (veteran's celltype, whose four
# cell types have no order: its code ranks it for neither screen in any
# meaningful way; the Cox test of the factor, 3 degrees of freedom, is
# printed beside it).
#
# Usage: R_LIBS=build/lib Rscript bench/survival-cox.R [--n_perm=9999] [--seed=1]

suppressPackageStartupMessages({
  library(Velqor)
  library(survival)
})
source("bench/bench-common.R")
n_perm <- as.integer(option("n_perm", "9999"))
seed <- as.integer(option("seed", "1"))

compare <- function(name, data, predictors) {
  response <- Surv(data$time, data$status)
  X <- vapply(data[predictors], as.numeric, numeric(nrow(data)))
  screen <- suppressMessages(
    velqor_screen(X, response, d = length(predictors), n_perm = n_perm, seed = seed,
                  na_action = "pairwise")
  )
  cox <- vapply(predictors, function(column) {
    x <- X[, column]
    fit <- coxph(response ~ x)
    unname(summary(fit)$sctest[["pvalue"]])
  }, numeric(1))
  table <- data.frame(
    predictor = predictors,
    n = unname(if (is.null(screen$n_obs_columns)) screen$n_obs else
      screen$n_obs_columns[predictors]),
    velqor_score = signif(unname(screen$scores[predictors]), 4),
    velqor_p = signif(unname(screen$p_values[predictors]), 3),
    p_source = unname(screen$p_sources[predictors]),
    velqor_rank = rank(unname(screen$p_values[predictors]), ties.method = "min"),
    cox_p = signif(unname(cox), 3),
    cox_rank = rank(unname(cox), ties.method = "min")
  )
  table <- table[order(table$velqor_rank, -table$velqor_score), ]
  cat(sprintf("%s: %d observations, %d events, %d censored\n", name, nrow(data),
              sum(data$status == 1), sum(data$status == 0)))
  print(table, row.names = FALSE)
  cat(sprintf("Order by Velqor p-value: %s\n", paste(table$predictor, collapse = " > ")))
  cat(sprintf("Order by Cox score test: %s\n",
              paste(predictors[order(cox)], collapse = " > ")))
  cat(sprintf("Spearman correlation of the two p-values: %.2f\n\n",
              stats::cor(table$velqor_p, table$cox_p, method = "spearman")))
  invisible(table)
}

lung <- survival::lung
lung$status <- lung$status - 1
compare("survival::lung", lung,
        c("age", "sex", "ph.ecog", "ph.karno", "pat.karno", "meal.cal", "wt.loss"))

veteran <- survival::veteran
compare("survival::veteran", veteran,
        c("trt", "celltype", "karno", "diagtime", "age", "prior"))
factor_test <- summary(coxph(Surv(time, status) ~ celltype, data = veteran))$sctest
cat(sprintf("veteran, celltype as a factor: Cox score test %.1f on %d df, p = %.3g\n",
            factor_test[["test"]], as.integer(factor_test[["df"]]), factor_test[["pvalue"]]))
