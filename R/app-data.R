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
  if (!isTRUE(file.copy(from, path, overwrite = TRUE))) {
    abort(sprintf("could not store the upload '%s'", name))
  }
  list(name = as.character(name)[1L], path = path, relative = safe)
}

# Runs `expr` as the function `fn` runs its checks, so that errors carry its
# name and wording; the stored file's path in a message becomes the user's
# file name.
app_try <- function(expr, file = NULL, fn = "delimit") {
  # the mark goes on the caller's frame, where `expr` was written and so
  # whence its calls are made
  enter(fn, parent.frame())
  tryCatch(list(value = expr, error = NULL), error = function(e) {
    message <- conditionMessage(e)
    if (!is.null(file)) {
      for (p in unique(c(normalizePath(file$path, mustWork = FALSE), file$path))) {
        message <- gsub(p, file$name, message, fixed = TRUE)
      }
    }
    list(value = NULL, error = message)
  })
}

# ---- reading -------------------------------------------------------------------

# The first line of a file other than white space (at most 4 KiB of it).
app_first_line <- function(path) {
  start <- file_start(path, 4096L)
  start <- rawToChar(start[start != as.raw(0L)])
  lines <- strsplit(start, "[\r\n]+", useBytes = TRUE)[[1L]]
  lines <- trimws(lines[grepl("[^[:space:]]", lines, useBytes = TRUE)])
  if (length(lines)) lines[1L] else ""
}

# An aligned FASTA file goes to delimit() as it is. Phylip and NEXUS
# alignments are read with ape and stored as FASTA beside the upload, so that
# the run and the R script read one format.
app_read_alignment <- function(file) {
  first <- app_first_line(file$path)
  format <- if (grepl("^#nexus", tolower(first))) "NEXUS"
            else if (grepl("^[0-9]+\\s+[0-9]+", first)) "Phylip"
            else "FASTA"
  app_try(file = file, {
    if (format == "FASTA") {
      alignment <- as_alignment(file$path, "x")
    } else {
      check_text_file(file$path, "x", format, format)
      read <- tryCatch(suppressWarnings(
        if (format == "NEXUS") ape::as.DNAbin(ape::read.nexus.data(file$path))
        else ape::read.dna(file$path, format = "interleaved", as.matrix = FALSE)),
        error = function(e) abort(sprintf("`x`: cannot read '%s' as a %s alignment: %s", file$path,
                                          format, conditionMessage(e))))
      alignment <- as_alignment(read, "x")
      fasta <- paste0(sub("\\.[^.]*$", "", file$path), ".fasta")
      ape::write.dna(alignment, fasta, format = "fasta", colsep = "", nbcol = -1)
      file$converted_from <- format
      file$relative <- basename(fasta)
    }
    list(file = file, alignment = alignment, haplotypes = collapse_haplotypes(alignment))
  })
}

app_read_trees <- function(file, arg) {
  app_try(file = file, {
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
    return(app_try(file = file, fn = "read_spart", {
      partitions <- read_spart(file$path)
      column <- partitions$table[[partitions$methods[1L]]]
      list(file = file, species = stats::setNames(as.character(column), partitions$table$label),
           n_species = length(unique(column)), partition = partitions$methods[1L])
    }))
  }
  app_try(file = file, {
    # delimit() checks the file against the labels of the alignment; here,
    # before there may be one, against the file's own labels (a file without
    # them gets delimit()'s message about its columns)
    labels <- tryCatch(as.character(utils::read.csv(file$path, stringsAsFactors = FALSE,
                                                    strip.white = TRUE)$label),
                       error = function(e) character())
    species <- delimit_reference(file$path, labels)
    list(file = file, species = species, n_species = length(unique(species)), partition = NULL)
  })
}

app_read_slot <- function(slot, file) {
  switch(slot,
         alignment = app_read_alignment(file),
         ultrametric = app_read_trees(file, "ultrametric"),
         tree = app_read_trees(file, "tree"),
         reference = app_read_reference(file))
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
    converted <- if (!is.null(a$file$converted_from)) sprintf(" (read as %s)", a$file$converted_from) else ""
    add("Alignment", sprintf("%s%s", a$file$name, converted))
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
                                 length(r$species),
                                 if (!is.null(r$partition)) sprintf(" (partition '%s')", r$partition) else ""))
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
  if (!is.null(data$reference)) compare(names(data$reference$species), "Known species")
  out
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

# Which trees the run uses, for the page.
app_tree_plan <- function(data, methods) {
  plan <- vapply(app_tree_uses(data, methods), function(u) {
    sprintf("%s: %s", paste(u$methods, collapse = " and "),
            if (!is.null(u$given)) paste("your", app_trees_text(u$given))
            else paste0(u$built, ", built at the start of the run"))
  }, "")
  c(plan, paste("The figure:", if (any(c("GMYC", "bGMYC") %in% methods))
    "the ultrametric tree of GMYC and bGMYC, with every sample beside its haplotype"
    else "a UPGMA tree of the haplotypes, from their K80 distances, with every sample beside its haplotype"))
}
