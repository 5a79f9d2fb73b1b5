# The methods paragraph of a paper, written from a delimit() result: what was
# run, on what, with which settings, how each method's answer was read, and
# the references. The web page hands out the same text; it only names the
# user's files and outgroup in its own words.

#' The methods paragraph of a delimit() run, for a paper
#'
#' Writes what a paper's methods section needs to say about a [delimit()]
#' run: the R package and its version, the alignment (samples, sites,
#' haplotypes, missing data), the trees and how they were made and rooted,
#' each method's settings as they were used (read from its result, not from
#' the defaults), the rule by which each method's answer became its
#' conclusion (see [verdicts]), the consensus, the bootstrap replicates and
#' the scores against known species when there are some, and then the
#' references, sorvaten's own included. The web page ([app()]) offers the
#' same text as its "methods text" download.
#'
#' A method that failed is named as failed, without R's message (which is in
#' `summary(x)`).
#'
#' @param x A `"delimit"` result of [delimit()].
#' @param consensus The consensus to describe when several methods ran: a
#'   list of arguments to [consensus_delimitation()] (default `list()`, its
#'   defaults, as `print(x)` shows), or `NULL` for none.
#' @param width The width of the lines.
#' @return A character vector of lines: the heading "Methods", the paragraph,
#'   then "References" and one reference per block. Write it with
#'   `writeLines(methods_text(res), "methods.txt")`.
#' @seealso [write_script()] to rerun the analysis, `citation("sorvaten")`.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' res <- delimit(fasta, methods = c("ABGD", "GMYC", "mPTP"), seed = 1)
#' writeLines(methods_text(res))
#' @export
methods_text <- function(x, consensus = list(), width = 78) {
  enter("methods_text")
  if (!inherits(x, "delimit")) arg_fail("x", "a result of delimit()")
  if (!is.null(consensus) && !is_named_list(consensus)) {
    arg_fail("consensus", "NULL or a named list of arguments to consensus_delimitation()")
  }
  width <- check_count(width, "width", lower = 20)
  methods_text_lines(x, consensus, width = width)
}

# The text itself. The page gives `trees_given` (by kind, "ultrametric" or
# "substitution": how to name the user's trees, e.g. by file), the outgroup
# in its own words and the seed it ran with.
methods_text_lines <- function(res, consensus = list(), trees_given = list(), outgroup_text = NULL,
                               seed = res$seed, width = 78, prepared = res$preparation) {
  methods <- names(res$fits)
  compared <- length(res$delimitations$methods) > 1L
  h <- res$haplotypes
  tree_methods <- intersect(methods, c("GMYC", "bGMYC", "PTP", "mPTP"))
  text <- c(
    sprintf(paste("Species were delimited with the R package sorvaten (version %s; %s) in %s, from an",
                  "alignment of %d sequences of %d sites (%d haplotypes; %.2f%% missing data)."),
            utils::packageVersion("sorvaten"), sorvaten_citation_short(), R.version.string,
            nrow(h$map), ncol(h$alignment), length(h$counts), 100 * haplotype_missing_share(h)),
    prepared$text,
    if (length(tree_methods))
      paste("The tree-based methods ran on the haplotypes (identical sequences collapsed),",
            "and each sample took the species of its haplotype."),
    methods_tree_sentences(res, trees_given, outgroup_text),
    unlist(lapply(methods, function(m) {
      c(method_settings_sentence(m, res$fits[[m]]), verdict_rule_sentence(m, res$fits[[m]]))
    })),
    if (!is.null(seed) && !is.na(seed))
      sprintf("The seeds of the methods were drawn from the seed %s.", format(seed)),
    methods_replicates_sentence(res),
    if (compared)
      paste("The delimitations were compared by their match ratio (Ahrens et al. 2016) and the",
            "adjusted Rand index (Hubert and Arabie 1985)."),
    methods_consensus_sentence(res, consensus),
    if (!is.null(res$reference))
      sprintf("Each delimitation was scored by its match ratio (Ahrens et al. 2016) against the %d known species.",
              length(unique(res$reference))))
  built <- any(vapply(c("ultrametric", "substitution"), function(k) {
    !is.null(res$trees[[k]]) && !grepl("given", res$trees$how[[k]], fixed = TRUE)
  }, TRUE))
  keys <- c(intersect(c("ABGD", "ASAP", "GMYC", "GMYC2", "bGMYC", "PTP", "mPTP"),
                      c(methods, if ("GMYC" %in% methods) "GMYC2")),
            if (built) "ape", if (compared || !is.null(res$reference)) "match", if (compared) "rand")
  refs <- c(unname(method_references[unique(keys)]), sorvaten_reference(), prepared$references)
  c("Methods", "", strwrap(paste(text, collapse = " "), width), "", "References", "",
    unlist(lapply(sort(refs), function(r) c(strwrap(r, width, exdent = 2), ""))))
}

