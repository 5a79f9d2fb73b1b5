# What the web interface shows and hands out from a finished run: the table
# of results, the figure, the R script and the methods text. Everything comes
# from the "delimit" result and the package's own functions.

# Species per method, with the match ratio against the known species when
# there are some, and the time each method took.
app_results_table <- function(res) {
  d <- res$delimitations
  table <- data.frame(Method = d$methods, Species = as.integer(unname(d$n_species)),
                      stringsAsFactors = FALSE, check.names = FALSE)
  if (!is.null(res$reference)) {
    scores <- match_ratio(d, res$reference)
    table[["Known species"]] <- as.integer(scores$reference_species)
    table[["Matched"]] <- as.integer(scores$matched)
    table[["Match ratio"]] <- sprintf("%.3f", scores$match_ratio)
  }
  seconds <- res$timings$seconds[match(d$methods, res$timings$step)]
  table[["Seconds"]] <- ifelse(is.na(seconds), "", sprintf("%.1f", seconds))
  table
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

app_min_agree <- function(res, value) {
  if (is.numeric(value) && length(value) == 1L && !is.na(value)) value else NULL
}

# The tree of the figure: delimit()'s ultrametric tree with every sample, or,
# when neither GMYC nor bGMYC ran, the one it would have built.
app_figure_tree <- function(res) {
  if (!is.null(res$trees$ultrametric_all)) return(res$trees$ultrametric_all)
  all_samples_tree(ultrametric_tree(res$haplotypes), res$haplotypes)
}

# The standard figure of the run, with the consensus when several methods ran
# and the known species when there are some.
app_draw_figure <- function(res, tip_labels = TRUE, min_agree = NULL) {
  d <- res$delimitations
  graphics::plot(d, app_figure_tree(res), reference = res$reference,
                 consensus = length(d$methods) > 1L, min_agree = min_agree,
                 show_tip_labels = isTRUE(tip_labels))
}

# The figure's size in inches: taller with more tips, and more so with their
# labels.
app_figure_size <- function(res, tip_labels = TRUE) {
  n <- nrow(res$delimitations$table)
  list(width = 10, height = max(6, 1.5 + n * if (isTRUE(tip_labels)) 0.14 else 0.04))
}

app_write_figure <- function(res, file, type, tip_labels = TRUE, min_agree = NULL) {
  size <- app_figure_size(res, tip_labels)
  if (type == "pdf") {
    grDevices::pdf(file, width = size$width, height = size$height)
  } else {
    grDevices::png(file, width = size$width * 150, height = size$height * 150, res = 150)
  }
  on.exit(grDevices::dev.off())
  app_draw_figure(res, tip_labels, min_agree)
}

# ---- the R script ----------------------------------------------------------------

# The files a run read, as (name in the run, name the user gave).
app_used_files <- function(data) {
  rows <- lapply(names(app_slots), function(slot) {
    f <- data[[slot]]$file
    if (is.null(f)) return(NULL)
    c(basename(f$path), sprintf("your file '%s'", f$name))
  })
  do.call(rbind, rows)
}

# Lines that read the user's files into what the recorded code expects: a
# FASTA copy of a Phylip or NEXUS alignment, the given trees, and known
# species from a SPART file.
app_script_inputs <- function(data, job) {
  quoted <- function(path) encodeString(basename(path), quote = "\"")
  lines <- character()
  a <- data$alignment$file
  if (!is.null(a$converted_from)) {
    read <- if (a$converted_from == "NEXUS") sprintf("ape::as.DNAbin(ape::read.nexus.data(%s))", quoted(a$path))
            else sprintf("ape::read.dna(%s, format = \"interleaved\")", quoted(a$path))
    lines <- c(lines, sprintf("ape::write.dna(%s, %s, format = \"fasta\", colsep = \"\", nbcol = -1)",
                              read, quoted(a$relative)))
  }
  for (slot in c("ultrametric", "tree")) {
    f <- data[[slot]]$file
    if (is.null(f) || !any(vapply(app_tree_uses(data, job$methods), function(u) identical(u$given$file, f), logical(1)))) next
    nexus <- grepl("^#nexus", tolower(app_first_line(f$path)))
    lines <- c(lines, sprintf("%s <- ape::%s(%s)", slot, if (nexus) "read.nexus" else "read.tree", quoted(f$path)))
  }
  r <- data$reference
  if (!is.null(r$partition)) {
    lines <- c(lines, sprintf("known <- read_spart(%s)", quoted(r$file$path)),
               "reference <- setNames(known$table[[known$methods[1]]], known$table$label)")
  }
  lines
}

app_script <- function(res, data, job) {
  files <- app_used_files(data)
  several <- length(res$delimitations$methods) > 1L
  min_agree <- if (several && !is.null(job$min_agree)) sprintf(", min_agree = %d", as.integer(job$min_agree)) else ""
  code <- res$code
  c(sprintf("# Species delimitation with sorvaten %s, as run in its web interface on %s.",
            utils::packageVersion("sorvaten"), format(Sys.Date())),
    "# Run it with R in a folder that holds these files:",
    sprintf("#   %s (%s)", files[, 1L], files[, 2L]),
    "",
    code[1L], app_script_inputs(data, job), code[-1L],
    "",
    if (several) c("# The consensus", sprintf("consensus_delimitation(compared%s)", min_agree)),
    "# The figure, on a UPGMA tree of all samples",
    sprintf("plot(compared, ultrametric_tree(x)%s%s)",
            if (!is.null(res$reference)) ", reference = reference" else "",
            if (several) paste0(", consensus = TRUE", min_agree) else ""))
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

# One sentence per method: its settings, in the words of the page.
app_settings_sentence <- function(method, values) {
  parts <- vapply(app_settings[[method]], function(s) {
    sprintf("%s %s", tolower(s$label), app_format_numbers(values[[s$argument]]))
  }, "")
  sprintf("%s (%s) was run with %s.", method, app_citation[[method]], paste(parts, collapse = ", "))
}

app_report <- function(res, data, job) {
  a <- data$alignment
  methods <- res$delimitations$methods
  trees <- vapply(app_tree_uses(data, methods), function(u) {
    sprintf("%s ran on %s.", paste(u$methods, collapse = " and "),
            if (!is.null(u$given)) paste("the tree given in", app_trees_text(u$given))
            else paste0(u$built, " (ape; Paradis and Schliep 2019)"))
  }, "")
  text <- c(
    sprintf(paste("Species were delimited with the R package sorvaten (version %s; %s) from an",
                  "alignment of %d sequences of %d sites (%d haplotypes; %.2f%% missing data)."),
            utils::packageVersion("sorvaten"), R.version.string, nrow(a$alignment), ncol(a$alignment),
            length(a$haplotypes$counts), 100 * app_missing_share(a$alignment)),
    if (any(c("GMYC", "bGMYC", "PTP", "mPTP") %in% methods))
      paste("The tree-based methods ran on the haplotypes (identical sequences collapsed),",
            "and each sample took the species of its haplotype."),
    trees,
    vapply(methods, function(m) app_settings_sentence(m, job$values[[m]]), ""),
    if (!is.null(job$seed) && !is.na(job$seed)) sprintf("The random seed was %s.", format(job$seed)),
    if (length(methods) > 1L)
      paste("The delimitations were compared by their match ratio (Ahrens et al. 2016) and the",
            "adjusted Rand index (Hubert and Arabie 1985), and combined into a majority-vote",
            "consensus in which two samples share a species when enough methods put them together."),
    if (!is.null(res$reference))
      "Each delimitation was scored against the known species by its match ratio (Ahrens et al. 2016).")
  refs <- app_references[unique(c(intersect(c("ABGD", "ASAP", "GMYC", "GMYC2", "bGMYC", "PTP", "mPTP"),
                                            c(methods, if ("GMYC" %in% methods) "GMYC2")),
                                  if (any(vapply(app_tree_uses(data, methods), function(u) is.null(u$given), logical(1)))) "ape",
                                  if (length(methods) > 1L || !is.null(res$reference)) "match",
                                  if (length(methods) > 1L) "rand"))]
  c("Methods", "", strwrap(paste(text, collapse = " "), 78), "", "References", "",
    unlist(lapply(sort(unname(refs)), function(r) c(strwrap(r, 78, exdent = 2), ""))))
}
