#' Automatic Barcode Gap Discovery (ABGD)
#'
#' Splits samples into candidate species at the barcode gap: the jump in the
#' sorted pairwise distances between the variation inside species and the
#' divergence between them. ABGD walks a grid of prior values `P` for the
#' largest distance inside a species. For each prior it looks for the first gap
#' above `P` in the distances of all samples and splits the samples into the
#' groups linked by distances below the gap (the *initial* partition); then it
#' splits every group again by its own gap until no group splits (the
#' *recursive* partition). The walk stops at the first prior that leaves a
#' single group; that prior is still reported.
#'
#' @param x The data: an aligned `ape` `"DNAbin"` object, a character matrix
#'   of bases (one row per sequence), a `"dist"` object (or a square numeric
#'   matrix) of pairwise distances, or the path of a file: an aligned FASTA file
#'   (first character `>`), a MEGA distance file (first character `#`) or a
#'   square Phylip distance matrix (anything else). Files are read as they
#'   are; the other inputs are written to a temporary file first. In `DNAbin`
#'   input the unknown base `?` is read as `N`.
#' @param prior_min,prior_max The first and last prior value of the grid.
#'   The defaults, 0.001 and 0.1, are those of the ABGD publication: they span
#'   the intraspecific divergences seen in barcoding data sets.
#' @param steps The number of priors in the grid, evenly spaced on a log scale
#'   with both ends exact; at least 2. The default, 10, is the publication's.
#' @param gap_width The relative gap width X: a gap's slope must exceed X times
#'   the steepest rise below the prior. The default, 1.5, is the publication's
#'   recommendation; lower values (down to about 1) find narrower gaps.
#' @param model The distance model for sequences: `"K80"` (Kimura
#'   two-parameter, the publication's default), `"JC69"` (Jukes-Cantor),
#'   `"TN93"` (Tamura-Nei) or `"simple"` (the proportion of differences with one
#'   added to both counts, \eqn{(D + 1)/(V + 1)}). Not used for distances.
#' @param ts_tv The transition/transversion ratio of the K80 model. The
#'   default, 2, is the publication's.
#' @param prior The prior whose recursive partition becomes the chosen
#'   delimitation (the reached prior nearest to it on the log scale), or `NULL`
#'   (the default) for the rule described under Value.
#' @param verbose If `TRUE`, the console lines of the native routine (model
#'   line, one progress line per sample for K80, file-format lines) are shown.
#'   By default they are hidden; the explanation of an error is always kept in
#'   the error message.
#'
#' @return An object of class `"abgd"`: a list with `labels` (the sample
#'   names), `priors` (the priors reached), `n_init` and `n_rec` (the number of
#'   groups of the initial and the recursive partition at each prior), `initial`
#'   and `recursive` (integer matrices, one row per sample and one column per
#'   prior, groups numbered from 1), `distances` (the n x n distance matrix),
#'   `settings` (the model, or `"distances"` for distance input, the gap width
#'   and the ratio), `chosen` (the column of the chosen partition) and `delimitation` (the
#'   chosen partition as a data frame with columns `label` and `species`).
#'
#'   The chosen partition is the recursive partition at `prior` when it is
#'   given. Otherwise it is the recursive partition at the first prior whose
#'   group count stays the same over at least three consecutive priors; if no
#'   count is that stable, the first prior of the longest run of equal counts.
#'
#' @references Puillandre N., Lambert A., Brouillet S. and Achaz G. (2012).
#'   ABGD, Automatic Barcode Gap Discovery for primary species delimitation.
#'   Molecular Ecology 21, 1864-1877.
#' @seealso [as.data.frame.abgd()], [plot.abgd()]
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' res <- abgd(fasta, gap_width = 1)
#' res
#' head(as.data.frame(res))
#' @export
abgd <- function(x, prior_min = 0.001, prior_max = 0.1, steps = 10, gap_width = 1.5,
                 model = c("K80", "JC69", "TN93", "simple"), ts_tv = 2, prior = NULL,
                 verbose = FALSE) {
  prior_min <- check_number(prior_min, "prior_min", lower = 0, lower_open = TRUE)
  prior_max <- check_number(prior_max, "prior_max", lower = prior_min, lower_open = TRUE)
  steps <- check_count(steps, "steps", lower = 2)
  gap_width <- check_number(gap_width, "gap_width", lower = 0)
  models <- c("K80", "JC69", "TN93", "simple")
  if (identical(model, models)) model <- models[1]
  if (!is.character(model) || length(model) != 1L || !(model %in% models)) {
    arg_fail("model", paste0("one of ", paste0('"', models, '"', collapse = ", ")))
  }
  ts_tv <- check_number(ts_tv, "ts_tv", lower = 0, lower_open = TRUE)
  if (!is.null(prior)) prior <- check_number(prior, "prior", lower = 0, lower_open = TRUE)
  verbose <- check_flag(verbose, "verbose")

  input <- abgd_input(x)
  if (!is.null(input$temporary)) on.exit(unlink(input$temporary), add = TRUE)
  raw <- abgd_call(input$path, prior_min, prior_max, steps, match(model, models) - 1L,
                   gap_width, ts_tv, verbose)

  labels <- if (is.null(input$labels)) raw$names else input$labels
  as_matrix <- function(partitions) {
    matrix(unlist(partitions, use.names = FALSE), nrow = length(labels),
           ncol = length(partitions))
  }
  res <- list(labels = labels, priors = raw$priors, n_init = raw$n_init, n_rec = raw$n_rec,
              initial = as_matrix(raw$initial), recursive = as_matrix(raw$recursive),
              distances = raw$dist_matrix,
              settings = list(model = if (input$sequences) model else "distances",
                              gap_width = gap_width, ts_tv = ts_tv))
  res$chosen <- abgd_choose(res, prior)
  res$delimitation <- delimitation_frame(labels, res$recursive[, res$chosen])
  structure(res, class = "abgd")
}

