# SPART, the field's exchange format for species partitions (Miralles et al.
# 2022, Molecular Ecology Resources, doi:10.1111/1755-0998.13470), in its two
# forms: the matricial text block and XML. A partition ("spartition") puts
# every individual into a numbered subset; subsets may carry scores.

#' Write species partitions as a SPART file
#'
#' Writes every delimitation of `x` as one partition of a SPART file, the
#' exchange format that comparison tools, partition viewers and other
#' delimitation programs read (Miralles et al. 2022). Each partition is named
#' after its method; its subsets are its species, numbered 1, 2, ... in order
#' of first appearance.
#'
#' Support values go out as subset scores, with their type:
#' \describe{
#'   \item{`<method>_coassignment`}{for a method with a co-assignment matrix
#'     (bGMYC, or GMYC and PTP over many trees): the mean co-assignment of
#'     the pairs of samples of the species, as the figure shows it
#'     ([plot.delimitations()]); `NA` for a species of one sample.}
#'   \item{`PTP_support`, `mPTP_support`}{for a [delimit()] result whose PTP
#'     ran its MCMC: as the average support value of PTP and mPTP counts it,
#'     one minus the support of the species' root node (the share of sampled
#'     delimitations in which that node is not a speciation) for a species of
#'     several haplotypes, and the support of the node above it for a species
#'     of one haplotype.}
#'   \item{`<method>_bootstrap`}{for a [delimit()] result with bootstrap
#'     replicates: the share of replicates in which exactly the species'
#'     samples are a species of the method (these take the place of the
#'     scores above).}
#' }
#' Scores read by [read_spart()] are written back as they came.
#'
#' In the matricial form, labels hold only letters, digits and `_`: other
#' characters become `_` (with a suffix `_2`, `_3`, ... where two labels
#' would then be the same), with a warning; the map between the labels and
#' the written ones is returned. The XML form keeps every label as it is.
#'
#' @param x A [delimitations()] object or a [delimit()] result.
#' @param file The path of the file to write.
#' @param format `"matricial"` (the default) or `"xml"` (needs the \pkg{xml2}
#'   package).
#' @param project The project name written in the file; by default the file
#'   name without its extension.
#' @return Invisibly, a data frame with one row per sample: `label` and
#'   `spart_label`, the label as written.
#' @references Miralles A. et al. (2022) SPART: a versatile and standardized
#'   data exchange format for species partition information. Molecular
#'   Ecology Resources 22, 430-438. \doi{10.1111/1755-0998.13470}
#' @seealso [read_spart()]
#' @examples
#' truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' x <- delimitations(GMYC = gmyc(tree),
#'                    bGMYC = bgmyc(tree, n_iter = 5000, burnin = 1000, thin = 20, seed = 1),
#'                    truth = truth)
#' file <- tempfile(fileext = ".spart")
#' write_spart(x, file)
#' cat(readLines(file, n = 12), sep = "\n")
#' read_spart(file)
#' @export
write_spart <- function(x, file, format = c("matricial", "xml"), project = NULL) {
  enter("write_spart")
  format <- check_choice(format, c("matricial", "xml"), "format")
  check_string(file, "file")
  if (is.null(project)) project <- sub("\\.[^.]*$", "", basename(file))
  check_string(project, "project")
  partitions <- spart_partitions(x)
  if (format == "xml") {
    spart_need_xml2()
    spart_write_xml(partitions, file, project)
    return(invisible(data.frame(label = partitions$labels, spart_label = partitions$labels,
                                stringsAsFactors = FALSE)))
  }
  spart_write_matricial(partitions, file, project)
}

# What a SPART file holds, from a delimitations object or a delimit() result:
# the labels, and per partition its name, its subset of every sample
# (1, 2, ... in order of first appearance) and its scores with their type.
spart_partitions <- function(x) {
  fits <- NULL
  tip_of <- NULL
  replicates <- NULL
  if (inherits(x, "delimit")) {
    fits <- x$fits
    replicates <- x$replicates
    # the tree methods' tips are haplotypes, named after their first sample
    tip_of <- stats::setNames(x$haplotypes$map$haplotype, x$haplotypes$map$label)
    # the partitions compared (BINs, ...) go beside the methods
    x <- with_partitions(x)
  }
  if (!inherits(x, "delimitations")) {
    arg_fail("x", "a \"delimitations\" object or a delimit() result")
  }
  table <- x$table
  verdicts <- verdicts_of(x)
  parts <- lapply(x$methods, function(name) {
    subset <- renumber(table[[name]])
    scores <- spart_replicate_scores(replicates, name, subset)
    if (is.null(scores)) scores <- spart_scores(x, fits, name, subset, table$label, tip_of)
    list(name = name, subset = subset, score = scores$score, type = scores$type,
         verdict = verdict_row_record(verdicts[verdicts$method == name, ]))
  })
  list(labels = table$label, partitions = parts, failed = x$failed)
}

