# The uploads of the web interface: each file is copied into the session's
# folder, read by the package's own readers and checked as delimit() checks
# its arguments, so that a bad file gets the message a script would get.

app_slots <- c(alignment = "x", ultrametric = "ultrametric", tree = "tree", reference = "reference")

# A file name of safe characters only: the uploaded name is the browser's
# word, so it is never used as a path.
app_safe_name <- function(name) {
  name <- basename(as.character(name)[1L])
  name <- gsub("[^A-Za-z0-9._-]", "_", name)
  name <- sub("^[._]+", "", name)
  if (is.na(name) || !nzchar(name)) name <- "upload"
  substr(name, 1L, 100L)
}

# Copies an upload (from the fileInput's `datapath`) or a bundled file into
# the session's data folder, in which the run works, under its own name made
# safe; a name that another input's file already has gets the input's name in
# front. `old` is the file this one replaces. Returns the user's name, the
# stored path and the name in the folder, which the run and the R script use.
app_store <- function(name, from, dir, slot, old = NULL, taken = character()) {
  folder <- file.path(dir, "data")
  dir.create(folder, recursive = TRUE, showWarnings = FALSE)
  if (!is.null(old)) unlink(c(old$path, file.path(folder, old$relative)))
  safe <- app_safe_name(name)
  if (safe %in% taken) safe <- paste0(slot, "-", safe)
  path <- file.path(folder, safe)
  # an upload is moved (at once, whatever its size); a bundled file is copied
  moved <- app_is_upload(from) && isTRUE(suppressWarnings(file.rename(from, path)))
  if (!moved && !isTRUE(file.copy(from, path, overwrite = TRUE))) {
    abort(sprintf("could not store the upload '%s'", name))
  }
  list(name = as.character(name)[1L], path = path, relative = safe)
}

# Runs `expr` as the function `fn` runs its checks, so that errors carry its
# wording; the message is then said in the page's words about the input
# `slot`, with the stored file's path shown as the user's file name.
app_try <- function(expr, file = NULL, fn = "delimit", slot = NULL) {
  # the mark goes on the caller's frame, where `expr` was written and so
  # whence its calls are made
  enter(fn, parent.frame())
  tryCatch(list(value = expr, error = NULL), error = function(e) {
    if (!is.null(conditionCall(e))) return(list(value = NULL, error = app_unexpected(e, slot)))
    message <- conditionMessage(e)
    if (!is.null(file)) {
      for (p in unique(c(normalizePath(file$path, mustWork = FALSE), file$path))) {
        message <- gsub(p, file$name, message, fixed = TRUE)
      }
    }
    list(value = NULL, error = app_in_words(message, slot, file$name))
  })
}

# ---- reading -------------------------------------------------------------------

# The first line of a file other than white space (at most 4 KiB of it).
app_first_line <- function(path) {
  start <- file_start(path, 4096L)
  # only ASCII marks the formats; any other byte (binary data, text that is
  # not UTF-8) must not reach the string functions
  start[start == as.raw(0L) | start > as.raw(127L)] <- charToRaw("?")
  start <- rawToChar(start)
  lines <- strsplit(start, "[\r\n]+", useBytes = TRUE)[[1L]]
  lines <- trimws(lines[grepl("[^[:space:]]", lines, useBytes = TRUE)])
  if (length(lines)) lines[1L] else ""
}

# An aligned FASTA file goes to delimit() as it is. Phylip and NEXUS
# alignments are read with ape and stored as FASTA beside the upload, so that
# the run and the R script read one format; so are sequences that the page
# aligned (a FASTA file of sequences of different lengths, or BOLD's records
# as a BCDM TSV), with what was done and left out.
app_read_alignment <- function(file) {
  first <- app_first_line(file$path)
  format <- if (grepl("^#nexus", tolower(first))) "NEXUS"
            else if (grepl("^[0-9]+\\s+[0-9]+", first)) "Phylip"
            else if (grepl("(^|\t)processid(\t|$)", tolower(first))) "BOLD"
            else "FASTA"
  app_try(file = file, slot = "alignment", {
    records <- NULL
    if (format == "FASTA") {
      alignment <- suppressMessages(as_alignment(file$path, "x"))
    } else if (format == "BOLD") {
      records <- read_bold(file$path)
      alignment <- suppressMessages(as_alignment(records$sequences, "x"))
    } else {
      check_text_file(file$path, "x", format, format)
      read <- tryCatch(suppressWarnings(
        if (format == "NEXUS") ape::as.DNAbin(ape::read.nexus.data(file$path))
        else ape::read.dna(file$path, format = "interleaved", as.matrix = FALSE)),
        # ape's own words ("object 'ntax' not found") would not help
        error = function(e) abort(sprintf("`x`: cannot read '%s' as a %s alignment", file$path, format)))
      alignment <- as_alignment(read, "x", align = FALSE)
    }
    aligned <- attr(alignment, "alignment")
    attr(alignment, "alignment") <- NULL
    if (format != "FASTA" || !is.null(aligned)) {
      fasta <- paste0(sub("\\.[^.]*$", "", file$path), if (format %in% c("NEXUS", "Phylip")) ".fasta" else "-aligned.fasta")
      ape::write.dna(alignment, fasta, format = "fasta", colsep = "", nbcol = -1)
      file$converted_from <- if (format == "FASTA") "unaligned FASTA" else format
      file$relative <- basename(fasta)
    }
    list(file = file, alignment = alignment, haplotypes = collapse_haplotypes(alignment),
         aligned = aligned, records = records)
  })
}

