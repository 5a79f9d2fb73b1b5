# What the web interface shows and hands out from a finished run: the table
# of results, the figure, the R script and the methods text. Everything comes
# from the "delimit" result and the package's own functions.

# One row per method: its conclusion (the number of species), its best split
# where that differs, its verdict in the words of delimit()'s print, the match
# against the known species when there are some, and the time it took.
app_results_table <- function(res) {
  s <- summary(res)
  whole <- function(x) ifelse(is.na(x), "-", as.character(as.integer(x)))
  table <- data.frame(Method = s$method, Species = whole(s$species), stringsAsFactors = FALSE,
                      check.names = FALSE)
  if (!is.null(s$best_split)) {
    differs <- !is.na(s$best_split) & !is.na(s$species) & s$best_split != s$species
    if (any(differs)) table[["Best split"]] <- ifelse(differs, as.character(as.integer(s$best_split)), "")
  }
  # the page explains the verdicts itself and links to the rule's help page
  failed <- grepl("^failed: ", s$verdict)
  s$verdict[failed] <- paste0("failed: ", vapply(sub("^failed: ", "", s$verdict[failed]),
                                                 app_in_words, "", USE.NAMES = FALSE))
  table[["Verdict"]] <- app_plain_verdict(s$verdict)
  if (!is.null(res$reference)) {
    scores <- suppressMessages(match_ratio(res$delimitations, res$reference))
    at <- match(s$method, scores$method)
    table[["Known species"]] <- whole(scores$reference_species[at])
    table[["Matched"]] <- whole(scores$matched[at])
    table[["Match ratio"]] <- ifelse(is.na(s$match_ratio), "-", sprintf("%.3f", s$match_ratio))
    best <- app_best_split_ratios(res)
    if (length(best)) {
      table[["Best split's match ratio"]] <- ifelse(s$method %in% names(best),
                                                    sprintf("%.3f", best[s$method]), "")
    }
  }
  table[["Seconds"]] <- ifelse(is.na(s$seconds), "", sprintf("%.1f", s$seconds))
  table
}

# A verdict without the pointer to R's help, which the page gives as a link.
app_plain_verdict <- function(verdict) {
  verdict <- gsub("\\s*[;,(]?\\s*see \\?verdicts\\)?", "", verdict)
  gsub("\\(\\s*\\)", "", verdict)
}

# The match ratio of each best split that differs from its method's
# conclusion, against the known species, named by method.
app_best_split_ratios <- function(res) {
  d <- res$delimitations
  best <- d$best_split
  if (is.null(res$reference) || !length(best)) return(numeric())
  vapply(names(best), function(m) {
    split <- data.frame(label = d$table$label, species = best[[m]], stringsAsFactors = FALSE)
    suppressMessages(match_ratio(split, res$reference))$match_ratio
  }, numeric(1))
}

# What the Results tab says above its table: what the columns mean, in plain
# words, and a link to the rule in full.
app_results_words <- function(res) {
  s <- summary(res)
  differs <- !is.na(s$best_split) & !is.na(s$species) & s$best_split != s$species
  scores <- if (!is.null(res$reference)) suppressMessages(match_ratio(res$delimitations, res$reference))
  unnamed <- if (!is.null(scores)) scores$unnamed[1L] else 0L
  item <- function(term, text) shiny::tags$li(shiny::HTML(sprintf("<strong>%s</strong>: %s", term, text)))
  shiny::div(class = "app-help", id = "results_words",
    shiny::tags$ul(
      item("Species", paste("how many species the method concludes there are. A method concludes more",
                            "than one species only when its own test or measure supports splitting;",
                            "otherwise it concludes one species for all samples.")),
      item("Best split", paste("the split into species that the method found best.",
                               if (any(differs)) "It is shown where it differs from the conclusion: the method found this split, but its own test did not support it."
                               else "Every method here concludes its best split, so the column is not shown.")),
      item("Verdict", "why, in the method's own terms; the figures of its test follow."),
      if (!is.null(scores)) item("Match ratio", paste(
        "how well the species match the known species: twice the species found exactly, over the species",
        "of both (1: all found; 0: none).",
        if (any(differs)) "The best split's own match ratio is beside it." else "",
        if (unnamed > 0L) sprintf(paste("It is counted on the named samples only: %s without a known species",
                                        "ran with the others and are left out of it."),
                                  plural(unnamed, "sample")) else ""))),
    shiny::p(shiny::HTML(paste0(
      "The rule that turns each method's best split and its test into a conclusion: ",
      "<a href=\"sorvaten-help/verdicts.html\" target=\"_blank\">how the verdicts are reached</a> ",
      "(the package's help page, in a new tab)."))))
}

