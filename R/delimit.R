# One call from an alignment to compared species: the field's recipe (distance
# methods on every sample, tree methods on the distinct haplotypes with the
# tree each needs, the answers brought back to every sample and put side by
# side), run by the package's own user functions.

delimit_methods <- c("ABGD", "ASAP", "GMYC", "bGMYC", "PTP", "mPTP")

# The arguments that delimit() itself gives each method: `settings` may not
# set them.
delimit_reserved <- list(ABGD = "x", ASAP = "x", GMYC = "tree", bGMYC = "tree",
                         PTP = c("tree", "method"), mPTP = c("tree", "method"))

# ABGD's relative gap widths tried in turn, from the strictest. 1.5 is the
# publication's default: a gap must be half as steep again as the steepest
# rise below the prior. Its slope windows start at a tenth of all pairs, so
# with few samples per species (fewer within-species pairs than that) it
# confirms no gap. At 1 a gap need only match that rise, and at 0.5 half of
# it; below that nearly any step in the sorted distances would pass, so the
# search stops there. abgd() keeps the first width that finds a gap, and the
# result says which.
delimit_gap_widths <- c(1.5, 1, 0.5)

#' Delimit species with every method in one call
#'
#' Runs the usual recipe of a species-delimitation study on an alignment and
#' compares the answers: the distance methods ([abgd()], [asap()]) on every
#' sample; the tree methods ([gmyc()], [bgmyc()], [ptp()]) on the distinct
#' haplotypes ([collapse_haplotypes()]), each on the kind of tree it needs,
#' with their delimitations carried back to every sample
#' ([expand_haplotypes()]); then [delimitations()] side by side, scored
#' against known species when a `reference` is given. No method logic lives
#' here: each step calls the user function a script would call, and the
#' result records that script (`code`).
#'
#' @section The defaults and what they assume:
#' \describe{
#'   \item{Haplotypes}{Tree methods see one tip per distinct sequence: GMYC
#'     reads identical sequences (tip branches of length zero) as coalescence
#'     at the present, which its model does not allow, and PTP counts no
#'     substitution on them. Samples are identical when their sequences match
#'     letter for letter (see [collapse_haplotypes()]).}
#'   \item{ABGD}{K80 distances between all samples; the relative gap widths
#'     1.5, 1 and 0.5 are tried in turn and the first that finds a barcode
#'     gap gives the delimitation (`fits$ABGD$settings$gap_width`; `print()`
#'     says which). 1.5, the publication's default, asks a gap to be half as
#'     steep again as the steepest rise in the distances below the prior; its
#'     slope windows start at a tenth of all pairs, so with few samples per
#'     species (fewer within-species pairs than that) it confirms no gap. 1
#'     asks the gap only to match that rise, 0.5 half of it; below 0.5 nearly
#'     any step in the sorted distances would pass, so the search stops
#'     there. A gap found only at 0.5 is weak evidence. The other settings
#'     are [abgd()]'s.}
#'   \item{ASAP}{the method's own p-distances between all samples, and
#'     [asap()]'s settings.}
#'   \item{Ultrametric tree (GMYC, bGMYC)}{UPGMA ([stats::hclust()] with
#'     average linkage; above 4096 haplotypes the \pkg{fastcluster}
#'     package's, when installed) of K80 distances between the haplotypes,
#'     with pairwise deletion of missing sites (the values of
#'     [ape::dist.dna()], computed once for both trees by the package's own
#'     distance kernel). UPGMA assumes a
#'     strict molecular clock: every lineage evolves at the same rate. The
#'     tree is binary (hclust joins two groups at a time), and no branch is
#'     left with length zero: haplotypes at distance zero (they differ only at
#'     ambiguous or missing sites) are joined at half the smallest distance
#'     between other haplotypes, and a join at the height of one of the
#'     groups it joins (a tie, common in barcodes that differ at one or two
#'     sites) is lifted just above it, within the first 1% of the interval to
#'     the next height; every other join keeps its height.
#'     See [ultrametric_tree()]. For rate variation among lineages give a
#'     tree dated otherwise, e.g. by BEAST or [ape::chronos()], as
#'     `ultrametric`.}
#'   \item{Substitution tree (PTP, mPTP)}{up to 2000 haplotypes, neighbour
#'     joining ([ape::nj()]) of the same distances, with negative branch
#'     lengths (an artefact of NJ) set to zero; PTP ignores branches not
#'     longer than its `minbr`. NJ assumes the distances are additive along
#'     the tree; it needs no clock. The tree is unrooted, and [ptp()] roots
#'     it in the middle of its longest tip branch. NJ takes time in the cube
#'     of the haplotypes (minutes at 4000, hours at 10^4); above 2000
#'     haplotypes PTP and mPTP get the ultrametric tree instead, rooted,
#'     built in the square of them, on which they score about as well
#'     (`bench/trees.R`). `trees$how`, the progress messages and the
#'     recorded script say which tree was built and why. See
#'     [substitution_tree()]. An ML tree, given as `tree`, is usually better;
#'     a tree given is always used as it is.}
#'   \item{PTP support}{with one substitution tree, [ptp()] also runs its MCMC
#'     (`support = TRUE`, the function's own chain settings) so that each
#'     species has a support value; `settings = list(PTP = list(support =
#'     FALSE))` skips it.}
#' }
#'
#' @section Randomness and parallel runs:
#' ASAP and bGMYC draw from R's generator and PTP's MCMC from a seed. Before
#' any method runs, one seed per method is drawn (from `set.seed(seed)` when
#' `seed` is given, else from the session's generator), always six in the
#' order of all methods, so a method's answer does not depend on which other
#' methods run, nor on how they are spread. With `parallel = TRUE` the methods
#' run as futures under the current [future::plan()], with the same results
#' as the plain loop; under a plan without workers of its own (the default,
#' sequential one) they run in the plain loop.
#'
#' @section Progress:
#' Each step signals a condition of class `"sorvaten_progress"` when it
#' starts and when it is done, with the fields `step` (`"haplotypes"`,
#' `"trees"`, a method name or `"comparison"`), `status` (`"start"` or
#' `"done"`) and, when done, `seconds`. From the trees on, `share` is the
#' share of the run done and `left` the seconds expected to remain: each
#' step's expected cost grows with the samples and haplotypes as the
#' benchmarks measured it, scaled by how long the steps so far took. The
#' trees' condition has a `note` that says which trees were built and why.
#' With `verbose = TRUE` it is a message and is shown; otherwise it is no
#' message (so that neither knitr nor [suppressMessages()] sees it) and only
#' a handler for its class sees it, e.g.
#' `withCallingHandlers(delimit(x), sorvaten_progress = function(m) ...)`.
#' Under `parallel = TRUE` the methods' `"done"` conditions come as each
#' future is collected.
#'
#' @param x The alignment: an `ape` `DNAbin` matrix or list, a character
#'   matrix of bases, a `phangorn` `phyDat`, or the path of an aligned FASTA
#'   file (checked as by every function of the package; see [sorvaten]).
#' @param methods The methods to run, among `"ABGD"`, `"ASAP"`, `"GMYC"`,
#'   `"bGMYC"`, `"PTP"` and `"mPTP"`; by default all, in that order, which is
#'   the order of the columns of the result.
#' @param tree The tree(s) for PTP and mPTP, in substitutions per site: a
#'   `phylo`, a `multiPhylo` (the analysis then runs on every tree and reports
#'   the co-assignment over them), or the path of a Newick or NEXUS file.
#'   Its tips are the haplotypes (named as [collapse_haplotypes()] names them,
#'   after their first sample) or all samples (the copies of a haplotype are
#'   then dropped). `NULL`: the default tree (see below).
#' @param ultrametric The same for GMYC and bGMYC: ultrametric tree(s).
#' @param reference Known species, to score the methods with [match_ratio()]
#'   and draw in the figure: a vector of species named by sample label, a
#'   data frame with columns `label` and `species`, or the path of a CSV file
#'   with those columns. It must cover every sample.
#' @param settings A list of extra arguments for each method's function,
#'   named by method, e.g. `list(bGMYC = list(n_iter = 5000), ABGD =
#'   list(gap_width = 1))`. They replace delimit()'s defaults.
#' @param verbose Show progress messages (default: in interactive sessions).
#' @param parallel Run the methods as futures under the current
#'   [future::plan()] (needs the \pkg{future} package). Default `FALSE`.
#' @param seed `NULL`, or a whole number from which the methods' seeds are
#'   drawn; the session's generator is then left untouched.
#' @return An object of class `"delimit"`: a list with
#'   \item{delimitations}{the [delimitations()] of all samples, one column
#'     per method in the order of `methods` (with bGMYC's co-assignment, and
#'     that of a method run on many trees, as support);}
#'   \item{fits}{each method's own result, named by method (for the tree
#'     methods, on the haplotypes);}
#'   \item{haplotypes}{the [collapse_haplotypes()] result;}
#'   \item{trees}{a list of `ultrametric` (given to GMYC and bGMYC),
#'     `substitution` (given to PTP and mPTP) and `ultrametric_all` (the
#'     ultrametric tree with every sample, its copies of a haplotype joined
#'     beside it at age zero, for the figure), each `NULL` when not used;
#'     and `how`, how each tree used came to be, named by kind;}
#'   \item{model}{the distance model of the trees that delimit() built
#'     (`"K80"`), or `NULL` when it built none;}
#'   \item{reference}{the reference species named by sample, or `NULL`;}
#'   \item{timings}{a data frame of `step` and `seconds`;}
#'   \item{code}{the same analysis as step-by-step R code:
#'     `cat(res$code, sep = "\n")` prints a script to rerun or adapt;}
#'   \item{seeds}{the seed each method ran with (where it uses one);}
#'   \item{call}{the call.}
#' @seealso [print.delimit()], [plot.delimit()], [write_spart()] to export
#'   the partitions.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
#' res <- delimit(fasta, reference = truth, seed = 1,
#'                settings = list(bGMYC = list(n_iter = 5000, burnin = 1000, thin = 20)))
#' res
#' head(as.data.frame(res))
#' plot(res)
#' cat(res$code, sep = "\n")
#' @export
delimit <- function(x, methods = c("ABGD", "ASAP", "GMYC", "bGMYC", "PTP", "mPTP"),
                    tree = NULL, ultrametric = NULL, reference = NULL, settings = list(),
                    verbose = interactive(), parallel = FALSE, seed = NULL) {
  enter("delimit")
  call <- match.call()
  methods <- delimit_check_methods(methods)
  settings <- delimit_check_settings(settings)
  verbose <- check_flag(verbose, "verbose")
  parallel <- check_flag(parallel, "parallel")
  seed <- check_seed(seed)
  if (parallel && !requireNamespace("future", quietly = TRUE)) {
    warn("`parallel = TRUE` needs the future package; the methods run one after the other")
    parallel <- FALSE
  }
  clock <- delimit_clock(verbose)

  alignment <- as_alignment(x, "x")
  labels <- rownames(alignment)
  reference_arg <- reference
  if (!is.null(reference)) reference <- delimit_reference(reference, labels)
  needs_ultrametric <- any(c("GMYC", "bGMYC") %in% methods)
  needs_substitution <- any(c("PTP", "mPTP") %in% methods)
  if (!is.null(ultrametric) && !needs_ultrametric) warn("`ultrametric` is not used: neither GMYC nor bGMYC runs")
  if (!is.null(tree) && !needs_substitution) warn("`tree` is not used: neither PTP nor mPTP runs")

  haplotypes <- clock$step("haplotypes", collapse_haplotypes(alignment))
  clock$plan(delimit_plan(methods, nrow(alignment), length(haplotypes$counts),
                          build_trees = (needs_ultrametric && is.null(ultrametric)) ||
                            (needs_substitution && is.null(tree)),
                          nj = needs_substitution && is.null(tree) &&
                            substitution_method(length(haplotypes$counts))$method == "nj"))
  built <- clock$step("trees", {
    built <- delimit_trees(haplotypes, tree, ultrametric, needs_ultrametric, needs_substitution)
    clock$note("trees", trees_note(built))
    built
  })

  # one seed per method, always all six in a fixed order
  seeds <- stats::setNames(with_seed(seed, sample.int(.Machine$integer.max, length(delimit_methods))),
                           delimit_methods)
  calls <- lapply(methods, function(m) delimit_method_call(m, built, settings[[m]], seeds[[m]], parallel))
  names(calls) <- methods
  runs <- delimit_run_methods(calls, alignment, built, parallel, clock)

  comparison <- clock$step("comparison", {
    expanded <- lapply(methods, function(m) {
      delimit_expand(runs[[m]], on_haplotypes = calls[[m]]$data != "alignment", haplotypes)
    })
    names(expanded) <- methods
    frames <- lapply(expanded, `[[`, "delimitation")
    support <- Filter(Negate(is.null), lapply(expanded, `[[`, "support"))
    do.call(delimitations, c(frames, list(support = if (length(support)) support)))
  })

  trees <- list(ultrametric = built$ultrametric, substitution = built$substitution,
                ultrametric_all = if (!is.null(built$ultrametric)) {
                  all_samples_tree(first_tree(built$ultrametric), haplotypes)
                },
                how = trees_how(built))
  structure(list(delimitations = comparison, fits = runs, haplotypes = haplotypes, trees = trees,
                 model = built$model, reference = reference, timings = clock$timings(),
                 code = delimit_code(x, methods, calls, built, reference_arg),
                 seeds = seeds[intersect(methods, c("ASAP", "bGMYC", "PTP", "mPTP"))],
                 call = call),
            class = "delimit")
}

