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
#' @param x The data: an alignment (an `ape` `"DNAbin"` matrix or list, a
#'   character matrix of bases with one row per sequence, a `phangorn`
#'   `"phyDat"`, or the path of an aligned FASTA file), pairwise distances (a
#'   `"dist"` object or a square numeric matrix), or the path of a distance
#'   file: a MEGA distance file (first character `#`) or a square Phylip
#'   distance matrix (any other first character). Alignments and distances
#'   are checked in R (see [sorvaten] for the rules) and passed on under
#'   neutral names; distance files are read by the routine and their labels
#'   and values checked afterwards. The unknown base `?` is read as `N`.
#' @param prior_min,prior_max The first and last prior value of the grid.
#'   The defaults, 0.001 and 0.1, are those of the ABGD publication: they span
#'   the intraspecific divergences seen in barcoding data sets.
#' @param steps The number of priors in the grid, evenly spaced on a log scale
#'   with both ends exact; at least 2. The default, 10, is the publication's.
#' @param gap_width The relative gap width X: a gap's slope must exceed X times
#'   the steepest rise below the prior. The default, 1.5, is the publication's
#'   recommendation; lower values (down to about 1) find narrower gaps. A
#'   vector runs the analysis once per value, the way ABGD is usually
#'   explored; the chosen delimitation then comes from the first value that
#'   finds a gap, and `gap_table` holds the group counts of every run.
#' @param model The distance model for sequences: `"K80"` (Kimura
#'   two-parameter, the publication's default), `"JC69"` (Jukes-Cantor),
#'   `"TN93"` (Tamura-Nei) or `"simple"` (the proportion of differences with one
#'   added to both counts, \eqn{(D + 1)/(V + 1)}). Not used for distances.
#' @param ts_tv The transition/transversion ratio of the K80 model. The
#'   default, 2, is the publication's. ABGD's K80 holds this ratio fixed for
#'   every pair, while `ape::dist.dna(model = "K80")` estimates transitions
#'   and transversions from each pair; on closely related sequences, where a
#'   pair differs at a few sites, the two distances differ, and so can the
#'   gap and the groups (on the *Dolomedes* barcodes of the spider package,
#'   `gap_width = 1` gives 8 groups from the alignment and 2 from
#'   `ape::dist.dna(x, "K80")`). `print()` shows the model with the ratio for
#'   an alignment, and "given distances" for distances computed elsewhere.
#' @param prior The prior whose recursive partition becomes the chosen
#'   delimitation (the reached prior nearest to it on the log scale), or `NULL`
#'   (the default) for the rule described under Value.
#' @param threads The number of threads that compute the distances of an
#'   alignment; `NULL` (the default) takes the option `sorvaten.threads`
#'   (see [default_threads()]). The result does not depend on it.
#' @param verbose If `TRUE`, the console lines of the native routine (model
#'   line, one progress line per sample for K80, file-format lines) are shown.
#'   By default they are hidden; the explanation of an error is always kept in
#'   the error message.
#'
#' @return An object of class `"abgd"`: a list with
#'   \describe{
#'     \item{method, n_species, delimitation}{`"ABGD"`, the number of groups of
#'       the conclusion, and the conclusion (see [verdicts]): a data frame with
#'       one row per sample in the input's order, `label` and `species`
#'       (integers from 1 in order of first appearance).}
#'     \item{best_split, verdict}{the chosen partition (the conclusion when
#'       the counts settle), and the verdict record (see [verdicts]).}
#'     \item{settled}{whether the chosen run's group counts settle: the same
#'       count over at least three consecutive priors.}
#'     \item{labels}{the sample labels.}
#'     \item{priors, n_init, n_rec}{the priors reached and the number of groups
#'       of the initial and the recursive partition at each.}
#'     \item{initial, recursive}{integer matrices, one row per sample and one
#'       column per prior, groups as numbered by the routine.}
#'     \item{gap_found}{`FALSE` when no prior found a barcode gap: then every
#'       sample is in one group, and a warning says so.}
#'     \item{distances}{the n x n distance matrix.}
#'     \item{settings}{the model (`"distances"` for distance input), the gap
#'       width of the chosen run, all gap widths run, the ratio, and the grid
#'       of priors asked for (`prior_min`, `prior_max`, `steps`; `priors`
#'       holds those reached).}
#'     \item{runs, gap_table}{one record per gap width (`gap_width`, `priors`,
#'       `n_init`, `n_rec`, `initial`, `recursive`, `gap_found`), and the
#'       recursive group counts by prior and gap width (`NA` where a run
#'       stopped earlier).}
#'     \item{chosen}{the column of the chosen partition.}
#'   }
#'
#'   The chosen partition is the recursive partition at `prior` when it is
#'   given (with a warning when that prior was not reached and the nearest one
#'   is used). Otherwise it is the recursive partition at the first prior from
#'   which the group count (more than one) stays the same over at least three
#'   consecutive priors: the count has settled, and the partition is the
#'   conclusion. If no count settles, the chosen partition is the first of the
#'   longest run of equal counts, kept as the best split, and the conclusion
#'   is one group: the grouping then depends on the prior alone (see
#'   [verdicts]). With several gap widths, the run is that of the first width
#'   whose counts settle, else of the first that finds a gap.
#'
#'   ABGD finds no gap when the pairs inside species are fewer than a tenth of
#'   all pairs (the smallest window in which the slope is measured): with few
#'   samples per species, lower `gap_width`.
#'
#' @references Puillandre N., Lambert A., Brouillet S. and Achaz G. (2012).
#'   ABGD, Automatic Barcode Gap Discovery for primary species delimitation.
#'   Molecular Ecology 21, 1864-1877. \doi{10.1111/j.1365-294X.2011.05239.x}
#' @seealso [as.data.frame.abgd()], [plot.abgd()]
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' res <- abgd(fasta, gap_width = 1)
#' res
#' head(as.data.frame(res))
#'
#' # explore several gap widths at once
#' abgd(fasta, gap_width = c(1.5, 1, 0.5))$gap_table
#' @export
abgd <- function(x, prior_min = 0.001, prior_max = 0.1, steps = 10, gap_width = 1.5,
                 model = c("K80", "JC69", "TN93", "simple"), ts_tv = 2, prior = NULL,
                 verbose = FALSE, threads = NULL) {
  enter("abgd")
  prior_min <- check_number(prior_min, "prior_min", lower = 0, lower_open = TRUE)
  prior_max <- check_number(prior_max, "prior_max", lower = prior_min, lower_open = TRUE)
  steps <- check_count(steps, "steps", lower = 2)
  if (!is.numeric(gap_width) || length(gap_width) < 1L || anyNA(gap_width) ||
      any(gap_width < 0) || anyDuplicated(gap_width)) {
    arg_fail("gap_width", "one or more distinct numbers of 0 or more")
  }
  models <- c("K80", "JC69", "TN93", "simple")
  model <- check_choice(model, models, "model")
  ts_tv <- check_number(ts_tv, "ts_tv", lower = 0, lower_open = TRUE)
  if (!is.null(prior)) prior <- check_number(prior, "prior", lower = 0, lower_open = TRUE)
  verbose <- check_flag(verbose, "verbose")
  threads <- check_threads(threads)

  input <- abgd_input(x)
  if (!is.null(input$temporary)) on.exit(unlink(input$temporary), add = TRUE)
  runs <- with_threads(threads, lapply(seq_along(gap_width), function(k) {
    raw <- abgd_call(input, prior_min, prior_max, steps, match(model, models) - 1L,
                     as.double(gap_width[k]), ts_tv, verbose)
    if (k > 1L) {
      # one matrix is kept, the first run's. The routine's matrix of
      # sequences lives in memory that R does not count (5 GB at 5 x 10^4
      # sequences), so R would not collect a dropped one by itself.
      raw$dist_matrix <- NULL
      if (length(raw$names) > 4096L) invisible(gc(verbose = FALSE))
    }
    raw
  }))
  first <- runs[[1L]]
  labels <- if (is.null(input$labels)) first$names else input$labels
  if (is.null(input$labels)) {
    check_labels(labels, "x", "sample")
    dimnames(first$dist_matrix) <- list(labels, labels)
    check_distance_values(first$dist_matrix, "x")
  }
  runs <- lapply(seq_along(runs), function(k) abgd_run_record(runs[[k]], gap_width[k], length(labels)))
  found <- vapply(runs, `[[`, logical(1), "gap_found")
  # the first width, from the strictest asked for, that finds a gap
  chosen_run <- if (any(found)) which(found)[1L] else 1L

  res <- c(list(method = "ABGD", labels = labels), runs[[chosen_run]][c("priors", "n_init", "n_rec", "initial", "recursive", "gap_found")])
  res$distances <- first$dist_matrix
  if (!is.null(dimnames(res$distances))) dimnames(res$distances) <- NULL
  res$settings <- list(model = if (input$sequences) model else "distances",
                       gap_width = gap_width[chosen_run], ts_tv = ts_tv,
                       gap_widths = as.double(gap_width), prior_min = prior_min,
                       prior_max = prior_max, steps = as.integer(steps))
  res$runs <- runs
  res$gap_table <- abgd_gap_table(runs)
  res <- abgd_hold(res, prior)
  if (!is.null(prior)) {
    near <- abgd_prior_column(res$priors, prior)
    if (is.na(near)) {
      warn(sprintf("prior %s was not reached; the nearest reached prior, %s, is used (reached: %s)",
                   format(prior), format(signif(res$priors[res$chosen], 4)),
                   shorten(signif(res$priors, 4), 10L)))
    }
  }
  # the initial partition, which holds over a range of priors where the
  # recursive one splits further at every prior; a prior asked for gives
  # its recursive partition, as ABGD reports it
  best <- delimitation_frame(labels, if (is.null(prior)) res$initial[, res$chosen] else res$recursive[, res$chosen])
  res$delimitation <- best
  res$n_species <- max(best$species)
  if (!any(found)) {
    narrower <- abgd_narrower_width(gap_width)
    warn(sprintf(paste("no barcode gap found at any prior with gap_width = %s; within-species",
                       "pairs may be too few for the slope windows%s"),
                 paste(gap_width, collapse = ", "),
                 if (is.na(narrower)) "; a narrower gap width would take nearly any step for a gap" else
                   sprintf("; try gap_width = %s (below 0.5 nearly any step passes for a gap)", narrower)))
  }
  res <- structure(res, class = "abgd")
  conclude(res, best, abgd_verdict(res, by_prior = !is.null(prior)))
}

