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
  table[["Verdict"]] <- s$verdict
  if (!is.null(res$reference)) {
    scores <- match_ratio(res$delimitations, res$reference)
    at <- match(s$method, scores$method)
    table[["Known species"]] <- whole(scores$reference_species[at])
    table[["Matched"]] <- whole(scores$matched[at])
    table[["Match ratio"]] <- ifelse(is.na(s$match_ratio), "-", sprintf("%.3f", s$match_ratio))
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
    script_locator_lines(),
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
    if (length(app_run_settings(job))) sprintf("settings = %s", app_quoted(app_run_settings(job))),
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
    "# The figure",
    sprintf("plot(res$delimitations, %s%s%s, show_tip_labels = %s)", figure_tree,
            paste0(if (!is.null(res$reference)) ", reference = res$reference" else "",
                   if (length(res$partitions)) ", partitions = res$partitions" else ""),
            if (several) paste0(", consensus = TRUE", consensus_code) else "",
            if (app_tip_labels(res, tip_labels)) "TRUE" else "FALSE"),
    "",
    "# The same analysis step by step, as delimit() records it (cat(res$code, sep = \"\\n\")):",
    paste("#", res$code))
}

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
app_write_download <- function(item, r, file) {
  switch(item,
    csv = utils::write.csv(as.data.frame(r$res), file, row.names = FALSE),
    spart = write_spart(r$res, file, format = "matricial", project = r$project),
    spart_xml = write_spart(r$res, file, format = "xml", project = r$project),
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