method_references <- c(
  ABGD = "Puillandre N., Lambert A., Brouillet S. and Achaz G. (2012) ABGD, Automatic Barcode Gap Discovery for primary species delimitation. Molecular Ecology 21, 1864-1877. doi:10.1111/j.1365-294X.2011.05239.x",
  ASAP = "Puillandre N., Brouillet S. and Achaz G. (2021) ASAP: assemble species by automatic partitioning. Molecular Ecology Resources 21, 609-620. doi:10.1111/1755-0998.13281",
  GMYC = "Pons J. et al. (2006) Sequence-based species delimitation for the DNA taxonomy of undescribed insects. Systematic Biology 55, 595-609. doi:10.1080/10635150600852011",
  GMYC2 = "Monaghan M.T. et al. (2009) Accelerated species inventory on Madagascar using coalescent-based models of species delineation. Systematic Biology 58, 298-311. doi:10.1093/sysbio/syp027",
  bGMYC = "Reid N.M. and Carstens B.C. (2012) Phylogenetic estimation error can decrease the accuracy of species delimitation: a Bayesian implementation of the general mixed Yule-coalescent model. BMC Evolutionary Biology 12, 196. doi:10.1186/1471-2148-12-196",
  PTP = "Zhang J., Kapli P., Pavlidis P. and Stamatakis A. (2013) A general species delimitation method with applications to phylogenetic placements. Bioinformatics 29, 2869-2876. doi:10.1093/bioinformatics/btt499",
  mPTP = "Kapli P. et al. (2017) Multi-rate Poisson tree processes for single-locus species delimitation under maximum likelihood and Markov chain Monte Carlo. Bioinformatics 33, 1630-1638. doi:10.1093/bioinformatics/btx025",
  ape = "Paradis E. and Schliep K. (2019) ape 5.0: an environment for modern phylogenetics and evolutionary analyses in R. Bioinformatics 35, 526-528. doi:10.1093/bioinformatics/bty633",
  match = "Ahrens D. et al. (2016) Rarity and incomplete sampling in DNA-based species delimitation. Systematic Biology 65, 478-494. doi:10.1093/sysbio/syw002",
  rand = "Hubert L. and Arabie P. (1985) Comparing partitions. Journal of Classification 2, 193-218. doi:10.1007/BF01908075"
)

method_citations <- c(ABGD = "Puillandre et al. 2012", ASAP = "Puillandre et al. 2021",
                      GMYC = "Pons et al. 2006; Monaghan et al. 2009", bGMYC = "Reid and Carstens 2012",
                      PTP = "Zhang et al. 2013", mPTP = "Kapli et al. 2017")

# sorvaten's own entry of citation("sorvaten"): the whole reference, and the
# short form for the text ("Sorvaten Maintainers 2026").
sorvaten_entry <- function() {
  tryCatch(utils::citation("sorvaten")[[1L]], error = function(e) NULL)
}

sorvaten_reference <- function() {
  entry <- sorvaten_entry()
  text <- if (!is.null(entry)) attr(unclass(entry)[[1L]], "textVersion")
  if (is.null(text)) {
    text <- sprintf("sorvaten: Species Delimitation from DNA Sequences and Trees. R package version %s.",
                    utils::packageVersion("sorvaten"))
  }
  text
}