# ---- arguments -------------------------------------------------------------

# The methods' own names for `x`, matched without regard to case ("abgd",
# "mptp"); NA for a name of no method.
canonical_methods <- function(x) delimit_methods[match(tolower(x), tolower(delimit_methods))]

# A list whose elements all have names (an empty list has none to give).
is_named_list <- function(x) {
  is.list(x) && (length(x) == 0L || (!is.null(names(x)) && all(nzchar(names(x)))))
}

delimit_check_methods <- function(methods) {
  if (!is.character(methods) || length(methods) == 0L || anyNA(methods)) {
    arg_fail("methods", paste("one or more of", paste0('"', delimit_methods, '"', collapse = ", ")))
  }
  known <- canonical_methods(methods)
  if (anyNA(known)) {
    abort(sprintf("`methods`: unknown method%s %s; choose among %s",
                  if (sum(is.na(known)) > 1L) "s" else "", listing(methods[is.na(known)]),
                  paste(delimit_methods, collapse = ", ")))
  }
  if (anyDuplicated(known)) abort(sprintf("`methods` names %s twice", known[anyDuplicated(known)]))
  known
}

delimit_check_settings <- function(settings) {
  if (is.null(settings)) return(list())
  if (!is_named_list(settings)) {
    arg_fail("settings", "a list named by method, e.g. list(bGMYC = list(n_iter = 5000))")
  }
  known <- canonical_methods(names(settings))
  if (anyNA(known)) {
    abort(sprintf("`settings` names %s, which %s no method; name them among %s",
                  listing(names(settings)[is.na(known)]), if (sum(is.na(known)) > 1L) "are" else "is",
                  paste(delimit_methods, collapse = ", ")))
  }
  names(settings) <- known
  for (m in known) {
    s <- settings[[m]]
    if (!is_named_list(s)) {
      arg_fail(sprintf("settings$%s", m), "a named list of arguments, e.g. list(seed = 1)")
    }
    fn <- delimit_method_call(m, list(substitution = NULL), list(), NULL, FALSE)$fn
    unknown <- setdiff(names(s), names(formals(getExportedValue("sorvaten", fn))))
    if (length(unknown)) {
      abort(sprintf("`settings$%s` names %s, which %s() does not take; see ?%s", m, listing(unknown), fn, fn))
    }
    taken <- intersect(names(s), delimit_reserved[[m]])
    if (length(taken)) {
      abort(sprintf("`settings$%s` sets %s, which delimit() gives itself%s", m, listing(taken),
                    if ("tree" %in% taken) "; give trees as `tree` or `ultrametric`" else ""))
    }
  }
  settings
}