# The package's help page of the verdict rule, as HTML the page can link to.
app_help_folder <- function() {
  folder <- file.path(tempdir(), "sorvaten-help")
  page <- file.path(folder, "verdicts.html")
  if (!file.exists(page)) {
    dir.create(folder, showWarnings = FALSE)
    ok <- tryCatch({
      tools::Rd2HTML(tools::Rd_db("sorvaten")[["verdicts.Rd"]], out = page, package = "sorvaten",
                     stylesheet = "")
      TRUE
    }, error = function(e) FALSE)
    if (!ok) writeLines(c("<!DOCTYPE html><html lang=\"en\"><head><title>Verdicts</title></head><body>",
                          "<p>In R: <code>?sorvaten::verdicts</code>.</p></body></html>"), page)
  }
  folder
}

# The pairwise agreement as one table: the match ratio above the diagonal and
# the adjusted Rand index below it.
app_agreement_table <- function(res) {
  a <- agreement(res$delimitations)
  m <- a$match_ratio
  shown <- matrix(sprintf("%.2f", m), nrow(m), dimnames = dimnames(m))
  lower <- lower.tri(m)
  shown[lower] <- sprintf("%.2f", a$adjusted_rand[lower])
  diag(shown) <- ""
  data.frame(Method = rownames(m), shown, check.names = FALSE, stringsAsFactors = FALSE)
}

# ---- the figure ------------------------------------------------------------------

# The tree of the figure: delimit()'s ultrametric tree with every sample, or,
# when neither GMYC nor bGMYC ran, the UPGMA tree of all samples; the script
# draws on the same.
app_figure_tree <- function(res, data) {
  if (!is.null(res$trees$ultrametric_all)) return(res$trees$ultrametric_all)
  ultrametric_tree(data$alignment$alignment)
}

# Tip labels are written only while they can be read.
app_labels_readable <- function(res) nrow(res$delimitations$table) <= 250L

app_tip_labels <- function(res, tip_labels) !isFALSE(tip_labels) && app_labels_readable(res)

# The standard figure of the run, with the consensus of the page (`consensus`:
# its arguments, or NULL for none) when several methods ran, and the known
# species when there are some.
app_draw_figure <- function(res, data, tip_labels = TRUE, consensus = NULL) {
  d <- res$delimitations
  several <- length(d$methods) > 1L && !is.null(consensus)
  args <- list(d, app_figure_tree(res, data), reference = res$reference, consensus = several,
               show_tip_labels = app_tip_labels(res, tip_labels))
  if (several) args <- c(args, consensus)
  do.call(graphics::plot, args)
}

# The figure's size in inches: taller with more tips while their labels are
# written; without them, tall enough to tell the species apart and no more.
app_figure_size <- function(res, tip_labels = TRUE) {
  n <- nrow(res$delimitations$table)
  height <- if (app_tip_labels(res, tip_labels)) 1.5 + n * 0.14 else min(16, 1.5 + n * 0.04)
  list(width = 10, height = max(6, height))
}

app_write_figure <- function(res, data, file, type, tip_labels = TRUE, consensus = NULL) {
  size <- app_figure_size(res, tip_labels)
  if (type == "pdf") {
    grDevices::pdf(file, width = size$width, height = size$height)
  } else {
    grDevices::png(file, width = size$width * 150, height = size$height * 150, res = 150)
  }
  on.exit(grDevices::dev.off())
  app_draw_figure(res, data, tip_labels, consensus)
}

