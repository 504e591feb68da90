#' Velqor: fast nonlinear dependence screening of many predictors
#'
#' Velqor scores how strongly a response `y` depends on each of many
#' predictors and ranks the predictors by that score. The scoring runs in
#' compiled code, one predictor column at a time.
#'
#' @section The score:
#' For a predictor `x` and the response `y`, the score looks at every pair of
#' observations: an anchor and a second observation. Around the anchor it
#' draws a "ball" holding the observations at least as close to it as the
#' second one, once in `x`, once in `y`, and once in both. If `x` and `y`
#' were independent, the share of observations in the joint ball would be
#' about the product of the shares in the two single balls; the score squares
#' the difference. Each squared difference is weighted by a local cosine term,
#' kappa, which compares the mean of `cos(x - y)` inside the joint ball with
#' the product of the means of `cos(x)` and `cos(y)` there. The score is the
#' average over all pairs. With `normalize = TRUE` (the default) it is
#' divided by the square root of the product of the self-scores of `x` and
#' `y`: a predictor equal to `y` scores 1 and a constant one scores 0.
#'
#' A score is not a test: even independent data score above zero (about 0.01
#' for values between 0 and 3 at n = 60 to 80), so compare scores with each
#' other, as a screen does, or with the scores of permuted data.
#'
#' @section Which relations and scales the score detects:
#' The score reads the values as angles, in radians, through their cosines.
#' Its result therefore depends on the units and on the location of `x` and
#' `y`, not only on their order, and kappa can be negative. A simulation
#' (`scripts/score-simulation.R` in the sources: one predictor, n = 60 or 80,
#' the score compared with those of 19 permutations of `x`, with little
#' noise and with noise twice as large as the signal) found:
#'
#' * With values between 0 and about 3 (nonnegative, spanning less than
#'   pi), the default score detects every relation tried: increasing and
#'   decreasing lines, a U-shape, a step, an exponential curve, two periods of
#'   a sine wave, and a spread of `y` that grows with `x` with no trend at
#'   all. With little noise it found each of them every time. In noisy data
#'   (n = 60) the periodic relation is the hardest to find (about one time
#'   in six), then the U-shape (one time in three to one in two); lines,
#'   steps and exponential curves are found more than half the time, and the
#'   growing spread almost always.
#' * Values spread over many periods of the cosine, such as \[0, 10\] or
#'   \[0, 100\], make the default score weak: in noisy data it found
#'   relations about one time in four or less, and at \[0, 100\] even
#'   clear relations were missed more often than found.
#' * Centred data (z-scores, with values on both sides of 0) give decreasing
#'   relations a negative score, so a screen ranks them last; U-shapes, sine
#'   waves and changes of spread are mostly missed too. Increasing lines,
#'   steps and exponential curves are still found.
#' * With `absolute_kappa = TRUE` the score found every relation on every
#'   scale tried when the noise was small, including \[0, 100\] and
#'   z-scores. In noisy data it did about as well as the default on
#'   \[0, 3\]; on \[0, 10\] and \[0, 100\] it found relations about twice
#'   as often as the default, though less often than on \[0, 3\]; on
#'   z-scores it found the decreasing lines, U-shapes, waves and changes of
#'   spread that the default misses, and increasing relations slightly less
#'   often than the default.
#' * Independent data score higher on some scales than on others (about 0.01
#'   on \[0, 3\] against about 0 on \[0, 100\]), so columns of a screen should
#'   share one scale.
#'
#' In short: rescale `y` and every predictor to a common range such as
#' \[0, 1\] (`(x - min(x)) / (max(x) - min(x))`) before screening, and
#' consider `absolute_kappa = TRUE`, which costs little on that scale and
#' guards against decreasing relations in centred data and against units
#' that were not rescaled.
#'
#' @section Main functions:
#' [velqor_scores()] returns one score per column of a matrix or data frame;
#' [velqor_screen()] ranks the columns and keeps the best, with `print()`,
#' `summary()`, `plot()` and `as.data.frame()` methods for the result.
#'
#' @keywords internal
#' @useDynLib Velqor, .registration = TRUE
"_PACKAGE"
