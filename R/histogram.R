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

# The verdict over a method's two panels (ABGD's and ASAP's plots): its
# conclusion and the verdict in words, wrapped to the device's width. Sets
# the outer top margin for it and returns the old settings, which the caller
# restores; draw it with draw_verdict_heading() once the panels are drawn.
verdict_heading <- function(x, unit) {
  if (is.null(x$verdict$text)) return(character(0))
  text <- sprintf("Conclusion: %s (%s; see ?verdicts)", plural(x$n_species, unit), x$verdict$text)
  chars <- floor(graphics::par("din")[1L] / (graphics::par("cin")[1L] * 0.85))
  strwrap(text, width = max(40L, chars))
}

draw_verdict_heading <- function(lines) {
  if (!length(lines)) return(invisible())
  graphics::mtext(lines, side = 3, outer = TRUE, line = rev(seq_along(lines)) - 0.8, cex = 0.85,
                  col = "grey20")
  invisible()
}