sorvaten_citation_short <- function() {
  entry <- sorvaten_entry()
  if (is.null(entry)) return("sorvaten authors")
  authors <- vapply(unclass(entry$author), function(p) paste(c(p$given, p$family), collapse = " "), "")
  who <- if (length(authors) > 2L) paste(authors[1L], "et al.") else paste(authors, collapse = " and ")
  paste(who, entry$year)
}

# The share of the samples' cells that say nothing about the base (N, ? and
# gaps), from the haplotypes: a haplotype's copies are its sequence letter
# for letter.
haplotype_missing_share <- function(h) {
  codes <- as.raw(c(240, 2, 4))
  per_row <- rowMeans(matrix(unclass(h$alignment) %in% codes, nrow = nrow(h$alignment)))
  sum(per_row * h$counts[rownames(h$alignment)]) / sum(h$counts)
}

plain_number <- function(x) format(x, scientific = FALSE, big.mark = ",", drop0trailing = TRUE, trim = TRUE)

ordinal <- function(n) {
  n <- as.integer(n)
  last <- n %% 10L
  suffix <- if (n %% 100L %in% 11:13) "th" else if (last == 1L) "st" else if (last == 2L) "nd" else if (last == 3L) "rd" else "th"
  paste0(plain_number(n), suffix)
}