# Where the routine reads the data from: the user's file, or a temporary file
# with neutral sample names (s1, s2, ...) so that no label can upset the
# readers; the labels are put back afterwards.
abgd_input <- function(x) {
  if (is_file_path(x)) {
    path <- check_file(x, "x")
    first <- readChar(path, 1L, useBytes = TRUE)
    return(list(path = path, labels = NULL, temporary = NULL,
                sequences = length(first) == 1L && identical(first, ">")))
  }
  if (inherits(x, "dist") || (is.matrix(x) && is.numeric(x))) {
    d <- as_distance_matrix(x, "x")
    path <- abgd_write_phylip(d)
    return(list(path = path, labels = rownames(d), temporary = path, sequences = FALSE))
  }
  alignment <- as_alignment(x, "x")
  labels <- rownames(alignment)
  seqs <- gsub("?", "N", alignment_strings(alignment), fixed = TRUE)
  path <- write_fasta(seqs, paste0("s", seq_along(seqs)))
  list(path = path, labels = labels, temporary = path, sequences = TRUE)
}

# A square Phylip matrix at full double precision.
abgd_write_phylip <- function(d, path = tempfile(fileext = ".phy")) {
  n <- nrow(d)
  values <- matrix(sprintf("%.17g", d), n, n)
  rows <- paste(paste0("s", seq_len(n)), apply(values, 1L, paste, collapse = " "))
  writeLines(c(as.character(n), rows), path)
  path
}

# Runs the routine. Unless verbose, its console lines are held back; when it
# fails, the lines that explain the failure join the error message.
abgd_call <- function(path, prior_min, prior_max, steps, model, gap_width, ts_tv, verbose) {
  run <- function() {
    .Call(abgd_run_call, path, as.double(prior_min), as.double(prior_max), as.integer(steps),
          as.integer(model), as.double(gap_width), as.double(ts_tv))
  }
  if (verbose) return(run())
  con <- textConnection(NULL, "w", local = TRUE)
  sink(con)
  sinking <- TRUE
  on.exit({
    if (sinking) sink()
    close(con)
  })
  res <- tryCatch(run(), error = function(e) e)
  sink()
  sinking <- FALSE
  if (inherits(res, "error")) {
    lines <- textConnectionValue(con)
    routine <- c("^seq:[0-9]+$", "^doneJC$", "distance( file)?$", "^Read Mega Format$",
                 "^-?[0-9]+ data$")
    keep <- lines[nzchar(lines) & !Reduce(`|`, lapply(routine, grepl, x = lines))]
    stop(paste(c(utils::tail(keep, 3L), conditionMessage(res)), collapse = "\n"), call. = FALSE)
  }
  res
}

# The column of the chosen partition (see abgd()).
abgd_choose <- function(res, prior = NULL) {
  if (!is.null(prior)) return(which.min(abs(log(res$priors) - log(prior))))
  runs <- rle(res$n_rec)
  starts <- cumsum(c(1L, utils::head(runs$lengths, -1L)))
  stable <- which(runs$lengths >= 3L)
  if (length(stable) > 0L) starts[stable[1L]] else starts[which.max(runs$lengths)]
}