# A text on one line without what could end a comment or a field: brackets,
# bars and (for XML comments) double dashes.
spart_comment_text <- function(text) {
  text <- gsub("-{2,}", "-", gsub("[][|]", " ", text))
  trimws(gsub("[[:space:]]+", " ", text))
}

# A verdict as the fields written to a file: conclusion, supported, species
# of the best split and the text, with nothing that could end a comment, an
# attribute or a field.
spart_verdict_fields <- function(v) {
  clean <- spart_comment_text
  c(conclusion = clean(v$conclusion), supported = as.character(v$supported),
    best_species = if (is.na(v$best_species)) "NA" else as.character(v$best_species),
    verdict = clean(v$text))
}

# The verdict of a partition from the fields read back; NULL for none.
spart_verdict_record <- function(fields) {
  if (is.null(fields) || is.na(fields[["conclusion"]])) return(NULL)
  conclusion <- trimws(fields[["conclusion"]])
  verdict_record(if (conclusion %in% c("NA", "")) NA_character_ else conclusion,
                 trimws(fields[["verdict"]]), as.logical(trimws(fields[["supported"]])),
                 suppressWarnings(as.integer(trimws(fields[["best_species"]]))))
}

# The comment line that carries a partition's verdict in the matricial form;
# readers of the format skip it as a comment.
spart_verdict_comment <- function(name, v) {
  f <- spart_verdict_fields(v)
  sprintf("[sorvaten verdict | %s | %s | %s | %s | %s]", name, f[["conclusion"]], f[["supported"]],
          f[["best_species"]], f[["verdict"]])
}

# What sorvaten's own comment lines carry, read in one pass: the verdict of
# each partition, by name, and the methods that failed in the run that was
# written, with their messages.
spart_read_comments <- function(path) {
  lines <- readLines(path, warn = FALSE)
  hits <- regmatches(lines, regexec("^[[:space:]]*\\[sorvaten (verdict|failed) \\|(.*)\\][[:space:]]*$", lines))
  verdicts <- list()
  failed <- list()
  for (hit in hits[lengths(hits) == 3L]) {
    parts <- trimws(strsplit(hit[3L], "|", fixed = TRUE)[[1L]])
    if (hit[2L] == "failed" && length(parts) == 2L) failed[[parts[1L]]] <- parts[2L]
    if (hit[2L] == "verdict" && length(parts) == 5L) {
      verdicts[[parts[1L]]] <- c(conclusion = parts[2L], supported = parts[3L], best_species = parts[4L],
                                 verdict = parts[5L])
    }
  }
  list(verdicts = verdicts, failed = failed)
}

# The scores of one partition's subsets, or NULLs.
spart_scores <- function(x, fits, name, subset, labels, tip_of) {
  kept <- x$subset_scores[[name]]
  if (!is.null(kept)) {
    # scores read from a file, by harmonised species number
    first <- match(seq_len(max(subset)), subset)
    return(list(score = kept$score[match(x$table[[name]][first], kept$species)],
                type = attr(kept, "type")))
  }
  fit <- fits[[name]]
  if (!is.null(fit) && inherits(fit, "ptp") && !is.null(fit$support)) {
    tips <- if (is.null(tip_of)) labels else unname(tip_of[labels])
    return(list(score = ptp_subset_support(fit, subset, tips), type = paste0(fit$method, "_support")))
  }
  m <- x$support[[name]]
  if (!is.null(m)) {
    return(list(score = unname(species_support(m, subset)), type = paste0(spart_safe(name), "_coassignment")))
  }
  list(score = NULL, type = NULL)
}

# The bootstrap supports of one partition's subsets, or NULL without
# replicates.
spart_replicate_scores <- function(replicates, name, subset) {
  values <- if (!is.null(replicates)) replicate_column_support(replicates, name, subset)
  if (is.null(values)) return(NULL)
  list(score = values, type = paste0(spart_safe(name), "_bootstrap"))
}

