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

# The level of PTP's and mPTP's tests in delimit(). ptp()'s own default,
# 0.001, missed two species of five samples each, 5% apart, in most of the
# accuracy benchmark's data sets (p between 0.001 and 0.01), and spider's
# D. schauinslandi. The price: with PTP and mPTP at 0.01, the consensus
# took 6% of the single populations of the choosing seeds for several
# species, at 0.001 3%.
delimit_ptp_alpha <- 0.01

# Above this many samples a run keeps no n x n matrix it can do without:
# ABGD's and ASAP's distances are not kept, bGMYC's co-assignment stays that
# of the haplotypes, and what each method leaves behind is freed at once.
delimit_lean_above <- 8192L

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
#'     gap at any prior gives the best split, its initial partition held over
#'     the longest run of priors (`fits$ABGD$settings$gap_width`; `print()`
#'     says which). The split counts as evidence of more than one species
#'     when that partition holds over priors spanning a 20-fold range (see
#'     [verdicts]). 1.5, the publication's default, asks a gap to be half as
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
#'     the tree; it needs no clock. delimit() roots it at its midpoint (the
#'     middle of the longest path between two tips): on the accuracy
#'     benchmark (`bench/accuracy.R`) PTP's best splits on data sets with
#'     barcode gaps matched the true species far better so (match ratio 0.76
#'     against 0.47) than with [ptp()]'s own root for an unrooted tree, the
#'     middle of its longest tip branch. A method given an outgroup in
#'     `settings` (e.g. `list(PTP = list(outgroup = labels), mPTP =
#'     list(outgroup = labels))`, any samples' labels, mapped to their
#'     haplotypes) gets the tree unrooted, and [ptp()] roots it there. PTP and
#'     mPTP test at 0.01 in delimit() (see [verdicts]). NJ takes time in the cube of the haplotypes (minutes at 4000,
#'     hours at 10^4); above 2000 haplotypes PTP and mPTP get the ultrametric
#'     tree instead, rooted, built in the square of them, on which they score
#'     about as well (`bench/trees.R`). `trees$how`, the progress messages and
#'     the recorded script say which tree was built and why. See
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
#' @section Supports from bootstrap replicates:
#' With `replicates = B`, delimit() makes B bootstrap replicates of the
#' alignment: the sites resampled with replacement. Each runs through the same
#' steps as the main run (haplotypes, distances, the trees built the same way,
#' every method with its settings), except that PTP's support MCMC is off
#' unless `settings` turns it on. The support of a species of a method (and of
#' the consensus, [consensus_delimitation()] with its defaults) is the share
#' of replicates in which exactly its samples are a species of that method; a
#' replicate on which a method fails (a warning is not a failure) is left out
#' of that method's shares and counted. `print()` lists the supports, the
#' figure writes them in the blocks where they fit, and [write_spart()] writes
#' them as subset scores of type `<method>_bootstrap`.
#'
#' The tree methods need one tree per replicate: give B trees (your own
#' bootstrap or posterior trees) as a `multiPhylo` in `tree` or
#' `ultrametric`, and replicate i uses tree i. Otherwise each replicate builds
#' its trees from its own sites, and delimit() says so.
#'
#' Each replicate draws its sites and its methods' seed from a random stream
#' of its own (L'Ecuyer-CMRG), made in advance from `seed` (or the session's
#' generator), so the supports are the same in the plain loop and under every
#' [future::plan()], worker count and chunking. With `parallel = TRUE` they
#' run as futures, one chunk of replicates per worker. The element
#' `replicates` holds `n`; `species` (one row per species of each method and
#' of the consensus: `method`, `species` numbered 1, 2, ... in order of first
#' appearance as in `as.data.frame(res$delimitations)` and SPART, `samples`
#' and `support`); `intervals` (per method,
#' the central 95% of its species counts, `lower` and `upper`, and `failed`,
#' the replicates without an answer); `counts` (replicates by method);
#' `partitions` (per method a samples by replicates matrix of species);
#' `trees` (`"given"` or `"built"` per kind); and `seeds` and `sites` (a
#' column per replicate), with which replicate i reruns as
#' `delimit(x[, sites[, i]], seed = seeds[i])` with the same arguments.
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
#' @param x The alignment or the sequences: an `ape` `DNAbin` matrix or list,
#'   a character matrix of bases, a character vector of sequences named by
#'   label, a `phangorn` `phyDat`, the path of a FASTA file (checked as by
#'   every function of the package; see [sorvaten]), or BOLD's records read
#'   by [read_bold()] (whose identifications are then the `reference`, unless
#'   one is given, and whose BINs a partition compared). Sequences that are
#'   not aligned are aligned (see `align`).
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
#'   with those columns. Samples it names no species for (absent, or with an
#'   empty species) are *unnamed*: they run with the others and are left out
#'   of the comparison (see [match_ratio()]).
#' @param settings A list of extra arguments for each method's function,
#'   named by method, e.g. `list(bGMYC = list(n_iter = 5000), ABGD =
#'   list(gap_width = 1))`. They replace delimit()'s defaults. An `outgroup`
#'   of PTP or mPTP may name any samples, e.g. every specimen of a sister
#'   species: since these methods run on the haplotypes, delimit() gives
#'   [ptp()] the haplotypes of those samples (each named after its first
#'   sample), and the recorded `code` shows them so.
#' @param verbose Show progress messages (default: in interactive sessions).
#' @param parallel Run the methods as futures under the current
#'   [future::plan()] (needs the \pkg{future} package). Default `FALSE`.
#' @param seed `NULL`, or a whole number from which the methods' seeds are
#'   drawn; the session's generator is then left untouched.
#' @param on_error What a method's failure while running does: `"continue"`
#'   (the default) keeps the other methods' results, gives the failed method
#'   the verdict "failed: <its message>" (in `print()`, the figure's notes,
#'   SPART, the script and [consensus_delimitation()]'s votes; it does not
#'   vote) and warns; `"stop"` stops at the first failure. A failure of every
#'   method is an error either way, and an interrupt always stops the run.
#'   What can be known in advance (each method's limits on the number of
#'   sequences or haplotypes, settings that contradict each other) is refused
#'   before anything long runs, all problems at once.
#' @param replicates The number of bootstrap replicates of the alignment's
#'   sites to run for the supports (see the section on them); default 0, none.
#' @param align Whether to align the sequences with [align_sequences()]
#'   (MAFFT, its ends trimmed, a frame check): `NULL` (default) aligns them
#'   when their lengths differ, with a message that says what was done;
#'   `TRUE` aligns them always; `FALSE` never (sequences of different lengths
#'   are then an error); a list gives align_sequences() its settings and
#'   aligns always, e.g. `list(trim = "none", genetic_code = 2)`.
#' @param partitions Partitions to compare with the methods that take no part
#'   in their consensus: BOLD's BINs, a taxonomy, another study's species. A
#'   named list, each a vector of groups named by sample label or a data frame
#'   with `label` and `species`; the path of a SPART file (every partition in
#'   it) or of a CSV file with `label` and one column per partition; or
#'   [read_spart()]'s result. Each must give a group to every sample. They
#'   are shown by `print()` (with the match ratio of each method against
#'   them), in `as.data.frame()`, [match_ratio()], the figure and
#'   [write_spart()], beside the methods.
#' @return An object of class `"delimit"`: a list with
#'   \item{delimitations}{the [delimitations()] of all samples, one column
#'     per method in the order of `methods` (with bGMYC's co-assignment, and
#'     that of a method run on many trees, as support; above 8192 samples
#'     it is kept as that of their haplotypes, a `"sample_coassignment"`
#'     that reads like the samples' matrix through `dim()`, `[` and
#'     `as.matrix()`, without making it);}
#'   \item{fits}{each method's own result, named by method (for the tree
#'     methods, on the haplotypes; above 8192 samples ABGD's and ASAP's
#'     results keep no `distances`: run [abgd()] or [asap()] itself to plot
#'     them); a method that failed has a
#'     `"delimit_failure"` with its `message`, and its name in the
#'     `failed` element of `delimitations`;}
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
#'   \item{seed}{the `seed` given, or `NULL`;}
#'   \item{replicates}{with `replicates` > 0, what the replicates say (see
#'     the section on them);}
#'   \item{alignment}{when delimit() aligned the sequences, the alignment it
#'     made (a `DNAbin` matrix; save it with `ape::write.dna()`), with its
#'     report as attribute `"alignment"` (see [align_sequences()]);}
#'   \item{partitions}{the partitions compared, as groups named by sample;}
#'   \item{preparation}{when the sequences were aligned or read from BOLD,
#'     what was done before the methods: `alignment` (the aligner's report),
#'     `records` (the BOLD records' counts and those left out), `text`
#'     (sentences for a methods section) and `references`;}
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
                    verbose = interactive(), parallel = FALSE, seed = NULL,
                    on_error = c("continue", "stop"), replicates = 0, align = NULL, partitions = NULL) {
  enter("delimit")
  call <- match.call()
  methods <- delimit_check_methods(methods)
  settings <- delimit_check_settings(settings)
  on_error <- check_choice(on_error, c("continue", "stop"), "on_error")
  verbose <- check_flag(verbose, "verbose")
  parallel <- check_flag(parallel, "parallel")
  seed <- check_seed(seed)
  replicates <- check_count(replicates, "replicates")
  if (parallel && !requireNamespace("future", quietly = TRUE)) {
    warn("`parallel = TRUE` needs the future package; the methods run one after the other")
    parallel <- FALSE
  }
  if (parallel) user_from_effective_user()
  clock <- delimit_clock(verbose)

  records <- NULL
  reference_arg <- reference
  if (inherits(x, "bold_records")) {
    records <- x
    if (is.null(reference)) reference <- records$reference
    partitions <- c(records$partitions, if (!is.null(partitions)) delimit_partition_list(partitions))
    x <- records$sequences
  }
  alignment <- as_alignment(x, "x", align = align)
  aligned <- attr(alignment, "alignment")
  attr(alignment, "alignment") <- NULL
  labels <- rownames(alignment)
  if (!is.null(reference)) reference <- delimit_reference(reference, labels)
  if (!is.null(partitions)) partitions <- delimit_partitions(partitions, labels)
  needs_ultrametric <- any(c("GMYC", "bGMYC") %in% methods)
  needs_substitution <- any(c("PTP", "mPTP") %in% methods)
  if (!is.null(ultrametric) && !needs_ultrametric) warn("`ultrametric` is not used: neither GMYC nor bGMYC runs")
  if (!is.null(tree) && !needs_substitution) warn("`tree` is not used: neither PTP nor mPTP runs")

  haplotypes <- clock$step("haplotypes", collapse_haplotypes(alignment))
  settings <- delimit_outgroups(settings, haplotypes)
  # what can be known before anything long runs
  cannot <- delimit_precheck(methods, haplotypes, settings)
  if (length(cannot)) {
    warning(sprintf("delimit(): %s; %s not run, the others are",
                    paste(cannot_text(cannot), collapse = "; "),
                    if (length(cannot) == 1L) "it is" else "they are"), call. = FALSE)
  }
  runnable <- setdiff(methods, names(cannot))
  needs_ultrametric <- any(c("GMYC", "bGMYC") %in% runnable)
  needs_substitution <- any(c("PTP", "mPTP") %in% runnable)
  clock$plan(delimit_plan(methods, nrow(alignment), length(haplotypes$counts),
                          build_trees = (needs_ultrametric && is.null(ultrametric)) ||
                            (needs_substitution && is.null(tree)),
                          nj = needs_substitution && is.null(tree) &&
                            substitution_method(length(haplotypes$counts))$method == "nj"))
  built <- clock$step("trees", {
    built <- delimit_trees(haplotypes, tree, ultrametric, needs_ultrametric, needs_substitution,
                           keep_unrooted = !midpoint_for(settings))
    clock$note("trees", trees_note(built))
    built
  })
  # The trees leave their distances behind (gigabytes at 10^4 haplotypes and
  # more). R would free them only when its own allocations call for it, while
  # ABGD's and ASAP's large working memory is the routines' own: free them now.
  if (length(haplotypes$counts) > 2000L) invisible(gc(verbose = FALSE))

  # one seed per method, always all six in a fixed order
  seeds <- stats::setNames(with_seed(seed, sample.int(.Machine$integer.max, length(delimit_methods))),
                           delimit_methods)
  # the replicates' streams start from the next draw, before any method runs
  replicate_start <- if (replicates > 0L) replicate_start_seed(seed)
  calls <- lapply(methods, function(m) delimit_method_call(m, built, settings[[m]], seeds[[m]], parallel,
                                                               samples = nrow(alignment)))
  names(calls) <- methods
  runs <- delimit_run_methods(calls[runnable], alignment, built, parallel, clock, on_error)
  for (m in names(cannot)) runs[[m]] <- delimit_failure(m, paste0("not run: ", cannot[[m]]))
  runs <- runs[methods]
  failed <- vapply(runs, inherits, NA, "delimit_failure")
  if (all(failed)) {
    said <- sprintf("%s: %s", methods, vapply(runs, `[[`, "", "message"))
    if (length(methods) == 1L) abort(sub(": ", " failed: ", said, fixed = TRUE))
    abort(sprintf("every method failed: %s", paste(said, collapse = "; ")))
  }
  for (m in setdiff(methods[failed], names(cannot))) {
    warning(sprintf("delimit(): %s failed: %s; the other methods' results are kept (on_error = \"stop\" stops instead)",
                    m, runs[[m]]$message), call. = FALSE)
  }

  comparison <- clock$step("comparison", {
    done <- methods[!failed]
    expanded <- lapply(done, function(m) {
      delimit_expand(runs[[m]], on_haplotypes = calls[[m]]$data != "alignment", haplotypes)
    })
    names(expanded) <- done
    frames <- lapply(expanded, `[[`, "delimitation")
    support <- Filter(Negate(is.null), lapply(expanded, `[[`, "support"))
    compared <- do.call(delimitations, c(frames, list(support = if (length(support)) support)))
    if (any(failed)) compared$failed <- lapply(runs[failed], `[[`, "message")
    # the K80 distances' single linkage, for the consensus's deep gaps: the
    # trees' when they were built; none when two sequences share no compared
    # site (the consensus then counts the tests alone)
    linkage <- if (!is.null(built$linkage)) built$linkage else {
      tryCatch(haplotype_linkage(haplotypes), error = function(e) NULL)
    }
    if (!is.null(linkage)) {
      compared$linkage <- relabel_linkage(linkage, haplotypes$map$label, compared$table$label)
    }
    compared
  })

  supports <- if (replicates > 0L) {
    clock$step("replicates", delimit_replicates(alignment, comparison, setdiff(methods, names(comparison$failed)),
                                                settings, tree, ultrametric,
                                                replicates, replicate_start, parallel))
  }
  trees <- list(ultrametric = built$ultrametric, substitution = built$substitution,
                substitution_unrooted = built$substitution_unrooted,
                ultrametric_all = if (!is.null(built$ultrametric)) {
                  all_samples_tree(first_tree(built$ultrametric), haplotypes)
                },
                how = trees_how(built))
  res <- structure(list(delimitations = comparison, fits = runs, haplotypes = haplotypes, trees = trees,
                 model = built$model, reference = reference, timings = clock$timings(),
                 code = delimit_code(x, methods, calls, built, reference_arg, comparison$failed,
                                     user_trees = list(ultrametric = ultrametric, substitution = tree),
                                     prepared = list(records = records, aligned = aligned,
                                                     partitions = names(partitions),
                                                     distances = !is.null(comparison$linkage))),
                 seeds = seeds[intersect(methods, c("ASAP", "bGMYC", "PTP", "mPTP"))],
                 seed = seed, call = call),
            class = "delimit")
  res$replicates <- supports
  # what came before the methods: the alignment the package made, the
  # records read, and the partitions compared (which never vote)
  res$alignment <- if (!is.null(aligned)) structure(alignment, alignment = aligned)
  res$partitions <- partitions
  res$preparation <- delimit_preparation(aligned, records)
  res
}