app_read_trees <- function(file, arg) {
  app_try(file = file, slot = arg, {
    trees <- as_trees(file$path, arg)
    list(file = file, trees = trees, tips = trees[[1L]]$tip.label)
  })
}

# Known species: a CSV file with `label` and `species`, read as delimit()
# reads it, or a SPART file, read by read_spart(), of which the first
# partition is taken.
app_read_reference <- function(file) {
  first <- app_first_line(file$path)
  spart <- grepl("\\.(spart|xml)$", tolower(file$name)) || grepl("^<", first) ||
    grepl("^begin\\s+spart", tolower(first))
  if (spart) {
    return(app_try(file = file, fn = "read_spart", slot = "reference", {
      partitions <- read_spart(file$path)
      column <- partitions$table[[partitions$methods[1L]]]
      list(file = file, species = stats::setNames(as.character(column), partitions$table$label),
           n_species = length(unique(column)), partition = partitions$methods[1L])
    }))
  }
  app_try(file = file, slot = "reference", {
    # delimit() checks the file against the labels of the alignment; here,
    # before there may be one, against the file's own labels (a file without
    # them gets delimit()'s message about its columns)
    table <- tryCatch(read_csv_file(file$path, stringsAsFactors = FALSE, strip.white = TRUE),
                      error = function(e) NULL)
    labels <- as.character(table$label)
    species <- delimit_reference(file$path, labels)
    # the species as the file names them ("schau"), for choosing an outgroup;
    # a sample with a blank species is unnamed
    named <- stats::setNames(as.character(table$species), labels)[names(species)]
    named[is.na(species)] <- NA
    list(file = file, species = species, n_species = length(unique(species[!is.na(species)])),
         partition = NULL, names = named)
  })
}

app_read_slot <- function(slot, file) {
  # the look at the lines stops at the first one too long, so it goes first
  problem <- app_check_lines(file$path, file$name, slot)
  if (is.null(problem)) problem <- app_check_text_upload(file$path, file$name, app_wanted[[slot]])
  if (!is.null(problem)) return(list(value = NULL, error = app_in_words(problem, slot)))
  switch(slot,
         alignment = app_read_alignment(file),
         ultrametric = app_read_trees(file, "ultrametric"),
         tree = app_read_trees(file, "tree"),
         reference = app_read_reference(file))
}

# ---- bounds before the parse ---------------------------------------------------

# The readers' time grows much faster than the length of a line: R's CSV
# reader takes a minute for one line of 200,000 columns, and ape's FASTA
# reader half a minute for a label of 30 MB. No real file comes near these
# bounds, so a file past one is refused after a look at its lines, before any
# reader sees it. A line of a species file holds a label, a species and a
# few more columns; a FASTA label is a name, not a sequence.
app_line_limits <- list(reference = 65536, label = 1000)

