#' What each method concludes, and the default consensus: the verdicts
#'
#' Every method answers in two parts: its best split of the samples, and what
#' its own test or measure says about that split. sorvaten reads the two
#' through one rule, the same everywhere a result is shown (`print()`, the
#' figure, [delimit()]'s table, [delimitations()], [consensus_delimitation()],
#' [write_spart()] and the web page).
#'
#' @section The rule in short:
#' **A method concludes more than one species when its own test or measure
#' backs its split; otherwise it reports "no evidence of more than one
#' species", and its conclusion is one species.** Its best split is kept
#' beside it (`best_split`) and shown as the best split.
#'
#' **The default consensus answers in two steps:** (1) is there evidence of
#' more than one species? Yes when the own tests of at least two methods
#' back their splits, or when the samples fall into groups more than 4\%
#' apart (no sample of one group within 4\% of a sample of another, in K80
#' distances); otherwise the answer is one species. (2) Which species?
#' Samples are together when most methods' best splits put them together,
#' and never across such a gap.
#'
#' Why not let every "one species" vote? Not rejecting one species is not
#' evidence of one species. The null models of GMYC, PTP and mPTP are a
#' single branching process for the whole tree, and that one process also
#' describes a tree in which every sample is its own species: with
#' singletons, or few samples per species, the tests cannot tell the two
#' apart, and they lack power (two species of five samples, 6\% apart, are
#' missed by most tests). When such verdicts voted for one species, real
#' species were lumped: 22 named species of spider's *Anoteropsis* came out
#' as one. And why not the plain majority of the best splits? Every method's
#' best split splits a single population, so that majority is always wrong
#' there.
#'
#' Why the distances as well? Species sampled once or twice are single tips,
#' and a tree of single tips is what one population gives too: no test can
#' tell them apart by the shape of the tree. The scale can. Barcodes of one
#' species seldom differ by more than a few percent (the usual COI
#' thresholds are 2 to 3\%), so groups of samples more than 4\% apart with
#' none between them are not one species in the sense of barcoding. On the
#' choosing seeds, such a gap appeared in 5\% of the single populations with
#' 1\% diversity (none with 0.2\%), and in 92\% and 100\% of the sets of
#' species with root depths of 3 and 8\%. The gap is
#' `consensus_delimitation(gap = )`: a marker more variable within species
#' than the COI barcode needs a larger one, and `gap = NULL` leaves the
#' distances out.
#'
#' @section How the rule was chosen:
#' By measured accuracy on simulated barcodes whose species are known
#' (`bench/accuracy.R` in the sources): a Yule tree of 1 to 100 species,
#' the multispecies coalescent within it, 650 sites under HKY; 1-2 (mostly
#' singletons), 5 or 15 samples per species; root depths D of 0.5, 1, 3 and
#' 8\% and diversities within species of 0.2 and 1\%. The rule was chosen on
#' one set of seeds, and the table below is another set (the "report"
#' seeds). Mean match ratio with the true species (1: every species exactly
#' delimited):
#'
#' \preformatted{
#' data sets (report seeds)                        n  majority of  consensus  one species
#'                                                    best splits            (consensus)
#' single population                              90     0.01        0.88       88\%
#' several species                               600     0.35        0.29       31\%
#'   every species with a barcode gap            189     0.59        0.52       34\%
#'   distinct (theta 0.2\%, D >= 3\%, 5+/species)  100     0.74        0.72        2\%
#'   mostly singletons                           200     0.36        0.33       43\%
#'   mostly singletons, D = 8\%                    50     0.44        0.70        0\%
#'   close species (D <= 1\%)                     300     0.20        0.03       59\%
#' Anoteropsis (spider; 22 species)               33     0.73        0.73
#' Dolomedes (spider; 4 species)                  52     0.15        0.15   schauinslandi apart
#' woodmouse (ape; 1 species)                     15     0.00        1.00
#' bundled example (8 species)                    60     1.00        1.00
#' }
#'
#' The consensus is right on single populations where the majority of the
#' best splits never is, close to that majority on distinct species, and
#' well ahead of it on species sampled once or twice and far apart, which
#' the distances show and no test can. Without the distances
#' (`gap = NULL`) those singletons scored 0.33. It gives up the data sets in
#' which neither the tests nor the distances see species: close species (D
#' of 1\% and less), which differ no more than one population does. On those
#' the majority's better score comes from splitting whatever it gets, the
#' habit that makes it wrong on every single population. When the consensus
#' says one species and you expect several, read the best splits: `print()`
#' shows them, and `consensus_delimitation(x, rule = "majority")` gives
#' their majority.
#'
#' @section ABGD:
#' *Best split:* the initial partition of the longest run of priors over
#' which its number of groups (more than one) stays the same, at the first
#' gap width (from the strictest asked for) that finds a barcode gap.
#'
#' *Evidence:* ABGD has no statistical test. Its split counts as evidence
#' when that partition holds over priors spanning at least a 20-fold range
#' (for example 0.001 to 0.02); its grid is even on the log scale, so the
#' rule does not depend on how many priors are drawn. On the single
#' populations of the choosing seeds the partition held over at most a
#' 13-fold span; on most sets of distinct species, far longer. A prior given
#' by the user (`prior =`) is the user's choice and is reported as such.
#'
#' @section ASAP:
#' *Best split:* the best-ranked partition of more than one group whose
#' coalescent probability (`proba`) is below `alpha`; without one, the
#' best-ranked partition of more than one group.
#'
#' *Evidence:* a partition of more than one group with `proba` below
#' `alpha`. A partition's `proba` is the probability, from coalescent
#' simulations, that the groups joined at its level are samples of single
#' populations; a small value says that keeping them apart is supported.
#' ASAP's rank 1 is often the partition of one group (the merge of
#' everything has the widest gap); that is not a conclusion of one species
#' when a finer partition passes the test.
#'
#' @section GMYC:
#' *Best split:* the maximum-likelihood delimitation of the single-threshold
#' model. *Evidence:* the likelihood-ratio test rejects the one-coalescent
#' model at `alpha` (chi-square, 2 degrees of freedom). With many trees, the
#' summary tree's test decides, and the row gives the interval over the
#' trees.
#'
#' @section bGMYC:
#' *Best split:* the point delimitation (samples that are together in at
#' least the `cutoff` share of the posterior, joined by single linkage).
#' *Evidence:* its posterior never holds one species (the GMYC model always
#' splits the tree at its threshold), so the rule reads each posterior
#' sample's likelihood ratio against GMYC's one-species model, LR = 2(log L
#' - log L0) (Dempster 1974, Aitkin 1997), against the critical value of
#' GMYC's test at 0.05 (5.99, chi-square with 2 degrees of freedom): evidence
#' when at least half of the posterior samples exceed it. The verdict gives
#' that share and the 95\% interval of the number of species.
#'
#' @section PTP and mPTP:
#' *Best split:* the maximum-likelihood delimitation (one coalescent rate for
#' PTP, one per species for mPTP). *Evidence:* the likelihood-ratio test
#' against one species rejects it at `alpha`. [delimit()] tests at 0.01,
#' where [ptp()]'s own default is 0.001: at 0.001 the test missed two
#' species of five samples, 5\% apart, in most data sets, and spider's
#' *D. schauinslandi*. The price: at 0.01 PTP and mPTP together take a
#' single population for several species now and then (the consensus took
#' 6\% of the choosing seeds' single populations for several species,
#' against 3\% at 0.001). delimit() also roots its
#' neighbour-joining tree at its midpoint (see [delimit()]). With
#' `support = TRUE` the verdict adds how often the MCMC samples hold the ML
#' species and the counts of species they hold.
#'
#' @section Failed methods:
#' In [delimit()], a method that fails while running keeps its column with
#' the verdict "failed: ..." and its message, and a method that the data do
#' not allow (too few haplotypes for a tree) is "not run: ..."; neither
#' votes.
#'
#' @section The record:
#' `verdict` (of a fitted result) and the `verdicts` table of
#' [delimitations()] hold `conclusion` (`"species"` when the method's test or
#' measure backs a split, `"one species"` when it does not, `"failed"`, or
#' `NA` for an input without a verdict, such as a table of known species),
#' `supported` (`TRUE` when the test backs the best split, `FALSE` when it
#' does not, `NA` without a test), `best_species` (the number of species of
#' the best split) and `text`, the verdict in words: first what the evidence
#' says ("more than one species", "no evidence of more than one species"),
#' then its figures.
#'
#' @references
#' Puillandre N. et al. (2012) ABGD, Automatic Barcode Gap Discovery for
#' primary species delimitation. Molecular Ecology 21, 1864-1877.
#'
#' Puillandre N., Brouillet S. and Achaz G. (2021) ASAP: assemble species by
#' automatic partitioning. Molecular Ecology Resources 21, 609-620.
#'
#' Pons J. et al. (2006) Sequence-based species delimitation for the DNA
#' taxonomy of undescribed insects. Systematic Biology 55, 595-609.
#'
#' Dempster A. P. (1974) The direct use of likelihood for significance
#' testing. Proceedings of Conference on Foundational Questions in
#' Statistical Inference, 335-352. Reprinted in Statistics and Computing 7,
#' 247-252 (1997).
#'
#' Aitkin M. (1997) The calibration of P-values, posterior Bayes factors and
#' the AIC from the posterior distribution of the likelihood. Statistics and
#' Computing 7, 253-261.
#'
#' Reid N. M. and Carstens B. C. (2012) Phylogenetic estimation error can
#' decrease the accuracy of species delimitation: a Bayesian implementation
#' of the general mixed Yule-coalescent model. BMC Evolutionary Biology 12, 196.
#'
#' Zhang J. et al. (2013) A general species delimitation method with
#' applications to phylogenetic placements. Bioinformatics 29, 2869-2876.
#'
#' Kapli P. et al. (2017) Multi-rate Poisson tree processes for single-locus
#' species delimitation under maximum likelihood and Markov chain Monte Carlo.
#' Bioinformatics 33, 1630-1638.
#' @seealso [delimit()], [consensus_delimitation()]
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' fit <- asap(fasta, seed = 1)
#' fit$verdict$text
#' fit$n_species                   # the conclusion
#' max(fit$best_split$species)     # the best split
#' res <- delimit(fasta, seed = 1, settings = list(bGMYC = list(n_iter = 5000, burnin = 1000, thin = 20)))
#' consensus_delimitation(res)     # evidence first, then the best splits' majority
#' @name verdicts
NULL