# The figure in words, for those who cannot see it: what is drawn, and each
# column's number of species and match ratio.
app_figure_alt <- function(res, consensus = NULL) {
  d <- res$delimitations
  n <- nrow(d$table)
  columns <- sprintf("%s %d species", d$methods, as.integer(d$n_species[d$methods]))
  cons <- if (length(d$methods) > 1L && !is.null(consensus)) {
    tryCatch(do.call(consensus_delimitation, c(list(d), consensus)), error = function(e) NULL)
  }
  known <- if (!is.null(res$reference)) {
    truth <- res$reference[!is.na(res$reference)]
    sprintf(", then the known species (%d species)", length(unique(truth)))
  } else ""
  ratio <- if (!is.null(res$reference)) {
    scores <- suppressMessages(match_ratio(d, res$reference))
    sprintf(" Match ratios against the known species: %s.",
            paste(sprintf("%s %.2f", scores$method, scores$match_ratio), collapse = ", "))
  } else ""
  sprintf(paste("Figure: the tree of the %d samples, and beside it one column per method, in which each",
                "species is a coloured block: %s%s%s. The same species has the same colour in every column.%s",
                "The Results and Consensus tabs give the same numbers as tables, and the CSV download",
                "every sample's species."),
          n, paste(columns, collapse = ", "),
          if (!is.null(cons)) sprintf(", then the consensus (%d species)", as.integer(cons$n_species)) else "",
          known, ratio)
}

app_method_plot_alt <- function(method, fit) {
  if (inherits(fit, "delimit_failure")) return(sprintf("%s failed: nothing to draw.", method))
  sprintf("The plot of %s's own result, which concludes %d species; its print-out above gives the figures.",
          method, as.integer(fit$n_species))
}

# ---- the R script ----------------------------------------------------------------

# The data files of a run, by input: the user's name and the name in the data
# folder (a Phylip or NEXUS alignment is read from its FASTA copy).
app_used_files <- function(data) {
  rows <- lapply(names(app_slots), function(slot) {
    f <- data[[slot]]$file
    if (is.null(f)) return(NULL)
    c(basename(f$path), f$name)
  })
  do.call(rbind, rows)
}

app_quoted <- function(x) paste(deparse(x, width.cutoff = 500L), collapse = " ")