# PTP's support of each subset (species of samples), from the supports of the
# nodes of the tree it analysed: one minus the support of the species' root
# (the share of sampled delimitations in which it is no speciation), or, for
# a species of one tip, the support of the node above it. `tip_of` gives the
# tip of every sample.
ptp_subset_support <- function(fit, subset, tip_of) {
  tree <- fit$tree
  tree$node.label <- ifelse(is.na(fit$support$support), "", format(fit$support$support, digits = 17))
  tree <- ptp_analysis_tree(tree, fit)
  n_tip <- length(tree$tip.label)
  node_value <- function(node) {
    value <- tree$node.label[node - n_tip]
    if (is.null(value) || !nzchar(value)) NA_real_ else as.numeric(value)
  }
  vapply(seq_len(max(subset)), function(k) {
    tips <- unique(tip_of[subset == k])
    tips <- tips[tips %in% tree$tip.label]
    if (length(tips) == 0L) return(NA_real_)
    if (length(tips) == 1L) {
      parent <- tree$edge[tree$edge[, 2L] == match(tips, tree$tip.label), 1L]
      return(node_value(parent))
    }
    1 - node_value(ape::getMRCA(tree, tips))
  }, 0)
}

# Labels that hold only letters, digits and "_", distinct from one another: a
# label that is safe already stays, a changed one that meets another takes a
# suffix "_2", "_3", ...
spart_safe <- function(labels) {
  safe <- gsub("[^A-Za-z0-9_]", "_", labels)
  safe[!nzchar(safe)] <- "_"
  changed <- safe != labels
  taken <- labels[!changed]
  for (i in which(changed)) {
    safe[i] <- free_name(safe[i], taken, "_")
    taken <- c(taken, safe[i])
  }
  safe
}

spart_number <- function(v) ifelse(is.na(v), "NA", sprintf("%.6g", v))

spart_date <- function() format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC")

spart_write_matricial <- function(p, file, project, date = spart_date()) {
  labels <- spart_safe(p$labels)
  changed <- labels != p$labels
  names <- vapply(p$partitions, `[[`, "", "name")
  safe_names <- spart_safe(names)
  if (any(changed) || any(safe_names != names)) {
    shown <- c(sprintf("'%s' -> '%s'", p$labels[changed], labels[changed]),
               sprintf("partition '%s' -> '%s'", names[safe_names != names], safe_names[safe_names != names]))
    warn(sprintf(paste("labels in the matricial form hold only letters, digits and _; %s written",
                       "with safe labels (the map is returned): %s"),
                 plural(length(shown), "label"), shorten(shown, 5L)))
  }
  parts <- p$partitions
  k <- length(parts)
  n <- length(labels)
  subsets <- vapply(parts, function(q) {
    count <- as.character(max(q$subset))
    if (is.null(q$score)) count else paste(count, ":", paste(spart_number(q$score), collapse = ", "))
  }, "")
  types <- vapply(parts, function(q) if (is.null(q$type)) "none" else spart_safe(q$type), "")
  assignment <- do.call(cbind, lapply(parts, `[[`, "subset"))
  rows <- sprintf("%s : %s", labels, apply(assignment, 1L, paste, collapse = " / "))
  rows[n] <- paste0(rows[n], ";")
  said <- vapply(parts, function(q) !is.na(q$verdict$conclusion) || nzchar(q$verdict$text), NA)
  comments <- c(vapply(which(said), function(j) spart_verdict_comment(safe_names[j], parts[[j]]$verdict), ""),
                vapply(names(p$failed), function(m) {
                  sprintf("[sorvaten failed | %s | %s]", spart_safe(m), spart_comment_text(p$failed[[m]]))
                }, ""))
  text <- c("begin spart;",
            sprintf("Project_name = %s;", gsub("[][;\r\n]", " ", project)),
            sprintf("Date = %s;", date),
            sprintf("N_spartitions = %d : %s;", k, paste(safe_names, collapse = " / ")),
            sprintf("N_individuals = %s;", paste(rep(n, k), collapse = " / ")),
            sprintf("N_subsets = %s;", paste(subsets, collapse = " / ")),
            if (any(types != "none")) sprintf("Subset_score_type = %s;", paste(types, collapse = " / ")),
            comments,
            "Individual_assignment = ", rows, "end;")
  writeLines(text, file)
  invisible(data.frame(label = p$labels, spart_label = labels, stringsAsFactors = FALSE))
}

spart_need_xml2 <- function() {
  if (!requireNamespace("xml2", quietly = TRUE)) {
    abort("the XML form of SPART needs the xml2 package: install.packages(\"xml2\")")
  }
}

# The document is written as text and parsed once: adding thousands of nodes
# one by one with xml2 takes minutes (each addition walks the parent's
# children). A label that the text cannot carry (a character XML does not
# allow) falls back to building the nodes one by one.
spart_write_xml <- function(p, file, project, date = spart_date()) {
  doc <- tryCatch(xml2::read_xml(spart_xml_text(p, project, date)), error = function(e) NULL)
  if (is.null(doc)) doc <- spart_xml_nodes(p, project, date)
  xml2::write_xml(doc, file)
}