# The gap width to suggest after `tried` found nothing: 1 (the usual lower
# setting) when every width tried was above it, then 0.5; none below that.
abgd_narrower_width <- function(tried) {
  narrowest <- min(tried)
  if (narrowest > 1) "1" else if (narrowest > 0.5) "0.5" else NA_character_
}

# One run's partitions as matrices, and whether it found a gap at all.
abgd_run_record <- function(raw, gap_width, n) {
  as_matrix <- function(partitions) {
    matrix(unlist(partitions, use.names = FALSE), nrow = n, ncol = length(partitions))
  }
  list(gap_width = gap_width, priors = raw$priors, n_init = raw$n_init, n_rec = raw$n_rec,
       initial = as_matrix(raw$initial), recursive = as_matrix(raw$recursive),
       gap_found = any(raw$n_init > 1L | raw$n_rec > 1L))
}

# Recursive group counts by prior (rows) and gap width (columns); NA where a
# run stopped before that prior.
abgd_gap_table <- function(runs) {
  priors <- runs[[which.max(vapply(runs, function(r) length(r$priors), 1L))]]$priors
  counts <- lapply(runs, function(r) r$n_rec[seq_along(priors)])
  table <- data.frame(prior = priors, counts, check.names = FALSE)
  names(table)[-1L] <- as.character(vapply(runs, `[[`, 1, "gap_width"))
  table
}