# bGMYC concludes more than one species when at least half of its posterior
# samples have a likelihood ratio against the one-species model above the
# critical value of GMYC's own test at 0.05 (chi-square, 2 degrees of
# freedom).
bgmyc_critical_lr <- stats::qchisq(0.95, 2)
bgmyc_lr_share <- 0.5

# A verdict record.
verdict_record <- function(conclusion, text, supported = NA, best_species = NA_integer_) {
  list(conclusion = conclusion, supported = supported, best_species = as.integer(best_species),
       text = text)
}

# A record for an input that carries no verdict of its own (a table of known
# species, a consensus).
no_verdict <- function() verdict_record(NA_character_, "")

# A failed method's record.
failed_verdict <- function(message) {
  verdict_record("failed", failure_words(message))
}

# A failure in words: "failed: <message>", or the message itself for a
# method that the data did not allow to run ("not run: ...").
failure_words <- function(message) {
  message <- as.character(message)
  ifelse(startsWith(message, "not run: "), message, paste0("failed: ", message))
}

# Sets a fitted result's conclusion: `best` is the method's best split (a
# delimitation frame), `verdict` its record; the conclusion is that split, or
# one species when the record says so.
conclude <- function(fit, best, verdict) {
  fit$best_split <- best
  conclusion <- best
  if (identical(verdict$conclusion, "one species")) conclusion$species <- rep.int(1L, nrow(best))
  fit$delimitation <- conclusion
  fit$n_species <- max(conclusion$species)
  fit$verdict <- verdict
  fit
}

