# The histogram of pairwise distances that the ABGD and ASAP plots share.
#
# Distances between aligned sequences are discrete: a pair differs at a whole
# number of sites, so the values sit near multiples of one step (about one
# difference over the alignment length). Bins narrower than that step, or not
# a whole number of steps wide, leave evenly spaced empty bins that look like
# barcode gaps. The bins here are a whole number of steps wide and centred
# on the steps; for continuous distances the step is tiny and the bins are
# simply about `bins` to the range.
distance_breaks <- function(d, bins = 50L) {
  d <- d[is.finite(d)]
  values <- sort(unique(signif(d, 8)))
  if (length(values) < 2L) return(1L)
  width <- diff(range(values)) / bins
  # values that differ by the model's corrections only (a K80 distance depends
  # on which sites differ, not only on how many) lie much closer together
  # than values one difference apart: the widest jump (in ratio, five-fold or
  # more) in the sorted gaps separates the two, and the values between the
  # larger gaps form levels one step apart. A jump with few gaps above it is
  # a barcode gap, not the step. Without a jump the values are the levels
  # themselves (exact multiples of a step), or continuous, and their typical
  # gap is a sliver of the range.
  gaps <- diff(values)
  sorted <- sort(gaps[gaps > 0])
  jumps <- diff(log(sorted))
  jumps[length(sorted) - seq_along(jumps) < 10L] <- -Inf
  step <- stats::median(gaps)
  if (length(jumps) && max(jumps) >= log(5)) {
    level <- cumsum(c(TRUE, gaps >= sorted[which.max(jumps) + 1L]))
    step <- stats::median(diff(tapply(values, level, mean)))
  }
  if (step < width) width <- step * ceiling(width / step) else width <- step
  start <- values[1L] - width / 2
  seq(start, values[length(values)] + width, by = width)
}

distance_histogram <- function(d, breaks = NULL, ...) {
  if (is.null(breaks)) breaks <- distance_breaks(d)
  graphics::hist(d, breaks = breaks, main = "Pairwise distances", xlab = "distance",
                 col = "grey85", border = "grey50", ...)
}