# Where the routine reads the data from: a temporary file with neutral sample
# names (s1, s2, ...) so that no label can upset the readers (the labels are
# put back afterwards), or the user's Phylip or MEGA distance file.
abgd_input <- function(x) {
  if (is_file_path(x)) {
    path <- check_file(x, "x")
    check_text_file(path, "x", "sequence or distance", "FASTA, Phylip or MEGA")
    first <- first_character(path, skip = if (has_bom(path)) 3L else 0L)
    if (!nzchar(first)) abort(sprintf("`x`: '%s' is empty", path))
    if (first != ">") {
      return(list(path = path, labels = NULL, temporary = NULL, sequences = FALSE, file = path))
    }
  }
  if (is_distance_input(x)) {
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
abgd_call <- function(input, prior_min, prior_max, steps, model, gap_width, ts_tv, verbose) {
  run <- function() {
    .Call(abgd_run_call, input$path, as.double(prior_min), as.double(prior_max), as.integer(steps),
          as.integer(model), as.double(gap_width), as.double(ts_tv))
  }
  explain <- function(text) {
    if (is.null(input$file)) return("the analysis failed")
    sprintf(paste("cannot read `x` ('%s'): it is not an aligned FASTA file (first character '>')",
                  "nor a distance matrix (a square Phylip matrix that starts with the number of samples,",
                  "or a MEGA lower-left matrix starting with '#'); check the file, or read it into R and",
                  "give a DNAbin or dist object"), input$file)
  }
  if (verbose) return(run_routine(run(), explain))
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
    # a file the reader cannot take: the explanation says all the user can act on
    if (!is.null(input$file)) abort(explain(""))
    routine_failed(paste(c(utils::tail(keep, 3L), conditionMessage(res)), collapse = "\n"), explain)
  }
  res
}

# The reached prior that `prior` names (equal to 4 significant digits, as
# printed), or NA.
abgd_prior_column <- function(priors, prior) {
  hit <- which(abs(log(priors) - log(prior)) <= log(1 + 5e-4))
  if (length(hit)) hit[1L] else NA_integer_
}

# The column of the chosen partition (see abgd()): the first prior of the
# longest run of equal initial counts of more than one group (the first such
# run at a tie), or the first prior when every count is one.
abgd_choose <- function(res, prior = NULL) {
  if (!is.null(prior)) return(which.min(abs(log(res$priors) - log(prior))))
  runs <- rle(as.integer(res$n_init))
  starts <- cumsum(c(1L, utils::head(runs$lengths, -1L)))
  several <- which(runs$values > 1L)
  if (!length(several)) return(1L)
  starts[several[which.max(runs$lengths[several])]]
}

# The chosen column, the priors over which its count holds, and whether that
# span is evidence of more than one species (`settled`); a prior asked for
# is the user's choice, never evidence.
abgd_hold <- function(res, prior = NULL) {
  res$chosen <- abgd_choose(res, prior)
  res$held <- abgd_held(res$n_init, res$priors, res$chosen)
  res$settled <- is.null(prior) && isTRUE(res$gap_found) && res$held$fold >= abgd_fold_needed
  res
}

# The priors over which the count of the chosen column holds: first and last,
# how many, and the fold from the first to the last. The grid is even on the
# log scale, so the fold does not depend on how densely it is drawn.
abgd_held <- function(counts, priors, chosen) {
  last <- chosen
  while (last < length(counts) && counts[last + 1L] == counts[chosen]) last <- last + 1L
  list(first = priors[chosen], last = priors[last], count = last - chosen + 1L,
       fold = priors[last] / priors[chosen])
}

# The span of priors, as a fold, over which ABGD's initial partition must
# hold for its split to count as evidence of more than one species. On the
# single populations of the accuracy benchmark's choosing seeds the count
# held over at most a 13-fold span (six priors of the default grid) at the
# default gap width; on most data sets of distinct species it holds over 20
# fold and more.
abgd_fold_needed <- 20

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
  if (length(x$runs) > 1L) {
    cat("Groups of the recursive partition by prior (rows) and gap width (columns):\n")
    print(abgd_gap_table_text(x$gap_table), row.names = FALSE)
    if (anyNA(x$gap_table[-1L])) {
      cat("  -: not reached; a width's run stops at the first prior at which it finds one group.\n")
    }
    cat(sprintf("The partitions below come from gap width %s%s.\n", format(x$settings$gap_width),
                if (x$gap_found) ", the first that finds a gap" else ""))
  }
  print(abgd_table(x), row.names = FALSE)
  by_prior <- identical(x$verdict$supported, NA)
  if (x$gap_found) {
    cat(sprintf("Best split (*): the %s partition at prior %s, %s\n", if (by_prior) "recursive" else "initial",
                format(signif(x$priors[x$chosen], 4)),
                plural(if (by_prior) x$n_rec[x$chosen] else x$n_init[x$chosen], "group")))
  } else {
    narrower <- abgd_narrower_width(x$settings$gap_widths)
    cat(sprintf("No barcode gap found at any prior (gap width %s): all samples form one group%s\n",
                paste(x$settings$gap_widths, collapse = ", "),
                if (is.na(narrower)) "" else sprintf("; try gap_width = %s", narrower)))
  }
  cat(sprintf("Conclusion: %s (%s; see ?verdicts).\n", plural(x$n_species, "group"), x$verdict$text))
  invisible(x)
}