# The partitions to compare as a named list, from a list of them, one
# partition, a "delimitations" object (such as read_spart()'s) or a path.
delimit_partition_list <- function(partitions) {
  if (is_file_path(partitions)) {
    path <- check_file(partitions, "partitions")
    first <- first_character(path, skip = if (has_bom(path)) 3L else 0L)
    if (first == "<" || grepl("\\.spart$", tolower(path))) return(delimit_partition_list(read_spart(path)))
    table <- tryCatch(read_csv_file(path, stringsAsFactors = FALSE, strip.white = TRUE, check.names = FALSE),
                      error = function(e) abort(sprintf("`partitions`: cannot read '%s' as CSV: %s", path,
                                                        conditionMessage(e))))
    if (!"label" %in% names(table) || ncol(table) < 2L) {
      abort(sprintf("`partitions`: '%s' needs a column `label` and one column per partition (it has %s)", path,
                    listing(names(table))))
    }
    cols <- setdiff(names(table), "label")
    return(stats::setNames(lapply(cols, function(cl) stats::setNames(as.character(table[[cl]]), table$label)), cols))
  }
  if (inherits(partitions, "delimitations")) {
    return(stats::setNames(lapply(partitions$methods, function(m) {
      stats::setNames(partitions$table[[m]], partitions$table$label)
    }), partitions$methods))
  }
  if (is.data.frame(partitions) || (is.atomic(partitions) && !is.null(names(partitions)))) {
    abort("`partitions` must be a named list of partitions, e.g. list(BIN = bins), a SPART or CSV file, or read_spart()'s result")
  }
  if (!is_named_list(partitions) || !length(partitions)) {
    arg_fail("partitions", "a named list of partitions (each a vector of groups named by sample label, or a data frame with `label` and `species`), the path of a SPART or CSV file, or read_spart()'s result")
  }
  partitions
}