# The reference as a vector of species named by sample, in the samples' order.
delimit_reference <- function(reference, labels) {
  if (is_file_path(reference)) {
    path <- check_file(reference, "reference")
    check_text_file(path, "reference", "CSV", "CSV")
    reference <- tryCatch(utils::read.csv(path, stringsAsFactors = FALSE, strip.white = TRUE),
                          error = function(e) abort(sprintf("`reference`: cannot read '%s' as CSV: %s",
                                                            path, conditionMessage(e))))
    if (!all(c("label", "species") %in% names(reference))) {
      abort(sprintf("`reference`: '%s' needs the columns `label` and `species` (it has %s)", path,
                    listing(names(reference))))
    }
  }
  stats::setNames(reference_species(reference, labels), labels)
}

# ---- progress and timings --------------------------------------------------

# Signals one progress condition of class "sorvaten_progress". When verbose
# it is a message, shown unless muffled; otherwise it is a plain condition of
# that class, which only a handler for it sees (not the handlers of every
# message, such as knitr's or suppressMessages()). Either way a handler may
# muffle it with invokeRestart("muffleMessage").
signal_progress <- function(step, status, seconds = NULL, verbose = FALSE, note = NULL, share = NULL,
                            left = NULL) {
  text <- if (status == "start") sprintf("delimit: %s ...", step) else
    sprintf("delimit: %s done (%.2f s)", step, seconds)
  if (!is.null(note)) text <- paste0(text, ": ", note)
  if (!is.null(share)) text <- paste0(text, sprintf("; %s", progress_text(share, left)))
  cond <- structure(class = c("sorvaten_progress", if (verbose) "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL, step = step, status = status,
                         seconds = seconds, note = note, share = share, left = left))
  if (verbose) {
    message(cond)
  } else {
    withRestarts(signalCondition(cond), muffleMessage = function() NULL)
  }
  invisible()
}