# The first line of `path` that breaks a limit: a line longer than `any`
# bytes, or a line starting with `>` longer than `header` bytes. The file is
# read in chunks and the look stops at the first such line, so that a file of
# one long line is judged from its start. NULL when every line is within.
app_long_line <- function(path, any = Inf, header = Inf, chunk = 1048576L) {
  con <- file(path, "rb", raw = TRUE)
  on.exit(close(con))
  offset <- 0       # bytes before this chunk
  start <- 0        # the current line's first byte, counted from 0
  number <- 1       # its line number
  is_header <- NA   # whether it starts with '>' (NA: not seen yet)
  repeat {
    b <- readBin(con, "raw", chunk)
    n <- length(b)
    # where each line ends (its newline, counted from 1) and starts (from 0)
    ends <- offset + which(b == as.raw(10L))
    starts <- c(start, ends)
    at <- starts - offset + 1
    first <- rep(NA, length(starts))
    here <- at >= 1 & at <= n
    first[here] <- b[at[here]] == charToRaw(">")
    if (is.na(first[1L])) first[1L] <- is_header
    # the lines that end in this chunk, then the one still open at its end
    lengths <- c(ends - 1, offset + n) - starts
    limit <- ifelse(!is.na(first) & first, min(any, header), any)
    over <- which(lengths > limit)
    if (length(over)) {
      k <- over[1L]
      return(list(line = number + k - 1, header = isTRUE(first[k]), at_least = lengths[k],
                  ended = k <= length(ends)))
    }
    if (!n) return(NULL)
    number <- number + length(ends)
    start <- starts[length(starts)]
    is_header <- first[length(first)]
    offset <- offset + n
  }
}

app_size_words <- function(bytes) {
  if (bytes >= 1048576) sprintf("%.1f MB", bytes / 1048576)
  else if (bytes >= 1024) sprintf("%.0f KB", bytes / 1024)
  else sprintf("%d characters", as.integer(bytes))
}

# A sentence about the first line past its bound, or NULL.
app_check_lines <- function(path, name, slot) {
  first <- app_first_line(path)
  if (slot == "reference") {
    spart <- grepl("\\.(spart|xml)$", tolower(name)) || grepl("^<", first) ||
      grepl("^begin\\s+spart", tolower(first))
    if (spart) return(NULL)
    long <- app_long_line(path, any = app_line_limits$reference)
    if (is.null(long)) return(NULL)
    return(sprintf(paste("line %s of '%s' is %s%s long; a species file has one sample per line",
                         "(label, species and perhaps a few more columns): give a CSV file with",
                         "one line per sample."),
                   format(long$line, big.mark = ","), name, if (long$ended) "" else "at least ",
                   app_size_words(long$at_least)))
  }
  if (slot == "alignment" && startsWith(first, ">")) {
    long <- app_long_line(path, header = app_line_limits$label)
    if (is.null(long)) return(NULL)
    return(sprintf(paste("the label on line %s of '%s' is %s%s long, more than the %s characters",
                         "a label may have; is the file missing a line break after its labels?",
                         "Give aligned sequences as FASTA, each label on a line of its own."),
                   format(long$line, big.mark = ","), name, if (long$ended) "" else "at least ",
                   app_size_words(long$at_least), format(app_line_limits$label, big.mark = ",")))
  }
  NULL
}

# ---- reading outside the server --------------------------------------------------

# An upload is read and checked in another R process, as a run is: however
# large or odd the file, the server goes on serving every tab. A read that
# takes longer than this is stopped.
app_read_seconds <- 120

app_start_read <- function(slot, file) {
  # the function runs in the package's namespace, whose readers it calls
  callr::r_bg(function(slot, file) app_read_slot(slot, file), args = list(slot, file),
              package = "sorvaten", supervise = TRUE)
}

# What the reading process handed back: the input's value and its message.
app_read_outcome <- function(proc, slot, file, started, now = Sys.time()) {
  if (proc$is_alive()) {
    if (as.numeric(difftime(now, started, units = "secs")) <= app_read_seconds) return(NULL)
    proc$kill()
    return(list(value = NULL, error = app_in_words(sprintf(
      "'%s' took longer than %s to read and was set aside; check that it holds %s.",
      file$name, app_duration(app_read_seconds), app_wanted[[slot]]), slot)))
  }
  tryCatch(proc$get_result(), error = function(e) {
    list(value = NULL, error = app_in_words(sprintf("'%s' could not be read; check that it holds %s.",
                                                    file$name, app_wanted[[slot]]), slot))
  })
}

# ---- the summary ---------------------------------------------------------------

# The share of cells of the alignment that say nothing about the base: N, ?
# and gaps.
app_missing_share <- function(alignment) {
  codes <- as.raw(c(240, 2, 4))
  mean(unclass(alignment) %in% codes)
}