# The verdict of any input of delimitations(): a fitted result's own, one
# read from the fields of a result made before results carried their verdict,
# or none.
verdict_of <- function(x) {
  v <- if (is.list(x) && !is.data.frame(x)) x$verdict else attr(x, "verdict")
  if (is_verdict(v)) return(v)
  if (is.list(x) && !is.data.frame(x)) return(verdict_from_fields(x))
  no_verdict()
}

# A result made before results carried their verdict (saved, or built by
# hand): the same rule, read from its test's fields.
verdict_from_fields <- function(x) {
  best <- if (is.data.frame(x$delimitation)) length(unique(x$delimitation$species)) else NA_integer_
  if (inherits(x, "abgd") && is.logical(x$gap_found) && length(x$gap_found) == 1L) {
    if (x$gap_found) return(verdict_record("species", paste0(said_species, ": gap found"), TRUE, best))
    return(verdict_record("one species", paste0(said_no_evidence, ": no barcode gap found"), FALSE, best))
  }
  if (inherits(x, "asap") && length(x$partitions$proba) && !is.null(x$alpha)) {
    if (is.null(x$chosen)) x$chosen <- 1L
    if (!is.null(x$partitions$nbgroups)) return(asap_verdict(x))
    p <- x$partitions$proba[1L]
    if (p < x$alpha) return(verdict_record("species", sprintf("%s: best partition, p %s, below alpha = %g",
                                                              said_species, p_text(p), x$alpha), TRUE, best))
    return(verdict_record("one species", no_evidence_text(sprintf("the best partition's p %s is not below alpha = %g",
                                                                  p_text(p), x$alpha), best), FALSE, best))
  }
  if (inherits(x, c("gmyc", "ptp")) && is.logical(x$significant) && length(x$significant) == 1L) {
    if (inherits(x, "ptp") && is.data.frame(x$ml_delimitation)) best <- length(unique(x$ml_delimitation$species))
    return(test_verdict(x, best))
  }
  no_verdict()
}