spart_xml_text <- function(p, project, date) {
  escape <- function(x) {
    x <- gsub("&", "&amp;", x, fixed = TRUE)
    x <- gsub("<", "&lt;", x, fixed = TRUE)
    x <- gsub(">", "&gt;", x, fixed = TRUE)
    gsub("\"", "&quot;", x, fixed = TRUE)
  }
  attrs <- function(...) {
    a <- c(...)
    paste0(" ", names(a), "=\"", escape(a), "\"", collapse = "")
  }
  element <- function(name, a, body = character()) {
    if (!length(body)) return(sprintf("<%s%s/>", name, a))
    c(sprintf("<%s%s>", name, a), body, sprintf("</%s>", name))
  }
  individuals <- sprintf("<individual id=\"%s\"/>", escape(p$labels))
  partitions <- lapply(p$partitions, function(q) {
    a <- c(label = q$name, subsetScoreType = q$type)
    if (!is.na(q$verdict$conclusion) || nzchar(q$verdict$text)) {
      f <- spart_verdict_fields(q$verdict)
      a <- c(a, sorvaten_conclusion = f[["conclusion"]], sorvaten_supported = f[["supported"]],
             sorvaten_best_species = f[["best_species"]], sorvaten_verdict = f[["verdict"]])
    }
    subsets <- lapply(seq_len(max(q$subset)), function(k) {
      members <- sprintf("<individual ref=\"%s\"/>", escape(p$labels[q$subset == k]))
      # a subset without a score (a species of one sample) has no score
      # attribute rather than "NA", which the format does not know
      element("subset", attrs(label = k, score = if (!is.null(q$score) && !is.na(q$score[k])) spart_number(q$score[k])),
              members)
    })
    element("spartition", attrs(a), element("subsets", "", unlist(subsets)))
  })
  paste(c("<root>", sprintf("<project_name>%s</project_name>", escape(project)),
          sprintf("<date>%s</date>", escape(date)), element("individuals", "", individuals),
          element("spartitions", "", c(spart_failed_comments(p), unlist(partitions))), "</root>"),
        collapse = "\n")
}

# The methods that failed in the run, as XML comments, which every reader of
# the format passes over.
spart_failed_comments <- function(p) {
  vapply(names(p$failed), function(m) {
    sprintf("<!-- sorvaten failed | %s | %s -->", spart_comment_text(m), spart_comment_text(p$failed[[m]]))
  }, "", USE.NAMES = FALSE)
}

spart_xml_nodes <- function(p, project, date) {
  doc <- xml2::xml_new_root("root")
  xml2::xml_add_child(doc, "project_name", project)
  xml2::xml_add_child(doc, "date", date)
  individuals <- xml2::xml_add_child(doc, "individuals")
  for (label in p$labels) xml2::xml_add_child(individuals, "individual", id = label)
  spartitions <- xml2::xml_add_child(doc, "spartitions")
  for (m in names(p$failed)) {
    xml2::xml_add_child(spartitions, xml2::xml_comment(sprintf(" sorvaten failed | %s | %s ", spart_comment_text(m),
                                                               spart_comment_text(p$failed[[m]]))))
  }
  for (q in p$partitions) {
    node <- if (is.null(q$type)) xml2::xml_add_child(spartitions, "spartition", label = q$name) else
      xml2::xml_add_child(spartitions, "spartition", label = q$name, subsetScoreType = q$type)
    if (!is.na(q$verdict$conclusion) || nzchar(q$verdict$text)) {
      # extra attributes, which other readers of the format pass over
      f <- spart_verdict_fields(q$verdict)
      xml2::xml_set_attrs(node, c(xml2::xml_attrs(node), sorvaten_conclusion = f[["conclusion"]],
                                  sorvaten_supported = f[["supported"]],
                                  sorvaten_best_species = f[["best_species"]],
                                  sorvaten_verdict = f[["verdict"]]))
    }
    subsets <- xml2::xml_add_child(node, "subsets")
    for (k in seq_len(max(q$subset))) {
      subset <- if (is.null(q$score) || is.na(q$score[k])) xml2::xml_add_child(subsets, "subset", label = k) else
        xml2::xml_add_child(subsets, "subset", label = k, score = spart_number(q$score[k]))
      for (label in p$labels[q$subset == k]) xml2::xml_add_child(subset, "individual", ref = label)
    }
  }
  doc
}

