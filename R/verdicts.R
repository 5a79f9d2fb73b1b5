#' What each method concludes: the verdicts
#'
#' Every method answers in two parts: its best split of the samples, and what
#' its own test or measure says about that split. sorvaten reads the two
#' through one rule, the same for every method and everywhere a result is
#' shown (`print()`, the figure, [delimit()]'s table, [delimitations()],
#' [consensus_delimitation()], [write_spart()] and the web page):
#'
#' **When a method's own test does not reject one species, its conclusion is
#' one species.** Its best split is kept, as `best_split`, and is always shown
#' as the best split, never as the conclusion.
#'
#' The conclusion is the result's `delimitation` (and `n_species`); the best
#' split is `best_split`; the verdict, in words and as a record, is
#' `verdict`. A method that concludes one species still votes in the
#' consensus: for one species. Over-splitting a single population is the error
#' that readers of delimitation studies fear most, and a method that saw no
#' evidence of more than one species has something to say about it.
#'
#' @section ABGD:
#' *Conclusion:* the recursive partition at the first prior from which the
#' number of groups stays the same over at least three consecutive priors of
#' the grid (a count that has *settled*), with more than one group. With
#' several gap widths, the first width whose partitions settle.
#'
#' *Measure and null hypothesis:* ABGD has no statistical test. Its measure is
#' the barcode gap: a jump in the sorted pairwise distances wider than
#' `gap_width` times the steepest rise below the prior. Without a gap, all
#' samples form one group. The publication reads the partitions over a range
#' of priors and trusts the counts that hold over a range; which prior's
#' partition is reported is this package's choice, and the rule above is it.
#'
#' *One species* when no gap is found at any prior, or when the counts never
#' settle (for example 25, 12, 1 over three priors): the grouping then
#' depends on the prior alone. The best split is then the first partition of
#' the longest run of equal counts. A prior given by the user (`prior =`) is
#' the user's choice and is reported as such.
#'
#' @section ASAP:
#' *Conclusion:* the best-ranked partition (rank 1, the lowest ASAP score)
#' when its coalescent probability (`proba`) is below `alpha`; one species
#' otherwise.
#'
#' *Measure and null hypothesis:* a partition's `proba` is the probability,
#' from coalescent simulations, that the groups joined at its level are
#' samples of single populations (the null hypothesis: one panmictic
#' population for each group joined). It is not a test of one species against
#' all samples; a small value says that keeping the groups apart is
#' supported. The rank (the ASAP score) orders the partitions by that
#' probability and by the width of the gap at which they form.
#'
#' *One species* when the best partition's `proba` is not below `alpha`. The
#' best split is that partition. Another partition whose `proba` is below
#' `alpha` is named in the verdict but not taken: the rank is ASAP's choice
#' among the partitions, made from the probability and the gap together, and
#' the probability checks that choice; picking the next partition that passes
#' would rank by the probability alone.
#'
#' @section GMYC:
#' *Conclusion:* the maximum-likelihood delimitation of the single-threshold
#' model when the likelihood-ratio test rejects the one-species model at
#' `alpha`.
#'
#' *Test and null hypothesis:* the likelihood-ratio test of the GMYC model
#' against the null model in which the whole tree is one coalescent (one
#' species), referred to a chi-square distribution with 2 degrees of freedom.
#'
#' *One species* when the test does not reject the null model; the best split
#' is the maximum-likelihood delimitation. With many trees, the summary
#' tree's test decides, and the row gives the interval over the trees.
#'
#' @section bGMYC:
#' *Conclusion:* the point delimitation (samples that are together in at
#' least the `cutoff` share of the posterior, joined by single linkage) when
#' the posterior favours the GMYC model over one species, as defined below;
#' one species otherwise.
#'
#' *Measure and null hypothesis:* bGMYC has no test of its own, and its
#' posterior never holds one species: the GMYC model always splits the tree
#' at its threshold, so the posterior probability of one species is 0 and the
#' credible interval of the number of species never holds 1 (2 to 17 species
#' on a single simulated population). The null hypothesis is GMYC's: one
#' coalescent for the whole tree. Each posterior sample gives the likelihood
#' ratio of its GMYC model against that null model, LR = 2(log L - log L0);
#' its posterior distribution (Dempster 1974, Aitkin 1997) is read against
#' the critical value of GMYC's test at 0.05, the 95% quantile of the
#' chi-square distribution with 2 degrees of freedom (5.99).
#'
#' *One species* when fewer than half of the posterior samples have an LR
#' above 5.99 (the posterior median of LR is below it). On simulated single
#' populations that share is 0 to 0.02; on the bundled example, eight
#' species, it is 0.92. The best split is the point delimitation; the verdict
#' gives the share and the 95% interval of the number of species.
#'
#' @section PTP and mPTP:
#' *Conclusion:* the maximum-likelihood delimitation of the Poisson tree
#' process (one coalescent rate for PTP, one per species for mPTP) when the
#' likelihood-ratio test rejects the one-species model at `alpha`.
#'
#' *Test and null hypothesis:* the likelihood-ratio test against the model in
#' which all branches follow one coalescent process (one species).
#'
#' *One species* when the test does not reject the null model; the best split
#' is the maximum-likelihood delimitation. With `support = TRUE` the MCMC's
#' node supports and sampled species counts are reported beside the verdict
#' ("mean support of the ML species' nodes"), and the row says when they
#' disagree with the maximum-likelihood count.
#'
#' @section Failed methods:
#' In [delimit()], a method that fails while running keeps its column with
#' the verdict "failed: ..." and its message; it does not vote.
#'
#' @section The record:
#' `verdict` (of a fitted result) and the `verdicts` table of
#' [delimitations()] hold `conclusion` (`"species"` when the method's test or
#' measure backs a split, `"one species"`, `"failed"`, or `NA` for an input
#' without a verdict, such as a table of known species), `supported` (`TRUE`
#' when the test backs the best split, `FALSE` when it does not, `NA` without
#' a test), `best_species` (the number of species of the best split) and
#' `text`, the verdict in words.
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
    return(asap_verdict(x))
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

# ABGD: its split counts as evidence when the barcode gap is found at the
# strictest gap width asked for and the recursive partition holds over a
# span of priors of at least `abgd_fold_needed`.
abgd_verdict <- function(fit, by_prior) {
  best <- fit$n_rec[fit$chosen]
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
  if (is.null(held)) held <- abgd_held(fit$n_rec, fit$priors, fit$chosen)
  span <- sprintf("%d groups over priors %s to %s (%s-fold)", best, format(signif(held$first, 3)),
                  format(signif(held$last, 3)), format(round(held$fold, 1)))
  strictest <- format(fit$settings$gap_widths[1L])
  if (best > 1L && isTRUE(fit$settled)) {
    return(verdict_record("species", sprintf("%s: a barcode gap at gap width %s, %s", said_species, width, span),
                          TRUE, best))
  }
  why <- if (best == 1L) "the barcode gap leaves one group at every prior" else
    if (width != strictest) sprintf("the gap is found only at gap width %s, not at %s", width, strictest) else
      sprintf("%s, short of a %g-fold span", span, abgd_fold_needed)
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