# Each partition as the groups of the samples, named by sample, in their
# order; every sample needs a group.
delimit_partitions <- function(partitions, labels) {
  partitions <- delimit_partition_list(partitions)
  clash <- intersect(names(partitions), c("label", delimit_methods, "consensus", "reference"))
  if (length(clash)) {
    abort(sprintf("`partitions` names %s, which the result uses for itself; rename %s", listing(clash),
                  if (length(clash) == 1L) "it" else "them"))
  }
  out <- lapply(names(partitions), function(name) {
    groups <- tryCatch(reference_species(partitions[[name]], labels), error = function(e) {
      abort(sub("`reference`", sprintf("`partitions$%s`", name), sub("^[a-z_.]+\\(\\): ", "", conditionMessage(e)),
                fixed = TRUE))
    })
    stats::setNames(groups, labels)
  })
  stats::setNames(out, names(partitions))
}

# What the methods text and the page say was done before the methods ran.
delimit_preparation <- function(aligned, records) {
  if (is.null(aligned) && is.null(records)) return(NULL)
  list(records = records[c("counts", "left_out", "settings")], alignment = aligned,
       text = c(if (!is.null(records)) records$text, if (!is.null(aligned)) aligned$text),
       references = if (!is.null(aligned)) alignment_reference)
}