#' Read species partitions from a SPART file
#'
#' Reads a SPART file in either form, matricial or XML (told apart by the
#' first character: `<` for XML), and returns its partitions as a
#' [delimitations()] object, one column per partition named by its label.
#' Every partition must hold the same individuals.
#'
#' The matricial reader takes the keywords in any case, with any white space
#' around them and bracketed comments `[ ... ]` anywhere (also over several
#' lines); statements it does not use (such as `Spartition_score`) are
#' skipped. The XML reader takes `label` or `Label` for the partitions' names.
#' A malformed file is an error that names the line (matricial form) or the
#' label (XML form) at fault.
#'
#' Subset scores are kept in the element `subset_scores`: for each partition
#' that has them, a data frame of `species` (the harmonised species number of
#' the table) and `score`, with the score type as attribute `"type"`;
#' [write_spart()] writes them back.
#'
#' @param file The path of a SPART file.
#' @return A [delimitations()] object, with `subset_scores` when the file
#'   holds scores, and the project name and date of the file as attributes
#'   `"project"` and `"date"`.
#' @inherit write_spart references
#' @seealso [write_spart()]
#' @examples
#' truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
#' file <- tempfile(fileext = ".spart")
#' write_spart(delimitations(truth = truth), file)
#' x <- read_spart(file)
#' x
#' @export
read_spart <- function(file) {
  enter("read_spart")
  path <- check_file(file, "file")
  check_text_file(path, "file", "SPART", "SPART (matricial or XML)")
  first <- first_character(path)
  if (!nzchar(first)) abort(sprintf("`file`: '%s' is empty", path))
  parsed <- if (first == "<") spart_read_xml(path) else spart_read_matricial(path)
  spart_delimitations(parsed)
}

# The partitions read (labels, and per partition its name, subsets, scores
# and score type) as a delimitations object.
spart_delimitations <- function(parsed) {
  names <- vapply(parsed$partitions, `[[`, "", "name")
  frames <- lapply(parsed$partitions, function(q) {
    data.frame(label = parsed$labels, species = q$subset, stringsAsFactors = FALSE)
  })
  x <- do.call(delimitations, stats::setNames(frames, names))
  records <- lapply(parsed$partitions, function(q) spart_verdict_record(q$verdict))
  known <- !vapply(records, is.null, NA)
  if (any(known)) {
    x$verdicts[known, ] <- verdicts_frame(x$methods[known], records[known])
  }
  scores <- list()
  for (j in seq_along(parsed$partitions)) {
    q <- parsed$partitions[[j]]
    if (is.null(q$score)) next
    column <- x$table[[x$methods[j]]]
    first <- match(seq_along(q$score), q$subset)
    scores[[x$methods[j]]] <- structure(data.frame(species = column[first], score = q$score),
                                        type = q$type)
  }
  if (length(scores)) x$subset_scores <- scores
  if (length(parsed$failed)) x$failed <- parsed$failed
  attr(x, "project") <- parsed$project
  attr(x, "date") <- parsed$date
  x
}

# ---- the matricial form ----------------------------------------------------

spart_fail <- function(line, ...) abort(sprintf("line %d: %s", line, sprintf(...)))

# The statements of the text, comments removed: `key`, `value` and the line of
# each, with the line of every line of the value (for the assignments).
spart_statements <- function(path) {
  text <- paste(readLines(path, warn = FALSE), collapse = "\n")
  chars <- strsplit(text, "")[[1L]]
  newline <- chars == "\n"
  line_of <- cumsum(c(1L, newline[-length(newline)]))
  # bracketed comments become blanks, their line breaks kept
  depth <- cumsum((chars == "[") - (chars == "]"))
  closing <- chars == "]"
  if (any(depth < 0L)) spart_fail(line_of[which(depth < 0L)[1L]], "']' closes no comment")
  if (depth[length(depth)] > 0L) {
    spart_fail(line_of[max(which(chars == "[" & depth == 1L))], "the comment opened here is not closed with ']'")
  }
  in_comment <- (depth > 0L | closing) & !newline
  chars[in_comment] <- " "
  ends <- which(chars == ";")
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  statements <- lapply(seq_along(ends), function(i) {
    span <- starts[i]:(ends[i] - 1L)
    if (ends[i] == starts[i]) span <- integer(0)
    s <- paste(chars[span], collapse = "")
    lead <- regexpr("[^[:space:]]", s)
    line <- if (lead > 0L) line_of[starts[i] + lead - 1L] else line_of[ends[i]]
    list(text = trimws(s), line = line, end_line = line_of[ends[i]])
  })
  rest <- if (length(ends)) chars[-seq_len(max(ends))] else chars
  leftover <- regexpr("[^[:space:]]", paste(rest, collapse = ""))
  if (leftover > 0L) {
    offset <- if (length(ends)) max(ends) else 0L
    spart_fail(line_of[offset + leftover], "this statement does not end with ';'")
  }
  Filter(function(s) nzchar(s$text), statements)
}