# The script of a run: the same delimit() call as the page made, on the
# files in the folder data/ beside it, then the page's table, its consensus
# and its figure. It works in its own folder wherever that is unpacked.
app_script <- function(res, data, job, consensus = NULL, tip_labels = TRUE) {
  files <- app_used_files(data)
  in_data <- function(name) app_quoted(file.path("data", name))
  a <- data$alignment$file
  lines <- c(
    sprintf("# Species delimitation with sorvaten %s, as run in its web interface on %s.",
            utils::packageVersion("sorvaten"), format(Sys.Date())),
    "# It reads the files of the folder data/ beside it:",
    sprintf("#   data/%s (your file '%s')", files[, 1L], files[, 2L]),
    "# Run it with `Rscript sorvaten-analysis.R`, or source() it in R, from any folder.",
    "",
    "library(sorvaten)",
    "# its own folder: the file that source() reads (from any script or folder), else Rscript's file",
    "here <- local({",
    "  sourced <- Filter(Negate(is.null), lapply(rev(sys.frames()), function(f) f$ofile))",
    "  file <- sub(\"^--file=\", \"\", grep(\"^--file=\", commandArgs(FALSE), value = TRUE))",
    "  if (length(sourced)) dirname(normalizePath(sourced[[1]])) else if (length(file)) dirname(normalizePath(file[1])) else getwd()",
    "})",
    "old <- setwd(here)",
    "")
  if (!is.null(a$converted_from)) {
    read <- if (a$converted_from == "NEXUS") sprintf("ape::as.DNAbin(ape::read.nexus.data(%s))", in_data(basename(a$path)))
            else sprintf("ape::read.dna(%s, format = \"interleaved\")", in_data(basename(a$path)))
    lines <- c(lines, sprintf("# your %s alignment, as the FASTA file the page read", a$converted_from),
               sprintf("ape::write.dna(%s, %s, format = \"fasta\", colsep = \"\", nbcol = -1)",
                       read, in_data(a$relative)))
  }
  reference <- NULL
  if (!is.null(job$reference_species)) {
    lines <- c(lines, sprintf("known <- read_spart(%s)", in_data(basename(data$reference$file$path))),
               "reference <- setNames(known$table[[known$methods[1]]], known$table$label)")
    reference <- "reference"
  } else if (!is.null(job$reference)) {
    reference <- in_data(job$reference)
  }
  call_args <- c(
    sprintf("x = %s", in_data(job$x)),
    sprintf("methods = %s", app_quoted(job$methods)),
    if (!is.null(job$tree)) sprintf("tree = %s", in_data(job$tree)),
    if (!is.null(job$ultrametric)) sprintf("ultrametric = %s", in_data(job$ultrametric)),
    if (!is.null(reference)) sprintf("reference = %s", reference),
    # the settings the user chose; the page's own request for progress lines
    # (verbose) is not part of the analysis
    if (length(job$settings)) sprintf("settings = %s", app_quoted(job$settings)),
    sprintf("seed = %s", app_quoted(job$seed)))
  several <- length(res$delimitations$methods) > 1L && !is.null(consensus)
  consensus_code <- if (several) app_consensus_code(consensus) else ""
  figure_tree <- if (!is.null(res$trees$ultrametric_all)) "res$trees$ultrametric_all" else
    sprintf("ultrametric_tree(%s)", if (is.null(a$converted_from)) in_data(job$x) else in_data(a$relative))
  c(lines,
    "res <- delimit(",
    paste0("  ", call_args, c(rep(",", length(call_args) - 1L), ")")),
    "res",
    "",
    "# The page's table: each method's species, its verdict and the match with the known species",
    "summary(res)",
    if (several) c("", "# The consensus of the page",
                   sprintf("consensus <- consensus_delimitation(res%s)", consensus_code),
                   "consensus", "consensus$species_table"),
    "",
    "# The figure, written to sorvaten-figure.pdf beside the script",
    sprintf("pdf(\"sorvaten-figure.pdf\", width = %s, height = %s)",
            format(app_figure_size(res, tip_labels)$width), format(round(app_figure_size(res, tip_labels)$height, 1))),
    sprintf("plot(res$delimitations, %s%s%s, show_tip_labels = %s)", figure_tree,
            if (!is.null(res$reference)) ", reference = res$reference" else "",
            if (several) paste0(", consensus = TRUE", consensus_code) else "",
            if (app_tip_labels(res, tip_labels)) "TRUE" else "FALSE"),
    "invisible(dev.off())",
    "setwd(old)",
    "",
    "# The same analysis step by step, as delimit() records it (cat(res$code, sep = \"\\n\")):",
    paste("#", gsub(",? verbose = TRUE", "", res$code)))
}

# ---- the methods text ------------------------------------------------------------