abgd_gap_table_text <- function(table) {
  shown <- table
  shown$prior <- signif(shown$prior, 4)
  shown[-1L] <- lapply(shown[-1L], function(v) ifelse(is.na(v), "-", as.character(v)))
  shown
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
                 gap_found = object$gap_found, gap_table = object$gap_table,
                 sizes = table(object$delimitation$species, dnn = NULL),
                 verdict = object$verdict),
            class = "summary.abgd")
}

#' @rdname print.abgd
#' @export
print.summary.abgd <- function(x, ...) {
  if (ncol(x$gap_table) > 2L) {
    cat("Groups of the recursive partition by prior and gap width:\n")
    print(abgd_gap_table_text(x$gap_table), row.names = FALSE)
    cat("\n")
  }
  print(x$table, row.names = FALSE)
  if (!isTRUE(x$gap_found)) cat("No barcode gap found at any prior.\n")
  if (!is.null(x$verdict)) cat(sprintf("Conclusion: %s\n", x$verdict$text))
  cat(sprintf("Concluded %s; sizes:\n", plural(length(x$sizes), "group")))
  print(x$sizes)
  invisible(x)
}

#' One ABGD partition as a data frame
#'
#' @param x An `"abgd"` object from [abgd()].
#' @param row.names,optional Not used (part of the generic).
#' @param prior A prior value reached by the run (as printed, to 4
#'   significant digits): the partition at that prior. `NULL` (the default)
#'   gives the conclusion (see [verdicts]): the chosen partition, or one group
#'   when the counts never settle. A prior that was not reached is
#'   an error that lists the reached ones.
#' @param partition `"recursive"` (the default, the partition ABGD recommends)
#'   or `"initial"`.
#' @param gap_width With several gap widths, the one whose run to use; by
#'   default the run of the chosen delimitation.
#' @param ... Not used; an unknown argument is an error.
#' @return A data frame with one row per sample in the input's order: `label`
#'   and `species` (integers from 1 in order of first appearance).
#' @examples
#' res <- abgd(system.file("extdata", "example.fasta", package = "sorvaten"), gap_width = 1)
#' head(as.data.frame(res))
#' head(as.data.frame(res, prior = 0.001, partition = "initial"))
#' @export
as.data.frame.abgd <- function(x, row.names = NULL, optional = FALSE, prior = NULL,
                               partition = c("recursive", "initial"), gap_width = NULL, ...) {
  check_dots_empty(..., fn = "as.data.frame.abgd()")
  partition <- check_choice(partition, c("recursive", "initial"), "partition")
  run <- x
  if (!is.null(gap_width)) {
    widths <- vapply(x$runs, `[[`, 1, "gap_width")
    k <- which(abs(widths - check_number(gap_width, "gap_width")) < 1e-12)
    if (!length(k)) {
      stop(sprintf("as.data.frame.abgd(): gap width %s was not run (run: %s)", format(gap_width),
                   paste(widths, collapse = ", ")), call. = FALSE)
    }
    run <- x$runs[[k]]
  }
  if (is.null(prior) && is.null(gap_width) && partition == "recursive") return(x$delimitation)
  column <- if (is.null(prior) && is.null(gap_width)) x$chosen else if (is.null(prior)) {
    abgd_choose(run)
  } else {
    prior <- check_number(prior, "prior", lower = 0, lower_open = TRUE)
    k <- abgd_prior_column(run$priors, prior)
    if (is.na(k)) {
      stop(sprintf("as.data.frame.abgd(): prior %s was not reached; the reached priors are %s",
                   format(prior), paste(signif(run$priors, 4), collapse = ", ")), call. = FALSE)
    }
    k
  }
  delimitation_frame(x$labels, run[[partition]][, column])
}