spart_read_matricial <- function(path) {
  statements <- spart_statements(path)
  keys <- vapply(statements, function(s) tolower(gsub("[[:space:]]+", " ", s$text)), "")
  begin <- which(keys == "begin spart")
  if (!length(begin)) abort(sprintf("`file`: '%s' has no 'begin spart;' block", path))
  end <- which(keys == "end" & seq_along(keys) > begin[1L])
  if (!length(end)) {
    spart_fail(statements[[length(statements)]]$end_line, "the block that starts on line %d has no 'end;' (or the statement before it lacks its ';')",
               statements[[begin[1L]]]$line)
  }
  block <- statements[seq.int(begin[1L] + 1L, end[1L] - 1L)]
  if (end[1L] == begin[1L] + 1L) block <- list()
  fields <- list()
  for (s in block) {
    eq <- regexpr("=", s$text, fixed = TRUE)
    if (eq < 0L) spart_fail(s$line, "expected 'keyword = value', found '%s'", spart_excerpt(s$text))
    key <- tolower(trimws(substr(s$text, 1L, eq - 1L)))
    key <- gsub("[[:space:]]+", "_", key)
    fields[[key]] <- list(value = substr(s$text, eq + 1L, nchar(s$text)), line = s$line,
                          text = s$text)
  }
  need <- c("n_spartitions", "n_individuals", "n_subsets", "individual_assignment")
  missing <- setdiff(need, names(fields))
  if (length(missing)) {
    spart_fail(statements[[end[1L]]]$line, "the block has no %s statement",
               paste(c(n_spartitions = "N_spartitions", n_individuals = "N_individuals",
                       n_subsets = "N_subsets", individual_assignment = "Individual_assignment")[missing],
                     collapse = ", "))
  }
  names <- spart_names(fields$n_spartitions)
  k <- length(names)
  per_partition <- function(field, what) {
    parts <- trimws(strsplit(field$value, "/", fixed = TRUE)[[1L]])
    if (length(parts) != k) {
      spart_fail(field$line, "%s gives %d value%s for %d partitions", what, length(parts),
                 if (length(parts) == 1L) "" else "s", k)
    }
    parts
  }
  n_individuals <- spart_whole(per_partition(fields$n_individuals, "N_individuals"),
                               fields$n_individuals$line, "N_individuals")
  subsets <- spart_subset_counts(per_partition(fields$n_subsets, "N_subsets"), fields$n_subsets, names)
  types <- if (!is.null(fields$subset_score_type)) per_partition(fields$subset_score_type, "Subset_score_type") else
    rep("none", k)
  assigned <- spart_assignments(fields$individual_assignment, k, names)
  n <- length(assigned$labels)
  if (any(n_individuals != n)) {
    j <- which(n_individuals != n)[1L]
    spart_fail(fields$n_individuals$line, "partition '%s' has %d individuals by N_individuals, but %d are assigned",
               names[j], n_individuals[j], n)
  }
  comments <- spart_read_comments(path)
  verdicts <- comments$verdicts
  partitions <- lapply(seq_len(k), function(j) {
    subset <- assigned$subsets[, j]
    used <- sort(unique(subset))
    if (!identical(used, seq_len(subsets$count[j]))) {
      over <- which(subset > subsets$count[j])
      if (length(over)) {
        spart_fail(assigned$lines[over[1L]], "individual '%s' is in subset %d of partition '%s', which has %d (N_subsets)",
                   assigned$labels[over[1L]], subset[over[1L]], names[j], subsets$count[j])
      }
      spart_fail(fields$n_subsets$line, "partition '%s' has %d subsets by N_subsets, but its individuals are in %d",
                 names[j], subsets$count[j], length(used))
    }
    type <- trimws(types[j])
    list(name = names[j], subset = subset, score = subsets$scores[[j]],
         type = if (!is.null(subsets$scores[[j]]) && !tolower(type) %in% c("none", "na", "")) type,
         verdict = verdicts[[names[j]]])
  })
  list(labels = assigned$labels, partitions = partitions, failed = comments$failed,
       project = if (!is.null(fields$project_name)) trimws(fields$project_name$value),
       date = if (!is.null(fields$date)) trimws(fields$date$value))
}

spart_excerpt <- function(text) {
  text <- gsub("[[:space:]]+", " ", text)
  if (nchar(text) > 40L) paste0(substr(text, 1L, 37L), "...") else text
}

# "k : label / label / ..."
spart_names <- function(field) {
  parts <- strsplit(field$value, ":", fixed = TRUE)[[1L]]
  if (length(parts) != 2L) {
    spart_fail(field$line, "N_spartitions must be 'count : label / label / ...', not '%s'",
               spart_excerpt(field$value))
  }
  k <- spart_whole(trimws(parts[1L]), field$line, "N_spartitions")
  names <- trimws(strsplit(parts[2L], "/", fixed = TRUE)[[1L]])
  if (length(names) != k || any(!nzchar(names))) {
    spart_fail(field$line, "N_spartitions announces %d partitions but names %d", k, sum(nzchar(names)))
  }
  if (k < 1L) spart_fail(field$line, "N_spartitions announces no partition")
  names
}