alignment_reference <- paste("Katoh K. and Standley D. M. (2013) MAFFT multiple sequence alignment software",
                             "version 7: improvements in performance and usability. Molecular Biology and",
                             "Evolution 30, 772-780. doi:10.1093/molbev/mst010")

# The delimitations with the partitions given beside them, for what compares
# (the table, match ratios, agreement, figure and SPART); the consensus reads
# `delimitations` alone, without them.
with_partitions <- function(x) {
  if (!length(x$partitions)) return(x$delimitations)
  out <- suppressMessages(do.call(delimitations, c(list(x$delimitations), x$partitions)))
  out$failed <- x$delimitations$failed
  out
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
    reference <- tryCatch(read_csv_file(path, stringsAsFactors = FALSE, strip.white = TRUE),
                          error = function(e) abort(sprintf("`reference`: cannot read '%s' as CSV: %s",
                                                            path, conditionMessage(e))))
    if (!all(c("label", "species") %in% names(reference))) {
      # a CSV file saved with another separator reads as one column whose
      # name holds the separator ("label.species" once R has made it a name)
      header <- readLines(path, n = 1L, warn = FALSE, encoding = "UTF-8")
      separator <- c(semicolons = ";", tabs = "\t", "vertical bars" = "|")
      used <- names(separator)[vapply(separator, grepl, logical(1), x = header, fixed = TRUE)]
      if (length(used) && !grepl(",", header, fixed = TRUE)) {
        abort(sprintf(paste("`reference`: '%s' separates its columns with %s, not commas; save it",
                            "as a CSV file with commas (columns `label` and `species`)"), path, used[1L]))
      }
      abort(sprintf("`reference`: '%s' needs the columns `label` and `species` (it has %s)", path,
                    listing(names(reference))))
    }
  }
  stats::setNames(reference_species(reference, labels), labels)
}

# The neighbour-joining tree is rooted at its midpoint for PTP and mPTP,
# except for a method given an outgroup: ptp() roots an unrooted tree on it,
# and would keep the root of a rooted one.
midpoint_for <- function(settings) {
  all(vapply(c("PTP", "mPTP"), function(m) is.null(settings[[m]]$outgroup), NA))
}