# The lines of the data summary, as (label, text) pairs, and the label
# mismatches between the files as sentences.
app_data_facts <- function(data) {
  facts <- list()
  add <- function(label, text) facts[[length(facts) + 1L]] <<- c(label, text)
  a <- data$alignment
  if (!is.null(a)) {
    converted <- if (!is.null(a$file$converted_from)) sprintf(" (read as %s)", if (a$file$converted_from == "BOLD") "BOLD's records" else a$file$converted_from) else ""
    add("Alignment", sprintf("%s%s", a$file$name, converted))
    if (!is.null(a$records)) add("BOLD records", a$records$text)
    if (!is.null(a$aligned)) add("Alignment made", paste0(alignment_summary(a$aligned), "."))
    add("Samples", format(nrow(a$alignment)))
    add("Sites", format(ncol(a$alignment)))
    add("Haplotypes", format(length(a$haplotypes$counts)))
    add("Missing data", sprintf("%.2f%% of the cells (N, ? and gaps)", 100 * app_missing_share(a$alignment)))
  }
  for (slot in c("ultrametric", "tree")) {
    t <- data[[slot]]
    if (is.null(t)) next
    add(if (slot == "ultrametric") "Ultrametric tree" else "Substitution tree",
        sprintf("%s: %s of %d tips", t$file$name, plural(length(t$trees), "tree"), length(t$tips)))
  }
  r <- data$reference
  if (!is.null(r)) {
    add("Known species", sprintf("%s: %d species for %d samples%s", r$file$name, r$n_species,
                                 sum(!is.na(r$species)),
                                 if (!is.null(r$partition)) sprintf(" (partition '%s')", r$partition) else ""))
    unnamed <- app_unnamed(data)
    if (length(unnamed)) {
      add("Unnamed", sprintf(paste("%s of the alignment %s no known species: %s. They run with the others,",
                                   "and the match ratio compares the methods with the known species on",
                                   "the named samples only."),
                             plural(length(unnamed), "sample"), if (length(unnamed) == 1L) "has" else "have",
                             listing(unnamed)))
    }
  }
  list(facts = facts, mismatches = app_mismatches(data))
}

app_mismatches <- function(data) {
  labels <- data$alignment$alignment
  if (is.null(labels)) return(character())
  labels <- rownames(labels)
  out <- character()
  compare <- function(other, what) {
    extra <- setdiff(other, labels)
    absent <- setdiff(labels, other)
    if (length(extra)) {
      out <<- c(out, sprintf("%s: %s not in the alignment: %s", what, plural(length(extra), "label"),
                             listing(extra)))
    }
    if (length(absent)) {
      out <<- c(out, sprintf("%s: %s of the alignment missing: %s", what,
                             plural(length(absent), "sample"), listing(absent)))
    }
  }
  if (!is.null(data$ultrametric)) compare(data$ultrametric$tips, "Ultrametric tree")
  if (!is.null(data$tree)) compare(data$tree$tips, "Substitution tree")
  if (!is.null(data$reference)) {
    # samples without a known species are no mismatch: they are unnamed
    extra <- setdiff(names(data$reference$species), labels)
    if (length(extra)) {
      out <- c(out, sprintf("Known species: %s not in the alignment: %s", plural(length(extra), "label"),
                            listing(extra)))
    }
  }
  out
}

# The samples of the alignment that the known species name no species for.
app_unnamed <- function(data) {
  samples <- rownames(data$alignment$alignment)
  r <- data$reference
  if (is.null(samples) || is.null(r)) return(character())
  named <- names(r$species)[!is.na(r$species)]
  setdiff(samples, named)
}

# A file of trees or species none of whose labels is a sample of the
# alignment is surely not meant for it: that is said beside its input.
app_unmatched <- function(data, slot) {
  if (slot == "alignment" || is.null(data[[slot]]) || is.null(data$alignment)) return(NULL)
  labels <- if (slot == "reference") names(data$reference$species)[!is.na(data$reference$species)] else data[[slot]]$tips
  samples <- rownames(data$alignment$alignment)
  if (length(intersect(labels, samples))) return(NULL)
  app_in_words(sprintf(paste("none of the %d labels of '%s' is a sample of the alignment '%s'",
                             "(it has %s; the alignment %s): the labels must be the same in both files."),
                       length(labels), data[[slot]]$file$name, data$alignment$file$name,
                       listing(labels, 3L), listing(samples, 3L)), slot)
}

# The known species by sample, as their file names them.
app_species_names <- function(reference) {
  if (is.null(reference)) return(NULL)
  species <- if (!is.null(reference$names)) reference$names else reference$species
  species[!is.na(species)]
}