spart_whole <- function(values, line, what) {
  number <- suppressWarnings(as.numeric(values))
  bad <- is.na(number) | number != round(number) | number < 0
  if (any(bad)) spart_fail(line, "%s: '%s' is not a whole number", what, values[bad][1L])
  as.integer(number)
}

# "s1 / s2 : v, v, ... / ..." : the count of each partition and its scores.
spart_subset_counts <- function(parts, field, names) {
  counts <- integer(length(parts))
  scores <- vector("list", length(parts))
  for (j in seq_along(parts)) {
    pieces <- strsplit(parts[j], ":", fixed = TRUE)[[1L]]
    counts[j] <- spart_whole(trimws(pieces[1L]), field$line, sprintf("N_subsets of partition '%s'", names[j]))
    if (length(pieces) > 2L) spart_fail(field$line, "N_subsets of partition '%s' has two ':'", names[j])
    if (length(pieces) == 2L) {
      values <- trimws(strsplit(pieces[2L], ",", fixed = TRUE)[[1L]])
      missing <- tolower(values) %in% c("na", "?", "-", "")
      number <- suppressWarnings(as.numeric(values))
      bad <- is.na(number) & !missing
      if (any(bad)) {
        spart_fail(field$line, "score '%s' of partition '%s' is not a number", values[bad][1L], names[j])
      }
      if (length(values) != counts[j]) {
        spart_fail(field$line, "partition '%s' has %d subsets but %d scores", names[j], counts[j],
                   length(values))
      }
      scores[[j]] <- number
    }
  }
  list(count = counts, scores = scores)
}

# "label : 1 / 2 / 1" lines: labels, subset matrix and the line of each.
spart_assignments <- function(field, k, names) {
  # the value starts after '=' on the statement's first line
  raw <- strsplit(field$text, "\n", fixed = TRUE)[[1L]]
  eq <- regexpr("=", raw[1L], fixed = TRUE)
  raw[1L] <- substr(raw[1L], eq + 1L, nchar(raw[1L]))
  lines <- field$line + seq_along(raw) - 1L
  keep <- nzchar(trimws(raw))
  raw <- raw[keep]
  lines <- lines[keep]
  if (!length(raw)) spart_fail(field$line, "Individual_assignment assigns no individual")
  labels <- character(length(raw))
  subsets <- matrix(0L, length(raw), k)
  for (i in seq_along(raw)) {
    colon <- regexpr(":", raw[i], fixed = TRUE)
    if (colon < 0L) spart_fail(lines[i], "expected 'label : subset / subset / ...', found '%s'", spart_excerpt(raw[i]))
    labels[i] <- trimws(substr(raw[i], 1L, colon - 1L))
    if (!nzchar(labels[i])) spart_fail(lines[i], "an individual has no label")
    fields <- trimws(strsplit(substr(raw[i], colon + 1L, nchar(raw[i])), "/", fixed = TRUE)[[1L]])
    if (length(fields) != k) {
      spart_fail(lines[i], "individual '%s' has %d assignment%s for %d partitions", labels[i],
                 length(fields), if (length(fields) == 1L) "" else "s", k)
    }
    # an individual score may follow the subset after a comma
    numbers <- trimws(sub(",.*$", "", fields))
    value <- suppressWarnings(as.numeric(numbers))
    bad <- is.na(value) | value != round(value) | value < 1
    if (any(bad)) {
      j <- which(bad)[1L]
      spart_fail(lines[i], "individual '%s': '%s' in partition '%s' is not a subset number (1, 2, ...)",
                 labels[i], numbers[j], names[j])
    }
    subsets[i, ] <- as.integer(value)
  }
  dup <- which(duplicated(labels))
  if (length(dup)) {
    spart_fail(lines[dup[1L]], "individual '%s' is assigned twice (first on line %d)", labels[dup[1L]],
               lines[match(labels[dup[1L]], labels)])
  }
  list(labels = labels, subsets = subsets, lines = lines)
}

# ---- the XML form ----------------------------------------------------------

# An XPath step that matches an element name in any case.
xml_step <- function(name) {
  sprintf("*[translate(local-name(), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') = '%s']", name)
}

# An attribute of a node by name in any case and with or without '_'; NA when
# absent.
xml_attribute <- function(node, name) {
  attrs <- xml2::xml_attrs(node)
  hit <- which(gsub("_", "", tolower(names(attrs))) == name)
  if (length(hit)) unname(attrs[[hit[1L]]]) else NA_character_
}