is_verdict <- function(v) {
  is.list(v) && all(c("conclusion", "supported", "best_species", "text") %in% names(v))
}


# ---- each method's rule --------------------------------------------------------

# The words that open every verdict: what the method's own evidence says, in
# plain words, before its figures.
said_species <- "more than one species"
said_no_evidence <- "no evidence of more than one species"

# "no evidence of more than one species: <why>; best split 7 species"
no_evidence_text <- function(why, best_species) {
  if (best_species > 1L) sprintf("%s: %s; best split %d species", said_no_evidence, why, best_species) else
    sprintf("%s: %s", said_no_evidence, why)
}

# ABGD: its split counts as evidence when its initial partition holds over a
# span of priors of at least `abgd_fold_needed`.
abgd_verdict <- function(fit, by_prior) {
  best <- if (by_prior) fit$n_rec[fit$chosen] else fit$n_init[fit$chosen]
  width <- format(fit$settings$gap_width)
  prior <- format(signif(fit$priors[fit$chosen], 3))
  if (by_prior) {
    text <- sprintf("%d group%s at the prior asked for, %s (gap width %s)", best,
                    if (best == 1L) "" else "s", prior, width)
    return(verdict_record(if (best > 1L) "species" else "one species", text, NA, best))
  }
  if (!isTRUE(fit$gap_found)) {
    return(verdict_record("one species",
                          sprintf("%s: no barcode gap at gap width %s", said_no_evidence,
                                  paste(format(fit$settings$gap_widths), collapse = ", ")), FALSE, 1L))
  }
  held <- fit$held
  if (is.null(held)) held <- abgd_held(fit$n_init, fit$priors, fit$chosen)
  span <- sprintf("%d groups over priors %s to %s (%s-fold)", best, format(signif(held$first, 3)),
                  format(signif(held$last, 3)), format(round(held$fold, 1)))
  if (best > 1L && isTRUE(fit$settled)) {
    return(verdict_record("species", sprintf("%s: a barcode gap at gap width %s, %s", said_species, width, span),
                          TRUE, best))
  }
  why <- if (best == 1L) "the barcode gap leaves one group at every prior" else
    sprintf("gap width %s, %s, short of a %g-fold span", width, span, abgd_fold_needed)
  verdict_record("one species", no_evidence_text(why, best), FALSE, best)
}

# ASAP: the best-ranked partition of more than one group whose coalescent
# probability is below alpha; without one, the best-ranked partition of more
# than one group is the best split, and there is no evidence.
asap_choose <- function(parts, alpha) {
  if (!nrow(parts)) return(1L)
  passing <- which(parts$proba < alpha & parts$nbgroups > 1L)
  if (length(passing)) return(passing[1L])
  several <- which(parts$nbgroups > 1L)
  if (length(several)) several[1L] else 1L
}