app_references <- c(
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

app_citation <- c(ABGD = "Puillandre et al. 2012", ASAP = "Puillandre et al. 2021",
                  GMYC = "Pons et al. 2006; Monaghan et al. 2009", bGMYC = "Reid and Carstens 2012",
                  PTP = "Zhang et al. 2013", mPTP = "Kapli et al. 2017")

# sorvaten's own reference, from its citation() entry.
app_sorvaten_reference <- function() {
  text <- tryCatch(attr(unclass(utils::citation("sorvaten")[[1L]])[[1L]], "textVersion"),
                   error = function(e) NULL)
  if (is.null(text)) {
    text <- sprintf("sorvaten: Species Delimitation from DNA Sequences and Trees. R package version %s.",
                    utils::packageVersion("sorvaten"))
  }
  text
}

app_number <- function(x) format(x, scientific = FALSE, big.mark = ",", drop0trailing = TRUE, trim = TRUE)

# One sentence per method: the settings it ran with, read from its result, so
# that the text says what was used (ABGD's gap width that found the gap, the
# seeds, the MCMC lengths), whatever the page offered.
app_method_sentence <- function(method, fit, values, seed) {
  said <- function(...) sprintf("%s (%s) %s.", method, app_citation[[method]], paste0(...))
  if (inherits(fit, "delimit_failure")) return(said("failed: ", sub("[.]$", "", fit$message)))
  p <- function(x) app_format_numbers(x)
  switch(method,
    ABGD = {
      s <- fit$settings
      said(sprintf("ran on %s distances between all samples, with priors from %s to %s; ", s$model,
                   p(min(fit$priors)), p(max(fit$priors))),
           if (length(s$gap_widths) > 1L) sprintf("the relative gap widths %s were tried in turn, ", p(s$gap_widths)) else "",
           if (isTRUE(fit$gap_found)) sprintf("and the gap width used was %s (the first that found a barcode gap)", p(s$gap_width))
           else sprintf("and none found a barcode gap (gap width %s)", p(s$gap_width)))
    },
    ASAP = said(sprintf("ran on the distances between all samples under the model '%s', with level %s for the coalescent test and seed %s",
                        fit$model, p(fit$alpha), format(fit$seed))),
    GMYC = said(sprintf("ran with the single-threshold model, its likelihood-ratio test against one species at level %s",
                        p(fit$alpha))),
    bGMYC = {
      s <- fit$settings
      said(sprintf("ran one MCMC chain per tree of %s iterations, discarding a burn-in of %s and keeping every %s-th, with seed %s",
                   app_number(s$n_iter), app_number(s$burnin), app_number(s$thin), format(s$seed)))
    },
    {
      mcmc <- fit$mcmc
      said(sprintf("counted only branches longer than %s substitutions per site, with its likelihood-ratio test at level %s", p(fit$minbr), p(fit$alpha)),
           if (!is.null(mcmc)) sprintf("; the support values come from %d MCMC runs of %s steps each, discarding a burn-in of %s, with seed %s",
                                       as.integer(mcmc$runs), app_number(mcmc$steps), app_number(mcmc$burnin), format(fit$seed)) else "")
    })
}

# How each tree of the run was made and rooted.
app_trees_sentences <- function(data, methods, outgroup_text) {
  vapply(app_tree_uses(data, methods), function(u) {
    ultrametric <- any(c("GMYC", "bGMYC") %in% u$methods)
    rooted <- if (ultrametric) {
      if (!is.null(u$given)) "rooted as given" else "rooted by UPGMA itself, at its last join (a strict molecular clock)"
    } else if (!is.null(u$given) && all(vapply(u$given$trees, ape::is.rooted, TRUE))) {
      "rooted as given"
    } else if (!is.null(outgroup_text)) {
      sprintf("rooted on the outgroup (%s)", outgroup_text)
    } else {
      "rooted in the middle of its longest tip branch (no outgroup was given)"
    }
    sprintf("%s ran on %s, %s.", paste(u$methods, collapse = " and "),
            if (!is.null(u$given)) paste("the tree given in", app_trees_text(u$given))
            else paste0(u$built, " (ape; Paradis and Schliep 2019)"), rooted)
  }, "")
}

app_consensus_sentence <- function(res, consensus) {
  if (length(res$delimitations$methods) < 2L || is.null(consensus)) return(NULL)
  cons <- tryCatch(do.call(consensus_delimitation, c(list(res$delimitations), consensus)),
                   error = function(e) NULL)
  if (is.null(cons)) return(NULL)
  votes <- cons$votes
  out <- if (!is.null(votes)) votes[!votes$voted, , drop = FALSE] else NULL
  why <- if (!is.null(out) && nrow(out)) {
    paste0(" ", paste(sprintf("%s did not vote (%s).", out$method,
                              ifelse(grepl("leave_out", out$conclusion, fixed = TRUE),
                                     "left out by the user", out$conclusion)), collapse = " "))
  } else ""
  sprintf(paste("The delimitations were combined into a majority-vote consensus (consensus_delimitation()),",
                "in which every method votes with its conclusion (one species when its own test does not",
                "reject one species) and two samples share a species when at least %d of the %d voting",
                "methods (%s) put them together; it has %d species.%s"),
          cons$min_agree, length(cons$methods), paste(cons$methods, collapse = ", "), cons$n_species, why)
}

app_report <- function(res, data, job, consensus = NULL) {
  a <- data$alignment
  # every method that ran, also one that failed
  methods <- names(res$fits)
  compared <- length(res$delimitations$methods) > 1L
  text <- c(
    sprintf(paste("Species were delimited with the R package sorvaten (version %s; %s) from an",
                  "alignment of %d sequences of %d sites (%d haplotypes; %.2f%% missing data)."),
            utils::packageVersion("sorvaten"), R.version.string, nrow(a$alignment), ncol(a$alignment),
            length(a$haplotypes$counts), 100 * app_missing_share(a$alignment)),
    if (any(c("GMYC", "bGMYC", "PTP", "mPTP") %in% methods))
      paste("The tree-based methods ran on the haplotypes (identical sequences collapsed),",
            "and each sample took the species of its haplotype."),
    app_trees_sentences(data, methods, job$outgroup_text),
    vapply(methods, function(m) app_method_sentence(m, res$fits[[m]], job$values[[m]]), ""),
    if (!is.null(job$seed) && !is.na(job$seed))
      sprintf("The seeds of the methods were drawn from the seed %s.", format(job$seed)),
    if (compared)
      paste("The delimitations were compared by their match ratio (Ahrens et al. 2016) and the",
            "adjusted Rand index (Hubert and Arabie 1985)."),
    app_consensus_sentence(res, consensus),
    if (!is.null(res$reference))
      "Each delimitation was scored against the known species by its match ratio (Ahrens et al. 2016).")
  refs <- app_references[unique(c(intersect(c("ABGD", "ASAP", "GMYC", "GMYC2", "bGMYC", "PTP", "mPTP"),
                                            c(methods, if ("GMYC" %in% methods) "GMYC2")),
                                  if (any(vapply(app_tree_uses(data, methods), function(u) is.null(u$given), logical(1)))) "ape",
                                  if (compared || !is.null(res$reference)) "match",
                                  if (compared) "rand"))]
  refs <- c(unname(refs), app_sorvaten_reference())
  c("Methods", "", strwrap(paste(text, collapse = " "), 78), "", "References", "",
    unlist(lapply(sort(refs), function(r) c(strwrap(r, 78, exdent = 2), ""))))
}

# ---- the downloads ---------------------------------------------------------------

app_download_files <- c(csv = "sorvaten-delimitations.csv", spart = "sorvaten-delimitations.spart",
                        spart_xml = "sorvaten-delimitations.xml", pdf = "sorvaten-figure.pdf",
                        png = "sorvaten-figure.png", script = "sorvaten-analysis.R",
                        report = "sorvaten-methods.txt")

# The project's name in the SPART files and the archive: the title the user
# gives, or else the name of the alignment file without its extension.
app_project_name <- function(title, data) {
  title <- if (is.character(title) && length(title) == 1L && !is.na(title)) trimws(title) else ""
  if (nzchar(title)) return(title)
  name <- data$alignment$file$name
  if (is.null(name)) return("sorvaten")
  stem <- sub("\\.[^.]*$", "", basename(name))
  if (nzchar(stem)) stem else "sorvaten"
}

# One download of a finished run `r` (the run, its data and job, the page's
# consensus, tip labels and project name).
# The table of the CSV download: each method's conclusion (as
# as.data.frame() gives it) with its best split beside it where the two
# differ, then the consensus of the page and the known species by name. The
# species numbers are names, matched across the columns of the methods and
# the consensus: a method that concludes one species has one number
# throughout, which is not a count.
app_download_table <- function(r) {
  res <- r$res
  d <- res$delimitations
  table <- as.data.frame(res)
  out <- table["label"]
  for (m in setdiff(names(table), "label")) {
    out[[m]] <- table[[m]]
    best <- d$best_split[[m]]
    if (!is.null(best)) out[[paste(m, "best split")]] <- best[match(table$label, d$table$label)]
  }
  if (length(d$methods) > 1L && !is.null(r$consensus)) {
    cons <- tryCatch(do.call(consensus_delimitation, c(list(d), r$consensus)), error = function(e) NULL)
    if (!is.null(cons)) {
      joined <- suppressMessages(delimitations(d, consensus = cons$delimitation))
      out$consensus <- joined$table$consensus[match(table$label, joined$table$label)]
    }
  }
  if (!is.null(res$reference)) {
    named <- app_species_names(r$data$reference)
    known <- if (!is.null(named) && all(names(res$reference[!is.na(res$reference)]) %in% names(named))) {
      named[table$label]
    } else res$reference[table$label]
    out[["known species"]] <- ifelse(is.na(known), "", as.character(known))
  }
  out
}

# The run for the SPART downloads: the methods' partitions with their
# verdicts and scores, then each best split that differs from its method's
# conclusion, the page's consensus and the known species (when they name
# every sample: a SPART partition places every individual).
app_spart_result <- function(r) {
  res <- r$res
  d <- res$delimitations
  extra <- list()
  for (m in names(d$best_split)) {
    extra[[paste0(m, "_best_split")]] <- data.frame(label = d$table$label, species = d$best_split[[m]],
                                                    stringsAsFactors = FALSE)
  }
  if (length(d$methods) > 1L && !is.null(r$consensus)) {
    cons <- tryCatch(do.call(consensus_delimitation, c(list(d), r$consensus)), error = function(e) NULL)
    if (!is.null(cons)) extra$consensus <- cons$delimitation
  }
  if (!is.null(res$reference) && !anyNA(res$reference)) {
    extra$known_species <- data.frame(label = names(res$reference), species = unname(res$reference),
                                      stringsAsFactors = FALSE)
  }
  if (!length(extra)) return(res)
  joined <- tryCatch(suppressMessages(do.call(delimitations, c(list(d), extra))), error = function(e) NULL)
  if (!is.null(joined)) res$delimitations <- joined
  res
}

app_write_download <- function(item, r, file) {
  switch(item,
    csv = utils::write.csv(app_download_table(r), file, row.names = FALSE),
    spart = write_spart(app_spart_result(r), file, format = "matricial", project = r$project),
    spart_xml = write_spart(app_spart_result(r), file, format = "xml", project = r$project),
    pdf = app_write_figure(r$res, r$data, file, "pdf", r$tip_labels, r$consensus),
    png = app_write_figure(r$res, r$data, file, "png", r$tip_labels, r$consensus),
    script = writeLines(app_script(r$res, r$data, r$job, r$consensus, r$tip_labels), file),
    report = writeLines(app_report(r$res, r$data, r$job, r$consensus), file))
  invisible(file)
}

# Whether the zip program that utils::zip() calls is there.
app_can_zip <- function() nzchar(Sys.which(Sys.getenv("R_ZIPCMD", "zip")))

app_archive_name <- function(project) {
  paste0(app_safe_name(project), "-sorvaten", if (app_can_zip()) ".zip" else ".tar.gz")
}

# Everything in one archive: the data as uploaded (in data/), the script, the
# CSV, both SPART forms, the figure as PDF and PNG, and the methods text. A
# zip file where the zip program is found, else a gzipped tar file, which R
# writes itself.
app_write_archive <- function(r, file) {
  top <- sub("\\.(zip|tar\\.gz)$", "", app_archive_name(r$project))
  work <- tempfile("archive-")
  folder <- file.path(work, top)
  dir.create(file.path(folder, "data"), recursive = TRUE)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  for (slot in names(app_slots)) {
    f <- r$data[[slot]]$file
    if (is.null(f)) next
    file.copy(unique(c(f$path, file.path(dirname(f$path), f$relative))), file.path(folder, "data"))
  }
  for (item in names(app_download_files)) {
    app_write_download(item, r, file.path(folder, app_download_files[[item]]))
  }
  old <- setwd(work)
  on.exit(setwd(old), add = TRUE)
  files <- list.files(top, recursive = TRUE, full.names = TRUE)
  target <- tempfile(fileext = if (app_can_zip()) ".zip" else ".tar.gz")
  if (app_can_zip()) {
    status <- utils::zip(target, files, flags = "-q")
    if (!identical(as.integer(status), 0L)) stop("the archive could not be written")
  } else {
    utils::tar(target, files, compression = "gzip", tar = "internal")
  }
  file.copy(target, file, overwrite = TRUE)
  unlink(target)
  invisible(file)
}
