#' Velqor: fast nonlinear dependence screening of many predictors
#'
#' Velqor scores how strongly a response `y` depends on each of many
#' predictors and ranks the predictors by that score. The scoring runs in
#' compiled code, one predictor column at a time, on several threads of one
#' machine (`threads`) and, through a \pkg{future} plan, on many machines.
#'
#' @section The score:
#' First `x` and `y` are transformed (see below; by default each is replaced
#' by its ranks divided by n). Then, for every anchor observation `j` and
#' every second observation `i`, the score counts the observations `k` in
#' three balls around the anchor that just reach `i`:
#' \deqn{B^x_{ij} = \#\{k : |x_k - x_j| \le |x_i - x_j|\},\quad
#'   B^y_{ij} = \#\{k : |y_k - y_j| \le |y_i - y_j|\},}{B^x_ij = #{k : |x_k - x_j| <= |x_i - x_j|},
#'   B^y_ij = #{k : |y_k - y_j| <= |y_i - y_j|},}
#' and \eqn{B^{xy}_{ij}}{B^xy_ij} the number of `k` in both. If `x` and `y`
#' were independent, the share of observations in the joint ball would be
#' about the product of the shares in the single balls; the weight
#' \deqn{w_{ij} = B^{xy}_{ij}/n - (B^x_{ij}/n)(B^y_{ij}/n)}{w_ij = B^xy_ij / n - (B^x_ij / n) (B^y_ij / n)}
#' measures the difference. A local cosine term compares, over the `k` in
#' the joint ball, the mean of \eqn{\cos(x_k - y_k)}{cos(x_k - y_k)} with the
#' product of the means of \eqn{\cos x_k}{cos(x_k)} and \eqn{\cos y_k}{cos(y_k)}:
#' \deqn{\kappa_{ij} = \overline{\cos(x_k - y_k)} - \overline{\cos x_k}\;\overline{\cos y_k}}{kappa_ij = mean(cos(x_k - y_k)) - mean(cos(x_k)) * mean(cos(y_k))}
#' (taken in absolute value with `absolute_kappa = TRUE`). The score is
#' \deqn{S(x, y) = \frac{1}{n^2} \sum_{j=1}^n \sum_{i=1}^n w_{ij}^2 \kappa_{ij}.}{S(x, y) = (1 / n^2) sum_j sum_i w_ij^2 kappa_ij.}
#' With `normalize = TRUE` (the default) it is divided by the square root of
#' the product of the self-scores, \eqn{S(x, y) / \sqrt{S(x, x) S(y, y)}}{S(x, y) / sqrt(S(x, x) S(y, y))},
#' and set to 0 when that product is not above `ridge`. The score costs
#' O(n^2 log n) time per column.
#'
#' The ball counts follow distance-ball dependence measures such as ball
#' covariance (Pan, Wang, Zhang, Zhu and Zhu, 2020), and ranking the
#' predictors by a marginal score and keeping the top `floor(n / log(n))`
#' follows sure independence screening (Fan and Lv, 2008).
#'
#' @section Transforms:
#' The cosines read values as angles in radians, so on raw values the score
#' depends on the units. `transform` chooses what the score sees:
#' * `"rank"` (the default): ranks divided by n, average ranks for ties,
#'   computed on the observations scored. The score is free of units: any
#'   increasing transformation of `x` or `y` (a change of units, a logarithm)
#'   leaves it unchanged, and an outlier counts as one rank.
#' * `"unit"`: min-max scaling to \[0, 1\]. It keeps the distance balls of
#'   the raw data (the transformation is affine), so the spacing of the values
#'   matters, while the cosines no longer depend on the units. Use it when
#'   distances on the measurement scale are meaningful (equally spaced
#'   values, a scale whose differences mean something) but the units are not.
#' * `"none"`: the raw values, the default of earlier versions. Use it for
#'   data already on a scale of about \[0, 3\] or to reproduce old results.
#'
#' @section Range of normalized scores:
#' Under `"rank"` a column ordered exactly like `y` (equal to it, or any
#' increasing function of it) scores 1. In every check we ran, normalized
#' rank scores lay between 0 and 1 (1 exceeded by at most 2e-16, rounding):
#' all permutations for n = 2 to 8, thousands of random permutations for n =
#' 5 to 300, searches for the smallest score at n = 12, 20 and 40, and small
#' data sets with many ties; no tie-free column other than one ordered like
#' `y` scored 1. The cosine term is not symmetric, so a perfectly decreasing
#' column scores about 0.6 (0.60 at n = 300), not 1. Independent columns
#' score about 0.75 / n on average (0.016 at n = 50, 0.0024 at n = 300,
#' 0.0007 at n = 1000). We have no proof that a rank score cannot fall below
#' 0: the cosine term of a single pair can be negative.
#'
#' Under `"unit"` a column equal to `y` scores 1 too, and small negative
#' scores occur (down to -0.02 in a random search with n = 3 to 10). Under
#' `"none"` scores run from about -1 to 1: with values in \[0, 1\], a column
#' equal to `-y` scores -0.95.
#'
#' A score is not a test: compare scores with each other, as a screen does,
#' or with the scores of permuted data ([velqor_test()], or
#' `velqor_screen(n_perm = )`).
#'
#' @section The scale of `ridge`:
#' `ridge` is compared with the product of the two self-scores,
#' \eqn{S(x, x) S(y, y)}{S(x, x) S(y, y)}. Under `"rank"` the self-score of a
#' column without ties depends on n alone: 0.0093 at n = 50, 0.0090 at n =
#' 300 and 0.0090 at n = 1000, so the product for a tie-free column and
#' response is about 8e-5. Ties lower it: at n = 300 a column of two equal
#' groups has self-score 0.0083, and a column that is constant except for 1,
#' 3, 10 or 30 observations 2.5e-6, 2.2e-5, 2.1e-4 or 1.3e-3. The default
#' `ridge = 0` sets only constant columns to 0; `ridge = 1e-7` also mutes,
#' at n = 300 with a tie-free response, columns in which only one or two
#' observations differ from the rest.
#'
#' @section Which relations the score detects:
#' A power study (`scripts/power-study.R` in the sources, results in the
#' vignette) drew one predictor and a response in natural units (x on
#' \[0, 100\], lognormal incomes, responses with offsets) for ten relations
#' (increasing and decreasing lines, U-shape, two periods of a sine, step,
#' W-shape, exponential, logarithm, circle, a spread that grows with x) and
#' independent data, at five noise levels, with n = 300 and 200 replicates,
#' and tested each at the 5% level by permutation:
#' * The rank score found the relations about as often as distance
#'   correlation (`energy::dcor`): mean power 0.62 against 0.63. `"unit"`
#'   came close (0.60); Pearson's correlation reached 0.40 (it misses the
#'   U-shape, W-shape, circle and changing spread) and the raw-value score
#'   (`"none"`) 0.20: on \[0, 100\] the cosines of raw values are close to
#'   noise.
#' * The rank score did better than distance correlation on the circle (0.98
#'   against 0.29 at the middle noise level), the W-shape and the U-shape, and
#'   worse on monotone relations (at the second noise level 0.63 against 0.75
#'   for the increasing line, 0.61 against 0.83 for the decreasing one, 0.79
#'   against 0.87 for the exponential curve) and on the changing spread,
#'   where `"unit"` did best.
#' * Although a perfectly decreasing column scores only about 0.6, the
#'   decreasing line was found about as often as the increasing one.
#' * Every test kept its 5% level on independent data (rejection rates 0.03
#'   to 0.07 over 200 replicates).
#'
#' @section Main functions:
#' [velqor_scores()] returns one score per column of a matrix or data frame;
#' [velqor_screen()] ranks the columns and keeps the best, with `print()`,
#' `summary()`, `plot()` and `as.data.frame()` methods for the result;
#' [velqor_test()] is a permutation test of independence for one pair;
#' [step_velqor_screen()] screens inside a recipe, so that every resample
#' chooses its own predictors, and `mlr3filters::flt("velqor")` does the same
#' in mlr3 ([mlr_filters_velqor]). A Bioconductor `SummarizedExperiment`, with
#' features in rows, is scored as it is ([velqor-experiment]).
#' `vignette("velqor", package = "Velqor")` walks through them.
#'
#' @references
#' Fan, J. and Lv, J. (2008). Sure independence screening for ultrahigh
#' dimensional feature space. *Journal of the Royal Statistical Society,
#' Series B*, 70(5), 849-911.
#'
#' Pan, W., Wang, X., Zhang, H., Zhu, H. and Zhu, J. (2020). Ball
#' covariance: a generic measure of dependence in Banach space. *Journal of
#' the American Statistical Association*, 115(529), 307-317.
#'
#' @useDynLib Velqor, .registration = TRUE
"_PACKAGE"