asap_verdict <- function(fit) {
  parts <- fit$partitions
  if (!nrow(parts)) return(verdict_record("one species", paste0(said_no_evidence, ": no partition"), FALSE, 1L))
  chosen <- if (is.null(fit$chosen)) 1L else fit$chosen
  best <- parts$nbgroups[chosen]
  rank <- if (chosen == 1L) "rank 1" else sprintf("rank %d, the best-ranked that passes", chosen)
  if (best > 1L && parts$proba[chosen] < fit$alpha) {
    return(verdict_record("species", sprintf("%s: partition of %s, p %s, below alpha = %g", said_species,
                                             rank, p_text(parts$proba[chosen]), fit$alpha), TRUE, best))
  }
  why <- if (best == 1L) "every partition is of one group" else
    sprintf("no partition of more than one group has p below alpha = %g (the best-ranked, rank %d, p %s)",
            fit$alpha, chosen, p_text(parts$proba[chosen]))
  verdict_record("one species", no_evidence_text(why, best), FALSE, best)
}

# GMYC and PTP/mPTP: the likelihood-ratio test against one species. Not
# rejecting that model is no evidence of one species: the same single
# process also describes a tree in which every sample is its own species.
test_verdict <- function(fit, best) {
  over_trees <- if (!is.null(fit$trees)) {
    sprintf("; %d to %d species over %d trees", fit$species_interval[1L], fit$species_interval[2L],
            nrow(fit$trees))
  } else ""
  extra <- paste0(ptp_mcmc_note(fit, best), over_trees)
  if (isTRUE(fit$significant)) {
    return(verdict_record("species", sprintf("%s: test significant, p %s%s", said_species,
                                             p_text(fit$p_value), extra), TRUE, best))
  }
  verdict_record("one species",
                 paste0(no_evidence_text(sprintf("test not significant (p %s)", p_text(fit$p_value)), best),
                        extra), FALSE, best)
}

# What PTP's MCMC says beside the test: how often the sampled delimitations
# hold the ML species, and the sampled counts of species.
ptp_mcmc_note <- function(fit, best) {
  if (is.null(fit$asv) || !nrow(fit$asv)) return("")
  support <- fit$asv$asv[is.finite(fit$asv$asv)]
  note <- if (length(support)) {
    sprintf("; the ML species are found in %.0f%% of the MCMC samples on average", 100 * mean(support))
  } else ""
  interval <- fit$mcmc_interval
  if (!is.null(interval) && nrow(interval)) {
    low <- min(interval$lower)
    high <- max(interval$upper)
    counts <- if (low == high) sprintf("%d species", low) else sprintf("%d to %d species", low, high)
    note <- paste0(note, sprintf("; the MCMC samples hold %s%s", counts,
                                 if (best < low || best > high) sprintf(" (the ML has %d)", best) else ""))
  }
  note
}

bgmyc_verdict <- function(fit, best) {
  interval <- count_interval(fit$samples$species)
  range <- sprintf("95%% interval %d to %d species", interval[1L], interval[2L])
  lr <- fit$samples$lr
  if (is.null(lr)) return(verdict_record(NA_character_, range, NA, best))
  share <- mean(lr > bgmyc_critical_lr)
  measure <- sprintf("%.0f%% of the posterior samples beat one species by GMYC's test (LR above %.2f); %s",
                     100 * share, bgmyc_critical_lr, range)
  if (share < bgmyc_lr_share) {
    return(verdict_record("one species", no_evidence_text(measure, best), FALSE, best))
  }
  verdict_record("species", sprintf("%s: %s", said_species, measure), TRUE, best)
}

# ---- the verdicts of several methods ------------------------------------------

# The methods that vote in a consensus: all but those left out and those
# that failed.
consensus_voters <- function(x, leave_out = NULL) {
  x <- delimitations_arg(x, "x")
  v <- verdicts_of(x)
  failed <- v$method[v$conclusion %in% "failed"]
  setdiff(x$methods, c(failed, leave_out))
}

# The default number of methods that must agree: more than half of those
# that vote.
default_min_agree <- function(n) as.integer(n) %/% 2L + 1L

# A "delimitations" object from one, or from a delimit() result.
delimitations_arg <- function(x, arg = "x") {
  if (inherits(x, "delimit")) return(x$delimitations)
  if (!inherits(x, "delimitations")) {
    arg_fail(arg, "a \"delimitations\" object (from delimitations()) or a delimit() result")
  }
  x
}