spart_read_xml <- function(path) {
  spart_need_xml2()
  doc <- tryCatch(xml2::read_xml(path), error = function(e) {
    abort(sprintf("`file`: '%s' is not well-formed XML: %s", path, conditionMessage(e)))
  })
  find <- function(node, steps) xml2::xml_find_all(node, paste(vapply(steps, xml_step, ""), collapse = "/"))
  text_of <- function(step) {
    node <- xml2::xml_find_first(doc, paste0("/", xml_step("root"), "/", xml_step(step)))
    if (inherits(node, "xml_missing")) NULL else trimws(xml2::xml_text(node))
  }
  root <- xml2::xml_find_first(doc, paste0("/", xml_step("root")))
  if (inherits(root, "xml_missing")) abort(sprintf("`file`: the XML of '%s' has no <root> element", path))
  ids <- vapply(find(root, c("individuals", "individual")), xml_attribute, "", name = "id")
  if (!length(ids)) abort("`file`: <individuals> lists no <individual id=\"...\"/>")
  if (anyNA(ids)) abort("`file`: an <individual> in <individuals> has no id")
  if (anyDuplicated(ids)) abort(sprintf("`file`: individual '%s' is listed twice in <individuals>", ids[anyDuplicated(ids)]))
  nodes <- find(root, c("spartitions", "spartition"))
  if (!length(nodes)) abort("`file`: <spartitions> holds no <spartition>")
  partitions <- lapply(seq_along(nodes), function(j) spart_xml_partition(nodes[[j]], j, ids, find))
  notes <- trimws(xml2::xml_text(xml2::xml_find_all(doc, "//comment()")))
  hits <- regmatches(notes, regexec("^sorvaten failed \\| ([^|]*) \\| (.*)$", notes))
  hits <- hits[lengths(hits) == 3L]
  failed <- stats::setNames(lapply(hits, function(h) trimws(h[3L])), vapply(hits, function(h) trimws(h[2L]), ""))
  list(labels = ids, partitions = partitions, project = text_of("project_name"), date = text_of("date"),
       failed = failed)
}

spart_xml_partition <- function(node, j, ids, find) {
  name <- xml_attribute(node, "label")
  if (is.na(name) || !nzchar(trimws(name))) abort(sprintf("`file`: spartition %d has no label", j))
  where <- sprintf("spartition '%s'", name)
  subsets <- find(node, c("subsets", "subset"))
  if (!length(subsets)) abort(sprintf("`file`: %s has no <subset>", where))
  subset <- rep(NA_integer_, length(ids))
  scores <- rep(NA_real_, length(subsets))
  for (k in seq_along(subsets)) {
    label <- xml_attribute(subsets[[k]], "label")
    refs <- vapply(find(subsets[[k]], "individual"), xml_attribute, "", name = "ref")
    what <- sprintf("%s, subset '%s'", where, if (is.na(label)) k else label)
    if (!length(refs)) abort(sprintf("`file`: %s holds no individual", what))
    if (anyNA(refs)) abort(sprintf("`file`: %s has an <individual> without ref", what))
    unknown <- setdiff(refs, ids)
    if (length(unknown)) {
      abort(sprintf("`file`: %s names individual%s %s, not listed in <individuals>", what,
                    if (length(unknown) > 1L) "s" else "", listing(unknown)))
    }
    rows <- match(refs, ids)
    twice <- rows[!is.na(subset[rows]) | duplicated(rows)]
    if (length(twice)) abort(sprintf("`file`: %s puts individual '%s' in two subsets", where, ids[twice[1L]]))
    subset[rows] <- k
    score <- xml_attribute(subsets[[k]], "score")
    if (!is.na(score) && !tolower(trimws(score)) %in% c("na", "?", "-", "")) {
      scores[k] <- suppressWarnings(as.numeric(score))
      if (is.na(scores[k])) abort(sprintf("`file`: %s has the score '%s', which is not a number", what, score))
    }
  }
  if (anyNA(subset)) {
    abort(sprintf("`file`: %s leaves out individual%s %s; every partition must hold every individual",
                  where, if (sum(is.na(subset)) > 1L) "s" else "", listing(ids[is.na(subset)])))
  }
  has_scores <- any(vapply(subsets, function(s) !is.na(xml_attribute(s, "score")), TRUE))
  type <- xml_attribute(node, "subsetscoretype")
  verdict <- c(conclusion = xml_attribute(node, "sorvatenconclusion"),
               supported = xml_attribute(node, "sorvatensupported"),
               best_species = xml_attribute(node, "sorvatenbestspecies"),
               verdict = xml_attribute(node, "sorvatenverdict"))
  list(name = trimws(name), subset = subset, score = if (has_scores) scores,
       type = if (has_scores && !is.na(type)) type, verdict = verdict)
}
