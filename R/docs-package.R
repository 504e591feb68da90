#' Velqor: fast nonlinear dependence screening of many predictors
#'
#' Velqor scores how strongly a response `y` depends on each of many
#' predictors and ranks the predictors by that score. The scoring runs in
#' compiled code, one predictor column at a time, on several threads of one
#' machine (`threads`) and, through a \pkg{future} plan, on many machines.
#'
#' @section The score:
#' First `x` and `y` are transformed (see below; by default each is replaced
#' by its midranks, \eqn{(r - 1/2)/n}{(r - 1/2) / n} for the rank r). Then,
#' for every anchor observation `j` and every second observation `i`, the
#' score counts the observations `k` in three balls around the anchor that
#' just reach `i`:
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
#'
#' That is the score under `transform = "none"`, which reads the values as
#' angles. Read that way, a variable and its reverse are different angles
#' (\eqn{\cos(x - y)}{cos(x - y)} is not \eqn{\cos(x + y)}{cos(x + y)}), so
#' the score depends on the direction of a relation. Under `"rank"` and
#' `"unit"`, whose values u lie in \[0, 1\], the score is instead the mean of
#' \eqn{S} over the four reflections \eqn{(u_x, u_y)}, \eqn{(1 - u_x, u_y)},
#' \eqn{(u_x, 1 - u_y)} and \eqn{(1 - u_x, 1 - u_y)}, so that no reversal of
#' either variable changes it: coding a flag 0/1 or 1/0, or measuring fuel
#' use in miles per gallon or litres per 100 km, gives the same score.
#' Reflections keep every distance, hence the balls and \eqn{w}; with
#' \eqn{a = u_x - 1/2} and \eqn{b = u_y - 1/2} the mean of the four kappas is
#' \deqn{\bar\kappa_{ij} = \overline{\cos a_k \cos b_k} - \cos^2(1/2)\;\overline{\cos a_k}\;\overline{\cos b_k},}{kappa_ij = mean(cos(a_k) cos(b_k)) - cos(1/2)^2 mean(cos(a_k)) mean(cos(b_k)),}
#' so the mean costs one pass, not four. Under `"rank"` the balls are
#' decided on exact rank distances: two observations at the same rank
#' distance from an anchor, on either side, are always in each other's
#' balls.
#'
#' With `normalize = TRUE` (the default) the score is divided by the square
#' root of the product of the self-scores,
#' \eqn{S(x, y) / \sqrt{S(x, x) S(y, y)}}{S(x, y) / sqrt(S(x, x) S(y, y))},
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
#' * `"rank"` (the default): midranks \eqn{(r - 1/2)/n}{(r - 1/2) / n},
#'   average ranks for ties, computed on the observations scored. The score
#'   is free of units and of direction: any monotone transformation of `x` or
#'   `y`, increasing or decreasing (a change of units, a logarithm, a
#'   reciprocal, a sign change), leaves it unchanged, and an outlier counts
#'   as one rank.
#' * `"unit"`: min-max scaling to \[0, 1\]. It keeps the distance balls of
#'   the raw data (the transformation is affine; the balls are decided on
#'   the raw distances), so the spacing of the values matters, while the
#'   cosines no longer depend on the units and the score no longer on the
#'   direction. Use it when distances on the measurement scale are meaningful
#'   (equally spaced values, a scale whose differences mean something) but
#'   the units are not.
#' * `"none"`: the raw values, read as angles, the default of versions
#'   before 0.2.0. Use it for data already on a scale of about \[0, 3\] or to
#'   reproduce old results. It is the only transform under which the score
#'   depends on the direction of a relation.
#'
#' @section Range of normalized scores:
#' Under `"rank"` and `"unit"` every term of the score is a square times a
#' kappa of at least 0.16 (\eqn{|a|, |b| \le 1/2}{|a|, |b| <= 1/2} keep
#' \eqn{\bar\kappa}{kappa} between 0.16 and 0.23), so no score is ever
#' negative and `absolute_kappa` changes nothing. Under `"rank"` a column
#' ordered exactly like `y` or exactly against it (`y` itself, or any
#' increasing or decreasing function of it) scores 1. In every check we ran
#' (`bench/score-range.R` in the sources: all permutations for n = 2 to 8,
#' 1000 random permutations at each of n = 5 to 300, local searches for the
#' smallest score at n = 12, 20 and 40, and small data sets with many ties),
#' normalized rank scores lay between 0 and 1 (1 exceeded by at most 2e-16,
#' rounding), and no tie-free column other than those two scored 1 (the
#' largest other score of the permutations of 8 was 0.85). Independent
#' columns score about 0.85 / n on average (0.020 at n = 50, 0.0029 at
#' n = 300, 0.00083 at n = 1000).
#'
#' Under `"unit"` a column equal to `y` or to `-y` scores 1 too; random data
#' with n = 3 to 10 scored between 0.07 and 1. Under `"none"` scores run from
#' about -1 to 1: with values in \[0, 1\], a column equal to `-y` scores
#' -0.95.
#'
#' A score is not a test: compare scores with each other, as a screen does,
#' or with the scores of permuted data ([velqor_test()], or
#' `velqor_screen(n_perm = )`).
#'
#' @section The scale of `ridge`:
#' `ridge` is compared with the product of the two self-scores,
#' \eqn{S(x, x) S(y, y)}{S(x, x) S(y, y)}. Under `"rank"` the self-score of a
#' column without ties depends on n alone: 0.0073 at n = 50, 0.0072 at n =
#' 300 and 0.0072 at n = 1000, so the product for a tie-free column and
#' response is about 5e-5. Ties lower it: at n = 300 a column of two equal
#' groups has self-score 0.0067, and a column that is constant except for 1,
#' 2, 3, 10 or 30 observations 2.5e-6, 1.0e-5, 2.2e-5, 2.2e-4 or 1.5e-3. The
#' default `ridge = 0` sets only constant columns to 0; `ridge = 1e-7` also
#' mutes, at n = 300 with a tie-free response, columns in which only one or
#' two observations differ from the rest.
#'
#' @section Which relations the score detects:
#' A power study (`scripts/power-study.R` in the sources, results in the
#' vignette) drew one predictor and a response in natural units (x on
#' \[0, 100\], lognormal incomes, responses with offsets) for ten relations
#' (increasing and decreasing lines, U-shape, two periods of a sine, step,
#' W-shape, exponential, logarithm, circle, a spread that grows with x) and
#' independent data, at five noise levels, with n = 300 and 200 replicates,
#' and tested each at the 5% level against 400 permutations or draws of
#' independent pairs. Every relation but the circle was also tested on the
#' same data with `y` reversed (its mirror image: decreasing for increasing,
#' a cap for a U).
#' * Over the relations and their mirrors the rank score found the relations
#'   about as often as distance correlation (`energy::dcor`): mean power
#'   0.628 against 0.635, and a little more often than the default of version
#'   0.2.0 on the same data (0.617), with the same power both ways, where
#'   0.2.0 found the increasing line in 0.49 of the data sets and its mirror
#'   in 0.42. `"unit"` and ball correlation (`Ball::bcor`) reached 0.59
#'   each, Pearson's
#'   correlation 0.42 (it misses the U-shape, W-shape, circle and changing
#'   spread) and the raw-value score (`"none"`) 0.20: on \[0, 100\] the
#'   cosines of raw values are close to noise.
#' * Distance correlation was ahead on the monotone relations (lines, step,
#'   exponential, logarithm), by 0.07 to 0.11 in mean power; the rank score
#'   was ahead on the U-shape and W-shape (by 0.11) and on the circle (0.99
#'   against 0.41 at the middle noise level). `"unit"` and ball correlation
#'   did best on the changing spread.
#' * On discrete predictors that shift the mean of `y` (n = 80,
#'   `scripts/discrete-study.R`) the rank score was close to the t-test on a
#'   binary predictor with 15% ones, and about 0.1 behind the t-test, ANOVA
#'   and distance correlation on a balanced binary predictor and on a
#'   genotype 0/1/2; ball correlation was further behind.
#' * Every test kept its 5% level on independent data (rejection rates 0.01
#'   to 0.08 over 200 replicates).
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