# The outgroup the page asks for: no outgroup, samples named by their labels
# (separated by commas, semicolons or spaces), or every sample of a species
# of the known species. Returns the labels, the words of the methods text and
# an error in the page's words when the labels are not samples.
app_outgroup <- function(input, data) {
  by <- input$outgroup_by
  none <- list(labels = NULL, text = NULL, error = NULL)
  if (is.null(by) || !by %in% c("labels", "species")) return(none)
  samples <- rownames(data$alignment$alignment)
  if (by == "labels") {
    labels <- input$outgroup_labels
    if (!is.character(labels) || !length(labels) || anyNA(labels)) return(none)
    # chosen from the list, labels come as they are; typed as one text (as
    # older pages sent them), they are separated by commas, semicolons or spaces
    if (length(labels) == 1L && !(labels %in% samples)) {
      labels <- strsplit(trimws(labels), "[,;[:space:]]+")[[1L]]
    }
    labels <- unique(labels[nzchar(labels)])
    if (!length(labels)) return(none)
    if (!is.null(samples)) {
      unknown <- setdiff(labels, samples)
      if (length(unknown)) {
        return(list(labels = NULL, text = NULL, error = app_in_words(sprintf(
          "%s %s not %s of the alignment.", listing(unknown), if (length(unknown) == 1L) "is" else "are",
          if (length(unknown) == 1L) "a sample" else "samples"), "outgroup")))
      }
    }
    return(list(labels = labels, text = sprintf("the samples %s", listing(labels, 10L)), error = NULL))
  }
  species <- app_species_names(data$reference)
  chosen <- input$outgroup_species
  if (is.null(species) || !is.character(chosen) || length(chosen) != 1L || !chosen %in% species) {
    return(list(labels = NULL, text = NULL,
                error = app_in_words("choose a species of the known species, or another kind of outgroup.", "outgroup")))
  }
  labels <- names(species)[species == chosen]
  if (!is.null(samples)) labels <- intersect(labels, samples)
  list(labels = labels, text = sprintf("the %d samples of the known species '%s'", length(labels), chosen),
       error = NULL)
}

# Whether the user gave substitution trees that are all rooted: PTP and mPTP
# then keep their root.
app_rooted_tree_given <- function(data) {
  !is.null(data$tree) && all(vapply(data$tree$trees, ape::is.rooted, TRUE))
}

# The trees a run uses: for the methods on ultrametric trees and those on
# trees in substitutions, the user's trees when given, or else how delimit()
# builds one.
app_tree_uses <- function(data, methods) {
  uses <- list(
    list(methods = intersect(methods, c("GMYC", "bGMYC")), given = data$ultrametric,
         built = "a UPGMA tree of the haplotypes, from their K80 distances with pairwise deletion"),
    list(methods = intersect(methods, c("PTP", "mPTP")), given = data$tree,
         built = app_substitution_text(length(data$alignment$haplotypes$counts))))
  Filter(function(u) length(u$methods) > 0L, uses)
}

# The substitution tree delimit() builds for this many haplotypes, and why.
app_substitution_text <- function(n) {
  if (!n || substitution_method(n)$method == "nj") {
    return("a neighbour-joining tree of the haplotypes, from their K80 distances with pairwise deletion")
  }
  sprintf(paste("the UPGMA tree of the haplotypes, from their K80 distances with pairwise deletion",
                "(neighbour joining, whose time grows with the cube of the haplotypes, is used up to %d;",
                "there are %d)"), substitution_nj_limit, n)
}

app_trees_text <- function(t) {
  sprintf("'%s' (%s of %d tips)", t$file$name, plural(length(t$trees), "tree"), length(t$tips))
}

# Which trees the run uses and how they are rooted, for the page.
app_tree_plan <- function(data, methods, outgroup = NULL) {
  plan <- vapply(app_tree_uses(data, methods), function(u) {
    ultrametric <- any(c("GMYC", "bGMYC") %in% u$methods)
    rooted <- if (ultrametric) {
      if (!is.null(u$given)) "it keeps its own root" else "UPGMA roots it at its last join (it assumes a molecular clock)"
    } else if (!is.null(u$given) && all(vapply(u$given$trees, ape::is.rooted, TRUE))) {
      "it keeps its own root"
    } else if (length(outgroup)) {
      sprintf("rooted on the outgroup (%s)", plural(length(outgroup), "sample"))
    } else {
      "unrooted: rooted in the middle of its longest tip branch, or on an outgroup chosen below"
    }
    sprintf("%s: %s; %s", paste(u$methods, collapse = " and "),
            if (!is.null(u$given)) paste("your", app_trees_text(u$given))
            else paste0(u$built, ", built at the start of the run"), rooted)
  }, "")
  c(plan, paste("The figure:", if (any(c("GMYC", "bGMYC") %in% methods))
    "the ultrametric tree of GMYC and bGMYC, with every sample beside its haplotype"
    else "a UPGMA tree of all samples, from their K80 distances"))
}
