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
  app_partition_rows(res, table)
}

# The partitions compared (BOLD's BINs), as rows below the methods: they are
# shown and scored, and they do not vote.
app_partition_rows <- function(res, table) {
  if (!length(res$partitions)) return(table)
  rows <- lapply(names(res$partitions), function(name) {
    groups <- res$partitions[[name]]
    row <- stats::setNames(as.list(rep("", ncol(table))), names(table))
    row$Method <- name
    row$Species <- as.character(length(unique(groups)))
    row$Verdict <- "compared with the methods; takes no part in the consensus"
    if (!is.null(res$reference)) {
      truth <- species_sets(res$reference)
      matched <- sum(species_sets(groups) %in% truth)
      row[["Known species"]] <- as.character(length(truth))
      row[["Matched"]] <- as.character(matched)
      row[["Match ratio"]] <- sprintf("%.3f", match_ratio_of(groups, res$reference))
    }
    as.data.frame(row, check.names = FALSE, stringsAsFactors = FALSE)
  })
  rbind(table, do.call(rbind, rows))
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
  a <- agreement(with_partitions(res))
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
               show_tip_labels = app_tip_labels(res, tip_labels), partitions = res$partitions)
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
  records <- data$alignment$records
  if (!is.null(a$converted_from) && a$converted_from %in% c("unaligned FASTA", "BOLD")) {
    lines <- c(lines, if (!is.null(records)) c(
                 sprintf("# your BOLD records: sequences, known species and BINs (%s)", records$text),
                 sprintf("records <- read_bold(%s)", in_data(basename(a$path))),
                 "aligned <- align_sequences(records$sequences)") else
                 c("# your sequences, aligned as the page aligned them",
                   sprintf("aligned <- align_sequences(%s)", in_data(basename(a$path)))),
               sprintf("ape::write.dna(aligned, %s, format = \"fasta\", colsep = \"\", nbcol = -1)",
                       in_data(a$relative)))
  } else if (!is.null(a$converted_from)) {
    read <- if (a$converted_from == "NEXUS") sprintf("ape::as.DNAbin(ape::read.nexus.data(%s))", in_data(basename(a$path)))
            else sprintf("ape::read.dna(%s, format = \"interleaved\")", in_data(basename(a$path)))
    lines <- c(lines, sprintf("# your %s alignment, as the FASTA file the page read", a$converted_from),
               sprintf("ape::write.dna(%s, %s, format = \"fasta\", colsep = \"\", nbcol = -1)",
                       read, in_data(a$relative)))
  }
  reference <- NULL
  if (!is.null(records) && is.null(data$reference)) {
    reference <- "records$reference"
  } else if (!is.null(job$reference_species)) {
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
    if (!is.null(job$partitions)) "partitions = records$partitions",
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
            paste0(if (!is.null(res$reference)) ", reference = res$reference" else "",
                   if (length(res$partitions)) ", partitions = res$partitions" else ""),
            if (several) paste0(", consensus = TRUE", consensus_code) else "",
            if (app_tip_labels(res, tip_labels)) "TRUE" else "FALSE"),
    "invisible(dev.off())",
    "setwd(old)",
    "",
    "# The same analysis step by step, as delimit() records it (cat(res$code, sep = \"\\n\")):",
    paste("#", gsub(",? verbose = TRUE", "", res$code)))
}

# A count as the page writes it: 50,000.
app_number <- function(x) format(x, scientific = FALSE, big.mark = ",", drop0trailing = TRUE, trim = TRUE)

# ---- the methods text ------------------------------------------------------------

# methods_text()'s paragraph, with the user's files and outgroup named as the
# page names them.
app_report <- function(res, data, job, consensus = NULL) {
  given <- list(ultrametric = if (!is.null(data$ultrametric)) app_trees_text(data$ultrametric),
                substitution = if (!is.null(data$tree)) app_trees_text(data$tree))
  # what the page did to the upload before the run: records left out, the alignment
  a <- data$alignment
  prepared <- list(text = c(a$records$text, a$aligned$text),
                   references = if (!is.null(a$aligned)) alignment_reference)
  if (is.null(prepared$text)) prepared <- res$preparation
  methods_text_lines(res, consensus, trees_given = given, outgroup_text = job$outgroup_text,
                     seed = job$seed, prepared = prepared)
}

# ---- the downloads ---------------------------------------------------------------

app_download_files <- c(csv = "sorvaten-delimitations.csv", spart = "sorvaten-delimitations.spart",
                        spart_xml = "sorvaten-delimitations.xml", pdf = "sorvaten-figure.pdf",
                        png = "sorvaten-figure.png", script = "sorvaten-analysis.R",
                        report = "sorvaten-methods.txt", aligned = "sorvaten-alignment.fasta")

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
    report = writeLines(app_report(r$res, r$data, r$job, r$consensus), file),
    # the alignment the methods ran on: as the page aligned and trimmed it,
    # or as uploaded
    aligned = ape::write.dna(r$data$alignment$alignment, file, format = "fasta", colsep = "", nbcol = -1))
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