# Times the steps and signals their progress. Once the plan (the expected
# seconds of every step, delimit_plan()) is known, each message also says the
# share of the run done and the time left: the plan of the steps to come,
# scaled by how the steps so far compared with theirs.
delimit_clock <- function(verbose) {
  steps <- character(0)
  seconds <- numeric(0)
  plan <- NULL
  notes <- list()
  outlook <- function() {
    if (is.null(plan)) return(list())
    done <- names(plan) %in% steps
    expected <- sum(plan[done])
    pace <- if (expected > 0) sum(seconds[steps %in% names(plan)]) / expected else 1
    list(share = sum(plan[done]) / sum(plan), left = pace * sum(plan[!done]))
  }
  record <- function(step, elapsed) {
    steps <<- c(steps, step)
    seconds <<- c(seconds, elapsed)
    o <- outlook()
    signal_progress(step, "done", elapsed, verbose, note = notes[[step]], share = o$share, left = o$left)
  }
  start <- function(step) {
    o <- outlook()
    signal_progress(step, "start", verbose = verbose, share = o$share, left = o$left)
  }
  list(
    step = function(step, expr) {
      start(step)
      begun <- proc.time()[["elapsed"]]
      value <- expr
      record(step, proc.time()[["elapsed"]] - begun)
      value
    },
    start = start,
    record = record,
    plan = function(expected) plan <<- expected,
    note = function(step, text) notes[[step]] <<- text,
    timings = function() data.frame(step = steps, seconds = seconds, stringsAsFactors = FALSE)
  )
}