# PTP and mPTP run on the haplotypes, so an outgroup may name any samples: it
# becomes the haplotypes of those samples, the tips of the tree ptp() gets.
delimit_outgroups <- function(settings, haplotypes) {
  for (m in intersect(c("PTP", "mPTP"), names(settings))) {
    outgroup <- settings[[m]]$outgroup
    if (!is.character(outgroup)) next
    unknown <- setdiff(outgroup, haplotypes$map$label)
    if (length(unknown)) {
      abort(sprintf("`settings$%s$outgroup`: %s %s not %s of `x`", m, listing(unknown),
                    if (length(unknown) == 1L) "is" else "are",
                    if (length(unknown) == 1L) "a sample label" else "sample labels"))
    }
    settings[[m]]$outgroup <- unique(haplotypes$map$haplotype[match(outgroup, haplotypes$map$label)])
  }
  settings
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
    # How fast the run goes against the plan, trusted as the steps done add
    # up: a first step of a few seconds (the trees at 10^4) moves it little.
    prior <- 0.05 * sum(plan)
    pace <- (sum(seconds[steps %in% names(plan)]) + prior) / (expected + prior)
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
# benchmark machine (2 cores; bench/delimit.R). The first estimate, before any
# step has run, is these seconds; after that the time left is scaled by how
# the run has gone so far. Fitted to runs of 10^3, 10^4, 2 x 10^4 and
# 5 x 10^4 tree-shaped barcodes (518, 5010, 8852 and 22486 haplotypes) on a
# quiet machine (neighbour joining to bench/trees.R at 1000 to 4000): ABGD
# grows with the square of the samples (and runs once per gap width), ASAP
# with their square and a share linear in them, the trees with the square of
# the haplotypes (neighbour joining with their cube), GMYC with their square,
# bGMYC mostly linearly, the comparison with the haplotypes' co-assignment.
delimit_plan <- function(methods, samples, haplotypes, build_trees, nj) {
  n <- samples
  h <- haplotypes
  cost <- c(
    trees = if (build_trees) 7e-8 * h^2 + if (nj) 7e-10 * h^3 else 0 else 0,
    ABGD = 3e-4 * n + 1.5e-7 * n^2, ASAP = 4.1e-3 * n + 5.45e-8 * n^2,
    GMYC = 3.1e-7 * h^2, bGMYC = 2.4e-3 * h + 4e-8 * h^2,
    PTP = 2e-4 * h + 8.5e-8 * h^2, mPTP = 2e-4 * h + 7.5e-8 * h^2,
    comparison = 0.1 + 2e-5 * n + 2.6e-8 * h^2)
  cost <- pmax(cost, 0.05)
  cost[c("trees", methods, "comparison")]
}

# ---- the methods -----------------------------------------------------------

# What runs for one method: the user function, its data ("alignment",
# "ultrametric" or "substitution") and its arguments beyond the data.
delimit_method_call <- function(method, built, user, seed, parallel, samples = 0L) {
  one_tree <- !inherits(built$substitution, "multiPhylo")
  method_call <- switch(method,
    ABGD = list(fn = "abgd", data = "alignment", args = list(gap_width = delimit_gap_widths)),
    # ASAP's distances take 10 GB at 5 x 10^4 samples
    ASAP = list(fn = "asap", data = "alignment",
                args = c(list(seed = seed), if (samples > delimit_lean_above) list(keep_distances = FALSE))),
    GMYC = list(fn = "gmyc", data = "ultrametric", args = list(parallel = parallel)),
    bGMYC = list(fn = "bgmyc", data = "ultrametric", args = list(parallel = parallel, seed = seed)),
    PTP = list(fn = "ptp", data = "substitution",
               args = c(list(method = "single", alpha = delimit_ptp_alpha),
                        if (one_tree) list(support = TRUE, seed = seed), list(parallel = parallel))),
    mPTP = list(fn = "ptp", data = "substitution",
                args = c(list(method = "multi", alpha = delimit_ptp_alpha),
                         if (one_tree) list(support = TRUE, seed = seed), list(parallel = parallel))))
  method_call$args[names(user)] <- user
  if (method %in% c("PTP", "mPTP") && !is.null(user$outgroup) && !is.null(built$substitution_unrooted)) {
    method_call$data <- "substitution_unrooted"
  }
  method_call
}

# Runs every method, one after the other or as futures; returns the fits. With
# on_error = "continue" a method that fails gives a "delimit_failure" with
# its message, and the others go on; an interrupt is no failure and stops the
# run as ever (tryCatch's error handler does not catch it).
delimit_run_methods <- function(calls, alignment, built, parallel, clock, on_error = "stop") {
  data <- list(alignment = alignment, ultrametric = built$ultrametric, substitution = built$substitution,
               substitution_unrooted = built$substitution_unrooted)
  kinds <- RNGkind()
  task <- function(m) {
    method_call <- calls[[m]]
    start <- proc.time()[["elapsed"]]
    run <- function() delimit_one(method_call, data[[method_call$data]], m, kinds)
    fit <- if (on_error == "stop") run() else tryCatch(run(), error = function(e) {
      delimit_failure(m, sub(sprintf("^delimit\\(\\): %s failed: ", m), "", conditionMessage(e)))
    })
    # In a large run: ABGD's n x n matrix (5 GB at 5 x 10^4 samples)
    # would stay beside the methods that follow, which need their own memory,
    # and nothing here reads it; and what a method left behind (ASAP's 10 GB
    # of pairs) is freed now, not when R next feels the need.
    if (nrow(alignment) > delimit_lean_above) {
      if (inherits(fit, "abgd")) fit$distances <- NULL
      invisible(gc(verbose = FALSE))
    }
    list(fit = fit, seconds = proc.time()[["elapsed"]] - start)
  }
  methods <- names(calls)
  if (parallel && has_future_workers()) {
    for (m in methods) clock$start(m)
    futures <- lapply(methods, function(m) {
      future::future(task(m), seed = FALSE, packages = "sorvaten",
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

# A method that failed while it ran, in place of its result.
delimit_failure <- function(method, message) {
  structure(list(method = method, message = message, verdict = failed_verdict(message)),
            class = "delimit_failure")
}

#' @rdname print.delimit
#' @export
print.delimit_failure <- function(x, ...) {
  cat(sprintf("%s %s\n", x$method, failure_words(x$message)))
  invisible(x)
}

# Refuses, before anything long runs, the methods that cannot run on these
# data: sizes against each method's limits, and settings that contradict
# each other. All problems are named at once, with what to do.
delimit_precheck <- function(methods, haplotypes, settings) {
  n <- nrow(haplotypes$map)
  h <- length(haplotypes$counts)
  # what the data do not allow: those methods are not run, and the others are
  cannot <- character(0)
  if ("ASAP" %in% methods && n > 65536L) {
    cannot[["ASAP"]] <- sprintf("ASAP takes at most 65536 sequences and `x` has %d", n)
  }
  # every tree needs 3 tips, and its tips are the haplotypes, given or built
  for (m in intersect(c("GMYC", "bGMYC", "PTP", "mPTP"), methods)) {
    if (h < 3L) {
      cannot[[m]] <- sprintf("%s needs a tree of at least 3 haplotypes and `x` has %s", m,
                             plural(h, "distinct sequence"))
    }
  }
  problems <- character(0)
  b <- settings$bGMYC
  if ("bGMYC" %in% methods && (!is.null(b$burnin) || !is.null(b$n_iter))) {
    n_iter <- if (is.null(b$n_iter)) formals(bgmyc)$n_iter else b$n_iter
    burnin <- if (is.null(b$burnin)) formals(bgmyc)$burnin else b$burnin
    if (is.numeric(burnin) && is.numeric(n_iter) && length(burnin) == 1L && length(n_iter) == 1L &&
        isTRUE(burnin >= n_iter)) {
      problems <- c(problems, sprintf("`settings$bGMYC`: `burnin` (%s%s) must be smaller than `n_iter` (%s%s)",
                                      format(burnin), if (is.null(b$burnin)) ", the default" else "",
                                      format(n_iter), if (is.null(b$n_iter)) ", the default" else ""))
    }
  }
  # a setting to mend, or no method left to run: nothing runs, and every
  # problem is named at once
  if (length(problems) || length(cannot) == length(methods)) {
    abort(paste0("nothing was run: ", paste(c(cannot_text(cannot), problems), collapse = ". ")))
  }
  cannot
}

# "GMYC and bGMYC need at least 3 haplotypes ...": the methods that the data
# do not allow, grouped by reason.
cannot_text <- function(cannot) {
  if (!length(cannot)) return(character(0))
  why <- sub("^[A-Za-z]+ needs ", "", cannot)
  vapply(unique(why), function(w) {
    who <- names(cannot)[why == w]
    if (length(who) == 1L) return(unname(cannot[who]))
    sprintf("%s and %s need %s", paste(utils::head(who, -1L), collapse = ", "), who[length(who)], w)
  }, "", USE.NAMES = FALSE)
}

# A message without the "fn(): " of the function that raised it. In a
# future's worker the function in charge is the method's own, not delimit().
strip_caller <- function(text) sub("^[a-z_.]+\\(\\): ", "", text)

# A method's delimitation of every sample, and its co-assignment over every
# sample when it has one.
delimit_expand <- function(fit, on_haplotypes, haplotypes) {
  # a fit of every sample goes to delimitations() as it is, verdict and best
  # split included
  frame <- if (on_haplotypes) expand_haplotypes(fit, haplotypes) else fit
  support <- fit$coassignment
  if (!is.null(support) && on_haplotypes) support <- expand_coassignment(support, haplotypes)
  list(delimitation = frame, support = support)
}

# A co-assignment of haplotypes as one of samples: two samples are together as
# often as their haplotypes.
expand_coassignment <- function(m, haplotypes) {
  coassignment_of_samples(m, match(haplotypes$map$haplotype, rownames(m)), haplotypes$map$label)
}

# ---- the recorded code -----------------------------------------------------

# The analysis as a script: the same calls, step by step. Data given as
# files are read from them; data given in memory are read from the files that
# write_script() writes beside the script (their names are the attribute
# "data_files" of the code), and the script's first lines say so.
delimit_code <- function(x, methods, calls, built, reference, failed = list(),
                         user_trees = list(), prepared = list()) {
  deparsed <- function(value) paste(deparse(value, width.cutoff = 500L), collapse = " ")
  args_text <- function(args) {
    if (!length(args)) return("")
    paste0(", ", paste(sprintf("%s = %s", names(args), vapply(args, deparsed, "")), collapse = ", "))
  }
  not_run <- names(failed)[startsWith(as.character(unlist(failed)), "not run: ")]
  uses <- vapply(calls[setdiff(names(calls), not_run)], `[[`, "", "data")
  records <- prepared$records
  files <- character(0)
  if (is.null(records) && !is_file_path(x)) files[["alignment"]] <- script_data_files[["alignment"]]
  for (kind in c("ultrametric", "substitution")) {
    if (any(uses == kind) && built$given[[kind]] && !is_file_path(user_trees[[kind]])) {
      files[[kind]] <- script_data_files[[kind]]
    }
  }
  if (!is.null(reference) && !is_file_path(reference)) files[["reference"]] <- script_data_files[["reference"]]
  header <- if (length(files)) {
    c("# delimit() was given these data in memory; write_script(res, dir) writes this",
      "# script into `dir` with them beside it, as the files it reads below:",
      sprintf("#   %s (%s)", files, script_data_what[names(files)]),
      "# Run it there, or put your own copies of the data in place of those files.")
  }
  data_line <- if (!is.null(records)) {
    settings <- records$settings
    args <- c(if (settings$marker != "COI-5P") sprintf("marker = %s", deparsed(settings$marker)),
              if (settings$min_length != 500L) sprintf("min_length = %d", settings$min_length))
    c(if (!is.null(records$source)) sprintf("records <- read_bold(%s%s)", deparsed(records$source),
                                            if (length(args)) paste0(", ", paste(args, collapse = ", ")) else "") else
      "records <- bold_records  # the read_bold() result given to delimit()",
      "x <- records$sequences")
  } else sprintf("x <- %s", deparsed(if (is_file_path(x)) x else files[["alignment"]]))
  if (!is.null(prepared$aligned)) data_line <- c(data_line, alignment_code(prepared$aligned))
  code <- c(header, "library(sorvaten)", data_line, "haplotypes <- collapse_haplotypes(x)")
  for (kind in c("ultrametric", "substitution")) {
    if (!any(uses == kind) && !(kind == "substitution" && any(uses == "substitution_unrooted"))) next
    if (built$given[[kind]]) {
      arg <- if (kind == "ultrametric") "ultrametric" else "tree"
      path <- user_trees[[kind]]
      if (!is_file_path(path)) {
        # written as used: already reduced to the haplotypes
        code <- c(code, sprintf("%s <- ape::read.tree(%s)  # the tree(s) given as `%s`", kind,
                                deparsed(files[[kind]]), arg))
      } else if (built$reduced[[kind]]) {
        code <- c(code, sprintf("%s <- ape::keep.tip(%s, names(haplotypes$counts))  # the tree(s) given as `%s`",
                                kind, tree_read_code(path), arg))
      } else {
        code <- c(code, sprintf("%s <- %s  # the tree(s) given as `%s`", kind, deparsed(path), arg))
      }
    } else if (kind == "substitution" && !is.null(built$substitution_method)) {
      code <- c(code, substitution_code(built$substitution_method))
      if (any(uses == "substitution_unrooted")) {
        code <- c(code, sprintf(paste('substitution_unrooted <- substitution_tree(haplotypes, method = "nj")',
                                      " # for %s, rooted on its outgroup"),
                                paste(names(uses)[uses == "substitution_unrooted"], collapse = " and ")))
      }
    } else {
      code <- c(code, sprintf("%s <- %s(haplotypes)", kind,
                              if (kind == "ultrametric") "ultrametric_tree" else "substitution_tree"))
    }
  }
  code <- c(code, "fits <- list()")
  for (m in methods) {
    method_call <- calls[[m]]
    data_name <- if (method_call$data == "alignment") "x" else method_call$data
    line <- sprintf("fits$%s <- %s(%s%s)", m, method_call$fn, data_name, args_text(method_call$args))
    if (m %in% names(failed)) {
      # kept, commented, so that the script runs to its end as the analysis did
      said <- gsub("[\r\n]+", " ", failed[[m]])
      said <- if (startsWith(said, "not run: ")) sub("^not run: ", "was not run: ", said) else
        paste("failed in this run:", said)
      line <- c(sprintf("# %s %s", m, said), paste("#", line))
    }
    code <- c(code, line)
  }
  methods <- setdiff(methods, names(failed))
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
  # the haplotypes' distances, for the consensus's deep gaps
  distances_text <- if (isTRUE(prepared$distances)) ",\n  distances = haplotypes" else ""
  code <- c(code, sprintf("compared <- delimitations(\n  %s%s%s)", paste(frames, collapse = ",\n  "),
                          support_text, distances_text), "compared")
  if (!is.null(reference) || !is.null(records)) {
    code <- c(code, if (is.null(reference)) "reference <- records$reference" else
      sprintf("reference <- read.csv(%s)", deparsed(if (is_file_path(reference)) reference else files[["reference"]])),
      "match_ratio(compared, reference)")
  }
  if (length(prepared$partitions)) {
    from_records <- intersect(prepared$partitions, names(records$partitions))
    code <- c(code, "# partitions compared with the methods; they do not vote in the consensus",
              sprintf("%s <- records$partitions$%s", from_records, from_records),
              if (length(setdiff(prepared$partitions, from_records)))
                sprintf("# %s: the partition given to delimit()", setdiff(prepared$partitions, from_records)),
              sprintf("beside <- delimitations(compared, %s)",
                      paste(sprintf("%s = %s", prepared$partitions, prepared$partitions), collapse = ", ")),
              "agreement(beside)",
              if (!is.null(reference) || !is.null(records)) "match_ratio(beside, reference)")
  }
  structure(unlist(strsplit(code, "\n", fixed = TRUE)), data_files = if (length(files)) files)
}

# The names of the files that write_script() writes for data given in memory,
# and what each holds.
script_data_files <- c(alignment = "alignment.fasta", ultrametric = "ultrametric.nwk",
                       substitution = "tree.nwk", reference = "reference.csv")
script_data_what <- c(alignment = "the alignment `x`", ultrametric = "the tree(s) given as `ultrametric`",
                      substitution = "the tree(s) given as `tree`", reference = "the known species, `reference`")

# The code that reads a tree file as the package does: NEXUS or Newick.
tree_read_code <- function(path) {
  first <- tryCatch(readLines(path, n = 1L, warn = FALSE), error = function(e) "")
  reader <- if (length(first) && grepl("^\\s*#NEXUS", first, ignore.case = TRUE)) "read.nexus" else "read.tree"
  sprintf("ape::%s(%s)", reader, paste(deparse(path), collapse = ""))
}

# ---- methods of the result -------------------------------------------------

#' Print, summarise, draw and extract a delimit() result
#'
#' `print()` gives the comparison: the samples and haplotypes, each method's
#' conclusion (its number of species) with its best split where that differs,
#' the match ratio against the reference when there is one, and its verdict
#' in words (see [verdicts]); then the default consensus and the agreement
#' between the methods. `summary()` returns one row per method, with the
#' seconds it took.
#' `plot()` draws the standard figure ([plot.delimitations()]) on the
#' ultrametric tree of all samples (`trees$ultrametric_all`), with the
#' reference. `as.data.frame()` gives `label` and one column per method.
#'
#' @param x,object A `"delimit"` object from [delimit()] (for `print()`, also the
#'   `"delimit_failure"` that stands in `fits` for a method that failed).
#' @param tree For `plot()`: another tree of all samples to draw on.
#' @param row.names,optional Not used (part of the generic).
#' @param ... `plot()`: further arguments to [plot.delimitations()] (e.g.
#'   `consensus = TRUE`); otherwise not used.
#' @return `print()` and `plot()` return `x` invisibly (`plot()` with the
#'   figure's layout as attribute `"figure"`); `summary()` a data frame of
#'   class `"summary.delimit"` with one row per method: `method`, `species`
#'   (the number of species the method concludes, see [verdicts]),
#'   `best_split` (the number of species of its best split), `verdict`,
#'   `seconds` and, with a reference, `match_ratio`;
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
  print_method_rows(s, seconds = FALSE)
  cat(delimit_consensus_line(x), "\n", sep = "")
  if (length(x$partitions)) print_partitions(x)
  if (length(x$fits) + length(x$partitions) > 1L) {
    cat("\n")
    print(agreement(with_partitions(x)))
  }
  if (!is.null(x$preparation)) {
    cat("\n")
    cat(strwrap(paste("Before the methods:", paste(x$preparation$text, collapse = " ")), exdent = 2), sep = "\n")
    flagged <- alignment_flagged_text(x$preparation$alignment)
    if (!is.null(flagged)) cat(strwrap(paste("Flagged by the frame check (kept):", flagged), exdent = 2), sep = "\n")
  }
  if (!is.null(x$replicates)) {
    # the species as the replicates numbered them, the consensus's included
    table <- x$delimitations$table
    table$consensus <- replicate_consensus(x$delimitations)
    print_replicates(x$replicates, table)
  }
  cat(sprintf("\nAlso held: $trees, $fits, $timings%s and the script of the analysis, $code\n",
              if (!is.null(x$alignment)) ", $alignment (the alignment made)" else ""))
  invisible(x)
}

# The partitions given beside the methods (BINs, a taxonomy, another study's
# species): their groups, their match ratio against the reference, and how
# each method matches them. They take no part in the consensus.
print_partitions <- function(x) {
  beside <- with_partitions(x)
  cat("\nCompared beside the methods, without a vote in the consensus:\n")
  methods <- setdiff(x$delimitations$methods, names(x$delimitations$failed))
  for (name in names(x$partitions)) {
    groups <- beside$table[[name]]
    ratio <- if (!is.null(x$reference)) {
      sprintf(", match ratio %.3f against the known species", match_ratio_of(groups, x$reference))
    } else ""
    cat(sprintf("  %s: %d groups%s\n", name, length(unique(groups)), ratio))
    if (length(methods)) {
      mr <- vapply(methods, function(m) match_ratio_of(beside$table[[m]], groups), 1)
      cat(strwrap(sprintf("match ratio of each method against %s: %s", name,
                          paste(sprintf("%s %.3f", methods, mr), collapse = ", ")), indent = 4, exdent = 6),
          sep = "\n")
    }
  }
}

# One line per method, the verdict last so that a long one never pushes the
# numbers into a block of their own.
print_method_rows <- function(s, seconds = TRUE) {
  shown <- data.frame(method = s$method, species = ifelse(is.na(s$species), "-", s$species),
                      stringsAsFactors = FALSE)
  if (!is.null(s$best_split)) {
    shown$best_split <- ifelse(!is.na(s$best_split) & !is.na(s$species) & s$best_split != s$species,
                               as.character(s$best_split), "")
    if (!any(nzchar(shown$best_split))) shown$best_split <- NULL
  }
  if (!is.null(s$match_ratio)) shown$match_ratio <- ifelse(is.na(s$match_ratio), "-",
                                                          formatC(s$match_ratio, format = "f", digits = 3))
  if (seconds && !is.null(s$seconds)) shown$seconds <- formatC(s$seconds, format = "f", digits = 2)
  cells <- lapply(names(shown), function(name) {
    values <- c(name, as.character(shown[[name]]))
    if (name == "method") formatC(values, width = -max(nchar(values))) else
      formatC(values, width = max(nchar(values)))
  })
  lines <- do.call(paste, cells)
  cat(if (is.null(s$verdict)) lines else paste(lines, c("verdict", s$verdict)), sep = "\n")
  unnamed <- attr(s, "unnamed")
  if (!is.null(s$match_ratio) && length(unnamed) && unnamed > 0L) {
    cat(sprintf("match_ratio: on the named samples only (%s without a known species)\n",
                plural(unnamed, "sample")))
  }
}

# What the default consensus makes of the methods' evidence and best splits.
delimit_consensus_line <- function(x) {
  voters <- consensus_voters(x$delimitations)
  if (!length(voters)) return("No method votes in a consensus.")
  cons <- consensus_delimitation(x$delimitations)
  deep <- consensus_deep(cons)
  apart <- if (deep) sprintf(", never across the %d groups of samples more than %s apart", cons$gap_groups,
                             percent_text(cons$gap)) else ""
  out <- if (length(cons$evidence) >= cons$evidence_needed) {
    sprintf(paste("Consensus (see ?verdicts): %d species. Evidence of more than one species from %s;",
                  "samples together when %d of the %d methods' best splits agree%s"),
            cons$n_species, paste(cons$evidence, collapse = ", "), cons$min_agree, length(voters), apart)
  } else if (deep) {
    sprintf(paste("Consensus (see ?verdicts): %d species. Evidence of more than one species from the distances:",
                  "the samples fall into %d groups more than %s apart (%s; %d needed); samples together when",
                  "%d of the %d methods' best splits agree, never across those groups"),
            cons$n_species, cons$gap_groups, percent_text(cons$gap), evidence_words(cons$evidence),
            cons$evidence_needed, cons$min_agree, length(voters))
  } else {
    sprintf("Consensus (see ?verdicts): 1 species. No evidence of more than one: %s (%d needed)%s",
            evidence_words(cons$evidence), cons$evidence_needed,
            if (!is.null(cons$gap)) sprintf(", and no groups of samples more than %s apart", percent_text(cons$gap)) else "")
  }
  if (length(cons$left_out)) out <- paste0(out, sprintf("; no vote: %s", paste(cons$left_out, collapse = ", ")))
  out
}

#' @rdname print.delimit
#' @export
summary.delimit <- function(object, ...) {
  methods <- names(object$fits)
  v <- verdicts_of(object$delimitations)
  v <- v[match(methods, v$method), ]
  failed <- object$delimitations$failed
  gone <- methods %in% names(failed)
  v$verdict[gone] <- failure_words(unlist(failed[methods[gone]]))
  seconds <- object$timings$seconds[match(methods, object$timings$step)]
  species <- unname(object$delimitations$n_species[methods])
  species[gone] <- NA_integer_
  out <- data.frame(method = methods, species = species, best_split = v$best_species,
                    verdict = v$verdict, seconds = seconds, stringsAsFactors = FALSE)
  if (!is.null(object$reference)) {
    scores <- match_ratio(object$delimitations, object$reference)
    out$match_ratio <- scores$match_ratio[match(methods, scores$method)]
    attr(out, "unnamed") <- scores$unnamed[1L]
  }
  class(out) <- c("summary.delimit", "data.frame")
  out
}

#' @rdname print.delimit
#' @export
print.summary.delimit <- function(x, ...) {
  # a selection of its columns no longer has the shape of the table
  if (!all(c("method", "species") %in% names(x))) {
    print(structure(x, class = "data.frame"), ...)
    return(invisible(x))
  }
  print_method_rows(x, seconds = TRUE)
  invisible(x)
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
  figure <- graphics::plot(x$delimitations, tree, reference = x$reference, replicates = x$replicates,
                           partitions = x$partitions, ...)
  invisible(structure(x, figure = figure))
}

#' @rdname print.delimit
#' @export
as.data.frame.delimit <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots_empty(..., fn = "as.data.frame.delimit()")
  table <- x$delimitations$table
  if (length(x$partitions)) table <- with_partitions(x)$table
  failed <- names(x$delimitations$failed)
  if (!length(failed)) return(table)
  # a method that failed keeps its column, without species
  table[failed] <- NA_integer_
  table[c("label", intersect(names(x$fits), names(table)), names(x$partitions))]
}