#' The table of an ABGD result
#'
#' `print()` shows, for every prior reached, the number of groups of the
#' initial and of the recursive partition, and marks the chosen partition.
#' `summary()` adds the sizes of the chosen groups.
#'
#' @param x,object An `"abgd"` object from [abgd()].
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` returns an object of
#'   class `"summary.abgd"` with the prior table (`table`), the chosen prior
#'   (`prior`) and the group sizes (`sizes`).
#' @examples
#' res <- abgd(system.file("extdata", "example.fasta", package = "sorvaten"), gap_width = 1)
#' print(res)
#' summary(res)
#' @export
print.abgd <- function(x, ...) {
  cat(sprintf("ABGD on %d samples (%s), relative gap width %s\n", length(x$labels),
              abgd_model_text(x$settings), format(x$settings$gap_width)))
  print(abgd_table(x), row.names = FALSE)
  cat(sprintf("Chosen: the recursive partition at prior %s, %d groups\n",
              format(signif(x$priors[x$chosen], 4)), x$n_rec[x$chosen]))
  invisible(x)
}

abgd_model_text <- function(settings) {
  if (settings$model == "distances") return("given distances")
  if (settings$model == "K80") return(sprintf("K80 distances, ts/tv %s", format(settings$ts_tv)))
  paste(settings$model, "distances")
}

abgd_table <- function(x) {
  data.frame(prior = signif(x$priors, 4), initial = x$n_init, recursive = x$n_rec,
             chosen = ifelse(seq_along(x$priors) == x$chosen, "*", ""))
}

#' @rdname print.abgd
#' @export
summary.abgd <- function(object, ...) {
  structure(list(table = abgd_table(object), prior = object$priors[object$chosen],
                 sizes = table(object$delimitation$species, dnn = NULL)),
            class = "summary.abgd")
}

#' @rdname print.abgd
#' @export
print.summary.abgd <- function(x, ...) {
  print(x$table, row.names = FALSE)
  cat(sprintf("Chosen prior %s: %d groups; group sizes:\n", format(signif(x$prior, 4)),
              length(x$sizes)))
  print(x$sizes)
  invisible(x)
}

#' One ABGD partition as a data frame
#'
#' @param x An `"abgd"` object from [abgd()].
#' @param row.names,optional Ignored (part of the generic).
#' @param prior A prior value: the partition at the reached prior nearest to it
#'   on the log scale. `NULL` (the default) gives the chosen partition (see
#'   [abgd()]: the prior named there, or the first prior whose group count is
#'   stable over three consecutive priors).
#' @param partition `"recursive"` (the default, the partition ABGD recommends)
#'   or `"initial"`.
#' @param ... Ignored.
#' @return A data frame with one row per sample: `label` and `species` (an
#'   integer from 1).
#' @examples
#' res <- abgd(system.file("extdata", "example.fasta", package = "sorvaten"), gap_width = 1)
#' head(as.data.frame(res))
#' head(as.data.frame(res, prior = 0.001, partition = "initial"))
#' @export
as.data.frame.abgd <- function(x, row.names = NULL, optional = FALSE, prior = NULL,
                               partition = c("recursive", "initial"), ...) {
  if (identical(partition, c("recursive", "initial"))) partition <- "recursive"
  if (!is.character(partition) || length(partition) != 1L ||
      !(partition %in% c("recursive", "initial"))) {
    arg_fail("partition", "\"recursive\" or \"initial\"")
  }
  column <- if (is.null(prior)) x$chosen else {
    abgd_choose(x, check_number(prior, "prior", lower = 0, lower_open = TRUE))
  }
  delimitation_frame(x$labels, x[[partition]][, column])
}

#' Plot an ABGD result
#'
#' Two panels: the histogram of the pairwise distances, and the number of
#' groups of the initial and the recursive partition against the prior (log
#' scale), with the chosen prior marked.
#'
#' @param x An `"abgd"` object from [abgd()].
#' @param breaks Passed to [graphics::hist()] for the distance histogram.
#' @param ... Further graphical parameters for the second panel.
#' @return `x`, invisibly.
#' @examples
#' res <- abgd(system.file("extdata", "example.fasta", package = "sorvaten"), gap_width = 1)
#' plot(res)
#' @export
plot.abgd <- function(x, breaks = 50, ...) {
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  d <- x$distances[lower.tri(x$distances)]
  if (length(d) > 0L) {
    graphics::hist(d, breaks = breaks, main = "Pairwise distances", xlab = "distance",
                   col = "grey80", border = "grey40")
  } else {
    graphics::plot.new()
    graphics::title(main = "Pairwise distances", sub = "(fewer than two samples)")
  }
  ylim <- range(c(1, x$n_init, x$n_rec))
  graphics::plot(x$priors, x$n_rec, log = "x", type = "b", pch = 19, ylim = ylim,
                 xlab = "prior (largest intraspecific distance)", ylab = "number of groups",
                 main = "Groups by prior", ...)
  graphics::lines(x$priors, x$n_init, type = "b", pch = 1, lty = 2)
  graphics::abline(v = x$priors[x$chosen], col = "grey50", lty = 3)
  graphics::legend("topright", legend = c("recursive", "initial"), pch = c(19, 1),
                   lty = c(1, 2), bty = "n")
  invisible(x)
}