# "40% done, about 2 min 10 s left"
progress_text <- function(share, left) {
  left <- round(left)
  when <- if (left < 60) sprintf("%d s", left) else if (left < 3600) {
    sprintf("%d min %d s", left %/% 60, left %% 60)
  } else sprintf("%d h %d min", left %/% 3600, (left %% 3600) %/% 60)
  sprintf("%d%% done, about %s left", floor(100 * share), when)
}

# The expected seconds of each step of a run, on this package's own
# benchmark machine (2 cores; bench/delimit.R): only their proportions
# matter, since the time left is scaled by how the run has gone so far. Fitted
# to runs of 10^3 and 10^4 tree-shaped barcodes (518 and 5010 haplotypes):
# the distance methods grow with the square of the samples (ASAP's grouping
# about linearly below 10^4), the trees with the square of the haplotypes
# (neighbour joining with their cube), the tree methods a little faster than
# linearly with the haplotypes.
delimit_plan <- function(methods, samples, haplotypes, build_trees, nj) {
  n <- samples
  h <- haplotypes
  cost <- c(
    trees = if (build_trees) 2.4e-6 * h^2 + if (nj) 5e-9 * h^3 else 0 else 0,
    ABGD = 6e-6 * n^2, ASAP = 0.02 * n + 5.6e-6 * n^2,
    GMYC = 1.6e-6 * h^2, bGMYC = 1.2e-2 * h,
    PTP = 1.6e-3 * h + 1.5e-6 * h^2, mPTP = 1.4e-3 * h + 1.6e-6 * h^2,
    comparison = 0.4)
  cost <- pmax(cost, 0.05)
  cost[c("trees", methods, "comparison")]
}

# ---- the methods -----------------------------------------------------------

# What runs for one method: the user function, its data ("alignment",
# "ultrametric" or "substitution") and its arguments beyond the data.
delimit_method_call <- function(method, built, user, seed, parallel) {
  one_tree <- !inherits(built$substitution, "multiPhylo")
  method_call <- switch(method,
    ABGD = list(fn = "abgd", data = "alignment", args = list(gap_width = delimit_gap_widths)),
    ASAP = list(fn = "asap", data = "alignment", args = list(seed = seed)),
    GMYC = list(fn = "gmyc", data = "ultrametric", args = list(parallel = parallel)),
    bGMYC = list(fn = "bgmyc", data = "ultrametric", args = list(parallel = parallel, seed = seed)),
    PTP = list(fn = "ptp", data = "substitution",
               args = c(list(method = "single"), if (one_tree) list(support = TRUE, seed = seed),
                        list(parallel = parallel))),
    mPTP = list(fn = "ptp", data = "substitution",
                args = c(list(method = "multi"), if (one_tree) list(support = TRUE, seed = seed),
                         list(parallel = parallel))))
  method_call$args[names(user)] <- user
  method_call
}

