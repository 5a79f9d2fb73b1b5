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
  # values closer than a fraction of the larger gaps are one step apart by
  # the model's corrections only (a K80 distance depends on which sites
  # differ, not only on how many); the typical gap between the levels left is
  # one step when the distances are discrete, a sliver of the range when not
  gaps <- diff(values)
  levels <- values[c(TRUE, gaps >= 0.25 * stats::quantile(gaps, 0.9, names = FALSE))]
  step <- if (length(levels) > 1L) stats::median(diff(levels)) else width
  if (step > width / 50) width <- step * ceiling(width / step)
  start <- values[1L] - width / 2
  seq(start, values[length(values)] + width, by = width)
}

distance_histogram <- function(d, breaks = NULL, ...) {
  if (is.null(breaks)) breaks <- distance_breaks(d)
  graphics::hist(d, breaks = breaks, main = "Pairwise distances", xlab = "distance",
                 col = "grey85", border = "grey50", ...)
}