#' Plot an ABGD result
#'
#' Two panels: the histogram of the pairwise distances, and the number of
#' groups of the initial and the recursive partition against the prior (log
#' scale), with the chosen prior marked.
#'
#' @param x An `"abgd"` object from [abgd()].
#' @param breaks Passed to [graphics::hist()] for the distance histogram. By
#'   default (`NULL`) about 50 bins, each a whole number of distance steps
#'   wide: distances between aligned sequences come in steps of about one
#'   difference over the alignment length, and bins that do not follow the
#'   step leave evenly spaced empty bins that look like gaps.
#' @param ... Further graphical parameters for the second panel.
#' @return `x`, invisibly.
#' @examples
#' res <- abgd(system.file("extdata", "example.fasta", package = "sorvaten"), gap_width = 1)
#' plot(res)
#' @export
plot.abgd <- function(x, breaks = NULL, ...) {
  if (is.null(x$distances)) {
    abort(paste("`x` keeps no distances (delimit() drops ABGD's matrix above 8192 samples);",
                "run abgd() on the alignment to plot them"))
  }
  heading <- verdict_heading(x, "group")
  old <- graphics::par(mfrow = c(1, 2), oma = c(0, 0, length(heading) + 0.2, 0))
  on.exit(graphics::par(old))
  d <- x$distances[lower.tri(x$distances)]
  if (length(d) > 0L) {
    distance_histogram(d, breaks)
  } else {
    graphics::plot.new()
    graphics::title(main = "Pairwise distances", sub = "(fewer than two samples)")
  }
  # room above the counts, so that the legend never covers a point
  counts <- range(c(1, x$n_init, x$n_rec))
  ylim <- c(counts[1L], counts[2L] + 0.22 * max(1, diff(counts)))
  graphics::plot(x$priors, x$n_rec, log = "x", type = "b", pch = 19, ylim = ylim,
                 xlab = "prior (largest intraspecific distance)", ylab = "number of groups",
                 main = "Groups by prior", ...)
  graphics::lines(x$priors, x$n_init, type = "b", pch = 1, lty = 2)
  # the priors over which the best split holds
  held <- if (is.null(x$held)) abgd_held(x$n_init, x$priors, x$chosen) else x$held
  graphics::rect(held$first, graphics::par("usr")[3L], held$last, graphics::par("usr")[4L],
                 col = grDevices::adjustcolor("grey50", 0.15), border = NA)
  graphics::abline(v = x$priors[x$chosen], col = "grey50", lty = 3)
  graphics::legend("topright", legend = c("recursive", "initial", "best split"), pch = c(19, 1, NA),
                   lty = c(1, 2, 3), col = c("black", "black", "grey50"), bty = "n", horiz = TRUE,
                   cex = 0.8, inset = c(0, 0.01))
  draw_verdict_heading(heading)
  invisible(x)
}