# Runs every method, one after the other or as futures; returns the fits.
delimit_run_methods <- function(calls, alignment, built, parallel, clock) {
  data <- list(alignment = alignment, ultrametric = built$ultrametric, substitution = built$substitution)
  kinds <- RNGkind()
  task <- function(m) {
    method_call <- calls[[m]]
    start <- proc.time()[["elapsed"]]
    fit <- delimit_one(method_call, data[[method_call$data]], m, kinds)
    list(fit = fit, seconds = proc.time()[["elapsed"]] - start)
  }
  methods <- names(calls)
  if (parallel && has_future_workers()) {
    for (m in methods) clock$start(m)
    futures <- lapply(methods, function(m) {
      future::future(task(m), seed = TRUE, packages = "sorvaten",
                     globals = list(task = task, m = m))
    })
    results <- lapply(seq_along(methods), function(i) {
      out <- future::value(futures[[i]])
      clock$record(methods[i], out$seconds)
      out
    })
  } else {
    results <- lapply(methods, function(m) {
      clock$start(m)
      out <- task(m)
      clock$record(m, out$seconds)
      out
    })
  }
  stats::setNames(lapply(results, `[[`, "fit"), methods)
}

# One method under the session's generator kinds (a future's worker may use
# another), with the session's generator left as it was. Its errors and
# warnings say which method they come from.
delimit_one <- function(method_call, data, method, kinds) {
  # a fresh worker has not loaded ape, whose methods the alignment needs
  loadNamespace("ape")
  keep_rng_state()
  RNGkind(kinds[1], kinds[2], kinds[3])
  fn <- getExportedValue("sorvaten", method_call$fn)
  first <- if (method_call$data == "alignment") "x" else "tree"
  # the methods call their tree `tree`; delimit() calls GMYC's `ultrametric`
  said <- function(text) {
    text <- strip_caller(text)
    if (method_call$data == "ultrametric") text <- gsub("`tree", "`ultrametric", text, fixed = TRUE)
    text
  }
  withCallingHandlers(
    do.call(fn, c(stats::setNames(list(data), first), method_call$args)),
    warning = function(w) {
      warning(sprintf("delimit(): %s: %s", method, said(conditionMessage(w))), call. = FALSE)
      invokeRestart("muffleWarning")
    },
    error = function(e) {
      stop(sprintf("delimit(): %s failed: %s", method, said(conditionMessage(e))), call. = FALSE)
    })
}

# A message without the "fn(): " of the function that raised it. In a
# future's worker the function in charge is the method's own, not delimit().
strip_caller <- function(text) sub("^[a-z_.]+\\(\\): ", "", text)

# A method's delimitation of every sample, and its co-assignment over every
# sample when it has one.
delimit_expand <- function(fit, on_haplotypes, haplotypes) {
  frame <- if (on_haplotypes) expand_haplotypes(fit, haplotypes) else
    structure(fit$delimitation, verdict = result_verdict(fit))
  support <- fit$coassignment
  if (!is.null(support) && on_haplotypes) support <- expand_coassignment(support, haplotypes)
  list(delimitation = frame, support = support)
}

# A co-assignment of haplotypes as one of samples: two samples are together as
# often as their haplotypes.
expand_coassignment <- function(m, haplotypes) {
  index <- match(haplotypes$map$haplotype, rownames(m))
  out <- m[index, index, drop = FALSE]
  dimnames(out) <- list(haplotypes$map$label, haplotypes$map$label)
  out
}

# ---- the recorded code -----------------------------------------------------