listed_numbers <- function(x) {
  x <- vapply(x, function(v) format(signif(v, 4), scientific = FALSE, drop0trailing = TRUE), "")
  if (length(x) < 2L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# How each tree of the run was made and rooted.
methods_tree_sentences <- function(res, trees_given = list(), outgroup_text = NULL) {
  methods <- names(res$fits)
  uses <- list(ultrametric = intersect(methods, c("GMYC", "bGMYC")),
               substitution = intersect(methods, c("PTP", "mPTP")))
  out <- character(0)
  for (kind in names(uses)) {
    users <- uses[[kind]]
    tree <- res$trees[[kind]]
    if (!length(users) || is.null(tree)) next
    given <- grepl("given", res$trees$how[[kind]], fixed = TRUE)
    trees <- if (inherits(tree, "multiPhylo")) tree else list(tree)
    what <- if (given) {
      if (!is.null(trees_given[[kind]])) paste("the tree given in", trees_given[[kind]]) else
        sprintf("the %s given (%s of %d tips)", if (length(trees) > 1L) "trees" else "tree",
                plural(length(trees), "tree"), length(trees[[1L]]$tip.label))
    } else if (kind == "ultrametric") {
      "a UPGMA tree of the haplotypes, from their K80 distances with pairwise deletion (ape; Paradis and Schliep 2019)"
    } else {
      paste0(app_substitution_text(length(res$haplotypes$counts)), " (ape; Paradis and Schliep 2019)")
    }
    rooted <- vapply(users, function(m) {
      outgroup <- res$fits[[m]]$outgroup
      if (kind == "ultrametric") {
        if (given) "rooted as given" else "rooted by UPGMA itself, at its last join (a strict molecular clock)"
      } else if (length(outgroup)) {
        sprintf("rooted on the outgroup (%s), which stays in the delimitation",
                if (!is.null(outgroup_text)) outgroup_text else plural(length(outgroup), "haplotype"))
      } else if (given && all(vapply(trees, ape::is.rooted, TRUE))) {
        "rooted as given"
      } else if (!given && grepl("rooted at its midpoint", res$trees$how[["substitution"]], fixed = TRUE)) {
        "rooted at its midpoint, the middle of the longest path between two tips"
      } else {
        "rooted in the middle of its longest tip branch (no outgroup was given)"
      }
    }, "")
    # one sentence when the methods share the tree and its root
    for (root in unique(rooted)) {
      out <- c(out, sprintf("%s ran on %s, %s.", paste(users[rooted == root], collapse = " and "), what, root))
    }
  }
  out
}

# The settings a method ran with, read from its result.
method_settings_sentence <- function(method, fit) {
  said <- function(...) sprintf("%s (%s) %s.", method, method_citations[[method]], paste0(...))
  if (inherits(fit, "delimit_failure")) {
    return(said("was run but failed on these data, so it has no delimitation and takes no part in the comparison"))
  }
  p <- function(x) listed_numbers(x)
  switch(method,
    ABGD = {
      s <- fit$settings
      model <- switch(s$model, K80 = sprintf("K80 distances (transition/transversion ratio %s)", p(s$ts_tv)),
                      distances = "the distances given", sprintf("%s distances", s$model))
      grid <- if (!is.null(s$steps)) {
        sprintf("a grid of %d priors (the largest intraspecific distance) from %s to %s, evenly spaced on a log scale",
                as.integer(s$steps), p(s$prior_min), p(s$prior_max))
      } else "a grid of priors"
      reached <- length(fit$priors)
      evaluated <- if (is.null(s$steps) || reached < s$steps) {
        sprintf("; the reported run evaluated %s, as a run stops at the first prior that gives one group",
                if (reached == 1L) sprintf("only the first (%s)", p(fit$priors[1L]))
                else sprintf("the first %d (%s to %s)", reached, p(min(fit$priors)), p(max(fit$priors))))
      } else ""
      widths <- if (length(s$gap_widths) > 1L) {
        sprintf("; the relative gap widths %s were run in turn, and the results are those of gap width %s",
                p(s$gap_widths), p(s$gap_width))
      } else sprintf("; the relative gap width was %s", p(s$gap_width))
      said(sprintf("ran on %s between all samples, over %s%s%s", model, grid, evaluated, widths))
    },
    ASAP = said(sprintf("ran on the %s between all samples, with level %s for its coalescent probability and seed %s",
                        if (identical(fit$model, "p")) "p-distances" else paste(fit$model, "distances"),
                        p(fit$alpha), format(fit$seed))),
    GMYC = said(sprintf("ran with the single-threshold model and its likelihood-ratio test against one species at level %s",
                        p(fit$alpha))),
    bGMYC = {
      s <- fit$settings
      said(sprintf("ran one MCMC chain per tree of %s iterations, discarding a burn-in of %s and keeping %s, with seed %s",
                   plain_number(s$n_iter), plain_number(s$burnin),
                   if (s$thin == 1) "every sample" else sprintf("every %s sample", ordinal(s$thin)), format(s$seed)))
    },
    {
      mcmc <- fit$mcmc
      said(sprintf("counted only branches longer than %s substitutions per site, with its likelihood-ratio test against one species at level %s",
                   p(fit$minbr), p(fit$alpha)),
           if (!is.null(mcmc)) sprintf("; the support values come from %d MCMC runs of %s steps each, discarding a burn-in of %s, with seed %s",
                                       as.integer(mcmc$runs), plain_number(mcmc$steps), plain_number(mcmc$burnin), format(fit$seed)) else "")
    })
}

# How each method's answer became its conclusion, one sentence per method,
# read from the verdict record (see ?verdicts): the conclusion, whether the
# method's test backs its best split, and that split's size.
verdict_rule_sentence <- function(method, fit) {
  v <- fit$verdict
  if (inherits(fit, "delimit_failure") || is.null(v) || identical(v$conclusion, "failed")) return(NULL)
  split <- isTRUE(v$conclusion == "species")
  best <- sprintf("%d species", as.integer(v$best_species))
  switch(method,
    ABGD = if (split) {
      sprintf(paste("ABGD's best split is the initial partition held over the longest run of priors (%s);",
                    "it counts as evidence of more than one species, as it holds over priors spanning",
                    "at least a 20-fold range."), best)
    } else if (isFALSE(fit$gap_found)) {
      "ABGD found no barcode gap at any prior, and so no evidence of more than one species."
    } else {
      sprintf(paste("ABGD's best split, the initial partition held over the longest run of priors (%s),",
                    "holds over less than a 20-fold range of priors, and so is no evidence of more than",
                    "one species."), best)
    },
    ASAP = if (split) {
      sprintf(paste("ASAP's best split is its best-ranked partition of more than one group whose",
                    "coalescent probability is below the level (%s)."), best)
    } else {
      sprintf(paste("No partition of ASAP of more than one group has a coalescent probability below the",
                    "level, so ASAP gives no evidence of more than one species (its best-ranked partition",
                    "of more than one group has %s)."), best)
    },
    GMYC = ,
    PTP = ,
    mPTP = if (split) {
      sprintf("%s's test rejects one species, and its best split is its maximum-likelihood delimitation (%s).",
              method, best)
    } else {
      sprintf(paste("%s's test does not reject one species, so it gives no evidence of more than one",
                    "(its maximum-likelihood delimitation has %s)."), method, best)
    },
    bGMYC = if (split) {
      sprintf(paste("At least half of bGMYC's posterior samples favour the GMYC model over one species",
                    "(likelihood ratio above 5.99); its best split is its point delimitation (%s)."), best)
    } else {
      sprintf(paste("Fewer than half of bGMYC's posterior samples favour the GMYC model over one species",
                    "(likelihood ratio above 5.99), so it gives no evidence of more than one (its point",
                    "delimitation has %s)."), best)
    },
    NULL)
}

methods_replicates_sentence <- function(res) {
  r <- res$replicates
  if (is.null(r)) return(NULL)
  built <- names(r$trees)[r$trees == "built"]
  sprintf(paste("Each species' support is the share of %d bootstrap replicates of the alignment's sites",
                "(resampled with replacement) in which exactly its samples form a species of the same",
                "method; every replicate ran through the same steps%s%s."),
          as.integer(r$n),
          if (length(built) && any(c("GMYC", "bGMYC", "PTP", "mPTP") %in% names(res$fits)))
            ", its trees built from its own sites" else "",
          if (any(c("PTP", "mPTP") %in% names(res$fits))) ", without PTP's support MCMC" else "")
}

methods_consensus_sentence <- function(res, consensus) {
  if (length(res$delimitations$methods) < 2L || is.null(consensus)) return(NULL)
  cons <- tryCatch(do.call(consensus_delimitation, c(list(res$delimitations), consensus)),
                   error = function(e) NULL)
  if (is.null(cons)) return(NULL)
  votes <- cons$votes
  out <- if (!is.null(votes)) votes[!votes$voted, , drop = FALSE] else NULL
  why <- if (!is.null(out) && nrow(out)) {
    reason <- ifelse(grepl("leave_out", out$conclusion, fixed = TRUE), "left out by the user",
                     ifelse(grepl("^failed", out$conclusion), "it failed", "it has no conclusion"))
    paste0(" ", paste(sprintf("%s did not vote (%s).", out$method, reason), collapse = " "))
  } else ""
  failed <- setdiff(names(res$delimitations$failed), if (!is.null(out)) out$method)
  if (length(failed)) why <- paste0(why, sprintf(" %s failed and did not vote.", paste(failed, collapse = " and ")))
  needed <- if (is.null(cons$evidence_needed)) 1L else cons$evidence_needed
  gap <- if (!is.null(cons$gap)) percent_text(cons$gap)
  first <- sprintf(paste("The delimitations were combined in two steps: one species unless the own tests of at",
                         "least %d methods back a split%s; then two samples share a species when the best",
                         "splits of at least %d of the %d voting methods (%s) put them together%s."),
                   needed, if (!is.null(gap)) {
                     sprintf(paste(" or the samples fall into groups more than %s apart (single linkage of",
                                   "the %s distances)"), gap, cons$distance_model)
                   } else "",
                   cons$min_agree, length(cons$methods), paste(cons$methods, collapse = ", "),
                   if (!is.null(gap)) ", never across such groups" else "")
  found <- if (length(cons$evidence) >= needed) {
    sprintf("The tests of %s backed a split, and the consensus has %d species.",
            paste(cons$evidence, collapse = ", "), as.integer(cons$n_species))
  } else if (consensus_deep(cons)) {
    sprintf("%s, but the samples fall into %d groups more than %s apart, and the consensus has %d species.",
            if (length(cons$evidence)) sprintf("Only the test of %s backed a split", cons$evidence) else
              "No method's test backed a split", as.integer(cons$gap_groups), gap, as.integer(cons$n_species))
  } else {
    sprintf("%s, so the consensus is one species.",
            if (length(cons$evidence)) sprintf("Only the test of %s backed a split", cons$evidence) else
              "No method's test backed a split")
  }
  paste0(first, " ", found, why)
}