# The analysis as a script: the same calls, step by step.
delimit_code <- function(x, methods, calls, built, reference) {
  deparsed <- function(value) paste(deparse(value, width.cutoff = 500L), collapse = " ")
  args_text <- function(args) {
    if (!length(args)) return("")
    paste0(", ", paste(sprintf("%s = %s", names(args), vapply(args, deparsed, "")), collapse = ", "))
  }
  data_line <- if (is_file_path(x)) sprintf("x <- %s", deparsed(x)) else
    "x <- alignment  # the alignment given to delimit()"
  code <- c("library(sorvaten)", data_line, "haplotypes <- collapse_haplotypes(x)")
  uses <- vapply(calls, `[[`, "", "data")
  for (kind in c("ultrametric", "substitution")) {
    if (!any(uses == kind)) next
    if (built$given[[kind]]) {
      arg <- if (kind == "ultrametric") "ultrametric" else "tree"
      code <- c(code, sprintf("%s <- %s  # the tree(s) given as `%s`", kind, arg, arg))
      if (built$reduced[[kind]]) {
        code <- c(code, sprintf("%s <- ape::keep.tip(%s, names(haplotypes$counts))", kind, kind))
      }
    } else if (kind == "substitution" && !is.null(built$substitution_method)) {
      code <- c(code, substitution_code(built$substitution_method))
    } else {
      code <- c(code, sprintf("%s <- %s(haplotypes)", kind,
                              if (kind == "ultrametric") "ultrametric_tree" else "substitution_tree"))
    }
  }
  code <- c(code, "fits <- list()")
  for (m in methods) {
    method_call <- calls[[m]]
    data_name <- if (method_call$data == "alignment") "x" else method_call$data
    code <- c(code, sprintf("fits$%s <- %s(%s%s)", m, method_call$fn, data_name, args_text(method_call$args)))
  }
  code <- c(code, "# tree methods ran on the haplotypes: back to every sample")
  frames <- vapply(methods, function(m) {
    if (calls[[m]]$data == "alignment") sprintf("%s = fits$%s", m, m) else
      sprintf("%s = expand_haplotypes(fits$%s, haplotypes)", m, m)
  }, "")
  supported <- methods[vapply(methods, function(m) {
    m == "bGMYC" || (calls[[m]]$data != "alignment" && inherits(built[[calls[[m]]$data]], "multiPhylo"))
  }, TRUE)]
  if (length(supported)) {
    code <- c(code, "copies <- haplotypes$map$haplotype",
              "as_samples <- function(m) {",
              "  m <- m[copies, copies]",
              "  dimnames(m) <- list(haplotypes$map$label, haplotypes$map$label)",
              "  m",
              "}")
  }
  support_text <- if (length(supported)) {
    sprintf(",\n  support = list(%s)", paste(sprintf("%s = as_samples(fits$%s$coassignment)", supported,
                                                     supported), collapse = ", "))
  } else ""
  code <- c(code, sprintf("compared <- delimitations(\n  %s%s)", paste(frames, collapse = ",\n  "),
                          support_text), "compared")
  if (!is.null(reference)) {
    code <- c(code, if (is_file_path(reference)) sprintf("reference <- read.csv(%s)", deparsed(reference)) else
      "# reference: the known species given to delimit()",
      "match_ratio(compared, reference)")
  }
  unlist(strsplit(code, "\n", fixed = TRUE))
}

# ---- methods of the result -------------------------------------------------

#' Print, summarise, draw and extract a delimit() result
#'
#' `print()` gives the comparison: the samples and haplotypes, each method's
#' number of species with its verdict (ABGD's gap width, the tests of GMYC
#' and PTP), the match ratio against the reference when there is one, and the
#' agreement between the methods. `summary()` returns one row per method,
#' with the seconds it took.
#' `plot()` draws the standard figure ([plot.delimitations()]) on the
#' ultrametric tree of all samples (`trees$ultrametric_all`), with the
#' reference. `as.data.frame()` gives `label` and one column per method.
#'
#' @param x,object A `"delimit"` object from [delimit()].
#' @param tree For `plot()`: another tree of all samples to draw on.
#' @param row.names,optional Not used (part of the generic).
#' @param ... `plot()`: further arguments to [plot.delimitations()] (e.g.
#'   `consensus = TRUE`); otherwise not used.
#' @return `print()` and `plot()` return `x` invisibly (`plot()` with the
#'   figure's layout as attribute `"figure"`); `summary()` a data frame of
#'   class `"summary.delimit"` with one row per method: `method`, `species`,
#'   `verdict`, `seconds` and, with a reference, `match_ratio`;
#'   `as.data.frame()` the table of [delimitations()].
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' res <- delimit(fasta, methods = c("ABGD", "GMYC", "mPTP"))
#' res
#' summary(res)
#' plot(res)
#' @export
print.delimit <- function(x, ...) {
  h <- x$haplotypes
  cat(sprintf("Species delimitation of %d samples (%d haplotypes) by %d method%s\n",
              nrow(h$map), length(h$counts), length(x$fits), if (length(x$fits) == 1L) "" else "s"))
  s <- summary(x)
  shown <- data.frame(method = s$method, species = s$species, verdict = s$verdict,
                      stringsAsFactors = FALSE)
  if (!is.null(s$match_ratio)) shown$match_ratio <- round(s$match_ratio, 3)
  print(shown, row.names = FALSE, right = FALSE)
  weak <- unsupported_methods(x$delimitations)
  if (length(weak)) {
    cat(sprintf("Not supported by %s own verdict (left out of consensus_delimitation() by default): %s\n",
                if (length(weak) == 1L) "its" else "their", paste(weak, collapse = ", ")))
  }
  if (length(x$fits) > 1L) {
    cat("\n")
    print(agreement(x$delimitations))
  }
  cat("\nAlso held: $trees, $fits, $timings and the script of the analysis, $code\n")
  invisible(x)
}

#' @rdname print.delimit
#' @export
summary.delimit <- function(object, ...) {
  methods <- names(object$fits)
  verdicts <- vapply(methods, function(m) delimit_verdict(object$fits[[m]], m, object$trees), "")
  seconds <- object$timings$seconds[match(methods, object$timings$step)]
  out <- data.frame(method = methods, species = unname(object$delimitations$n_species[methods]),
                    verdict = unname(verdicts), seconds = seconds, stringsAsFactors = FALSE)
  if (!is.null(object$reference)) {
    out$match_ratio <- match_ratio(object$delimitations, object$reference)$match_ratio
  }
  class(out) <- c("summary.delimit", "data.frame")
  out
}

#' @export
print.summary.delimit <- function(x, ...) {
  shown <- structure(x, class = "data.frame")
  shown$seconds <- round(shown$seconds, 2)
  if (!is.null(shown$match_ratio)) shown$match_ratio <- round(shown$match_ratio, 3)
  print(shown, row.names = FALSE, right = FALSE)
  invisible(x)
}

# One line on how far a method's answer can be trusted.
delimit_verdict <- function(fit, method, trees) {
  many <- !is.null(fit$trees)
  switch(method,
    ABGD = if (fit$gap_found) sprintf("gap found with gap width %s", format(fit$settings$gap_width)) else
      sprintf("no gap at gap width %s", paste(fit$settings$gap_widths, collapse = ", ")),
    ASAP = sprintf("best partition, p %s, %s alpha = %g", p_text(fit$partitions$proba[1L]),
                   if (fit$partitions$proba[1L] < fit$alpha) "below" else "not below", fit$alpha),
    GMYC = paste0(if (fit$significant) "test significant" else "test not significant",
                  sprintf(", p %s", p_text(fit$p_value)),
                  if (many) sprintf(", %d to %d species over %d trees", fit$species_interval[1L],
                                    fit$species_interval[2L], nrow(fit$trees)) else ""),
    bGMYC = {
      interval <- count_interval(fit$samples$species)
      sprintf("95%% interval %d to %d species", interval[1L], interval[2L])
    },
    paste0(if (fit$significant) sprintf("test significant, p %s", p_text(fit$p_value)) else
      sprintf("test failed (best: %d species)", fit$ml_species),
      if (!is.null(fit$asv) && nrow(fit$asv)) sprintf(", support %.2f", mean(fit$asv$asv)) else "",
      if (many) sprintf(", %d to %d species over %d trees", fit$species_interval[1L],
                        fit$species_interval[2L], nrow(fit$trees)) else ""))
}

# "= 0.0123", or "< 1e-16" for a p-value that underflows.
p_text <- function(p) if (is.na(p)) "= NA" else if (p < 1e-16) "< 1e-16" else sprintf("= %.3g", p)

#' @rdname print.delimit
#' @export
plot.delimit <- function(x, tree = NULL, ...) {
  if (is.null(tree)) tree <- x$trees$ultrametric_all
  if (is.null(tree)) {
    stop("plot.delimit(): no ultrametric tree was used (neither GMYC nor bGMYC ran); give `tree`",
         call. = FALSE)
  }
  figure <- graphics::plot(x$delimitations, tree, reference = x$reference, ...)
  invisible(structure(x, figure = figure))
}

#' @rdname print.delimit
#' @export
as.data.frame.delimit <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots_empty(..., fn = "as.data.frame.delimit()")
  x$delimitations$table
}
