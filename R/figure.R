# The standard figure: the tree on the left, and to its right one column per
# delimitation in which every species is a coloured block over its tips.

# Runs of equal species along the tips in tree order: one row per block.
species_runs <- function(species) {
  runs <- rle(species)
  last <- cumsum(runs$lengths)
  first <- last - runs$lengths + 1L
  data.frame(species = runs$values, first = first, last = last,
             split = runs$values %in% runs$values[duplicated(runs$values)])
}

# Mean co-assignment between the samples of each species (over its pairs of
# distinct samples); NA for a single sample.
species_support <- function(coassignment, species) {
  if (inherits(coassignment, "sample_coassignment")) {
    # the pairs of samples counted by their haplotypes
    shares <- coassignment$haplotypes
    of <- coassignment$of
    return(vapply(split(seq_along(species), species), function(i) {
      s <- length(i)
      if (s < 2L) return(NA_real_)
      counts <- tabulate(of[i], nrow(shares))
      kept <- which(counts > 0L)
      w <- counts[kept]
      block <- shares[kept, kept, drop = FALSE]
      (sum(block * outer(w, w)) - sum(diag(block) * w)) / (s * (s - 1))
    }, 0))
  }
  vapply(split(seq_along(species), species), function(i) {
    s <- length(i)
    if (s < 2L) return(NA_real_)
    (sum(coassignment[i, i]) - sum(diag(coassignment)[i])) / (s * (s - 1))
  }, 0)
}

# The columns of the figure: the delimitations, then the consensus and the
# reference when asked for, harmonised together so that a species has one
# colour in every column. Returns the delimitations object and the group of
# each column (1 methods, 2 consensus and reference).
figure_columns <- function(x, reference, consensus, min_agree, leave_out, partitions = NULL) {
  extra <- list()
  cons <- NULL
  if (consensus) {
    cons <- consensus_delimitation(x, min_agree, leave_out = leave_out)
    extra$consensus <- cons$delimitation
  }
  # partitions compared (BINs, ...), drawn beside the consensus; they are
  # added after it is made, so they never vote
  for (name in names(partitions)) {
    extra[[name]] <- data.frame(label = x$table$label, species = reference_species(partitions[[name]], x$table$label),
                                stringsAsFactors = FALSE)
  }
  unnamed <- character()
  if (!is.null(reference)) {
    truth <- reference_species(reference, x$table$label)
    # an unnamed sample is a block of its own, drawn empty
    unnamed <- x$table$label[is.na(truth)]
    truth <- as.character(truth)
    truth[is.na(truth)] <- paste0("\u2205", unnamed)
    extra$reference <- data.frame(label = x$table$label, species = truth, stringsAsFactors = FALSE)
  }
  all <- do.call(delimitations, c(list(x), extra))
  # names as delimitations() made them unique
  added <- all$methods[-seq_along(x$methods)]
  list(x = all, group = rep(c(1L, 2L), c(length(x$methods), length(extra))),
       consensus_support = cons$species_table$support, left_out = cons$left_out,
       min_agree = cons$min_agree, voters = cons$methods,
       consensus_name = if (consensus) added[1],
       reference_name = if (!is.null(reference)) added[length(added)], unnamed = unnamed)
}

#' Draw delimitations beside their tree
#'
#' The standard figure of a comparison: the ladderized tree on the left and,
#' to its right, one column per method (then the consensus and the reference,
#' when asked for). In every column each species is a coloured block over its
#' tips, outlined so that neighbouring species stay apart even when colours
#' repeat. A species has the same colour in every column (species numbers are
#' harmonised by [delimitations()]). A species whose tips are not adjacent in
#' the tree is drawn as one block per run of adjacent tips, each marked with a
#' black bar on its right edge. Each column is headed by its name, with the
#' number of species underneath (and the match ratio against the reference,
#' when one is given).
#'
#' Where a method carries co-assignment support (see [delimitations()]) the
#' mean co-assignment between the samples of each species is printed in its
#' blocks, where they are tall enough to hold it; for the consensus, the number
#' printed is the share of methods that put two of its samples together.
#' These numbers say how well a species holds together, not how well it stays
#' apart from the others: a species inside a lump that many trees or samples
#' join into one can still show a high value.
#'
#' The figure takes the whole device. It is sized for the device: open a tall
#' one for many tips (e.g. `png(height = 2000, res = 150)` for 500 tips).
#'
#' @param x A `"delimitations"` object.
#' @param tree The tree of the samples: a `phylo` object or a Newick file. Its
#'   tip labels must be the labels of `x`.
#' @param reference Optional reference species (e.g. a taxonomy), drawn as the
#'   last column: a vector of species named by label, or a data frame with
#'   `label` and `species`.
#' @param consensus If `TRUE`, add a column with the [consensus_delimitation()] of the
#'   methods.
#' @param min_agree Passed to [consensus_delimitation()].
#' @param show_tip_labels Whether to write the tip labels. By default they are
#'   written when the device is tall enough for them: the label size follows
#'   the height each tip gets (at most 0.8 of ordinary text), and labels that
#'   would be smaller than 0.45 of it are left out.
#' @param leave_out Passed to [consensus_delimitation()]: methods that do not
#'   vote in the consensus column. Every column shows its method's conclusion
#'   (see [verdicts]); a method whose own test does not reject one species is
#'   drawn as one species and hatched, with its best split named in a note
#'   under the figure.
#' @param keep_unsupported Gone: every method votes with its conclusion; an
#'   error says to use `leave_out`.
#' @param support If `TRUE` (default), print support values where there is
#'   room.
#' @param replicates The `replicates` element of a [delimit()] result run
#'   with bootstrap replicates (which `plot()` of that result passes): the
#'   numbers in the blocks of its methods and of the consensus are then the
#'   share of replicates in which exactly that species is found, and a line
#'   under the columns gives each method's interval of species counts over
#'   the replicates.
#' @param partitions Optional partitions to compare, drawn after the consensus
#'   and before the reference, with their match ratio: a named list, each a
#'   vector of groups named by label or a data frame with `label` and
#'   `species` (e.g. BOLD's BINs; a [delimit()] result passes those it
#'   carries). They take no part in the consensus.
#' @param main A title, or `NULL`.
#' @param ... Further arguments to [ape::plot.phylo()] (e.g. `edge.width`).
#' @return Invisibly, a list with `tips` (the labels in drawing order, bottom
#'   to top), `blocks`, a data frame with one row per drawn block (`column`,
#'   `species` (harmonised number), `first` and `last` (positions of its tips
#'   in `tips`), `split` (the species has other blocks in that column) and
#'   `support`), and `columns`, one row per column (`column`, `species`, the
#'   number of species, `match_ratio` against the reference, or `NA`, and
#'   `supported`, `FALSE` for a hatched column).
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
#' lumped <- split1 <- truth
#' lumped$species[lumped$species == 2] <- 1
#' split1$species[truth$species == 3][1:2] <- 100
#' x <- delimitations(lumped = lumped, split = split1)
#' plot(x, tree, reference = setNames(truth$species, truth$label), consensus = TRUE)
#' @export
plot.delimitations <- function(x, tree, reference = NULL, consensus = FALSE, min_agree = NULL,
                               show_tip_labels = NULL, support = TRUE, main = NULL,
                               leave_out = NULL, keep_unsupported, replicates = NULL, partitions = NULL, ...) {
  enter("plot.delimitations")
  if (!missing(keep_unsupported)) {
    abort(paste("`keep_unsupported` is gone: every method now votes with its conclusion",
                "(see ?verdicts); use `leave_out` to leave methods out of the consensus"))
  }
  x <- delimitations_arg(x, "x")
  if (missing(tree)) {
    abort(paste("give the tree of the samples as `tree` (a phylo object or a Newick file whose",
                "tips are the samples), e.g. plot(x, tree); for haplotypes, the tree of all",
                "samples, or expand_haplotypes() first"))
  }
  tree <- as_tree(tree, "tree")
  consensus <- check_flag(consensus, "consensus")
  support <- check_flag(support, "support")
  problem <- label_difference(tree$tip.label, x$table$label, "`tree`", "the samples")
  if (!is.null(problem)) {
    abort(sprintf("the tips of `tree` must be the samples of `x`: %s", problem))
  }
  n <- length(tree$tip.label)
  if (!is.null(show_tip_labels)) show_tip_labels <- check_flag(show_tip_labels, "show_tip_labels")
  if (!is.null(partitions) && !is_named_list(partitions)) {
    arg_fail("partitions", "a named list of partitions, e.g. list(BIN = bins)")
  }
  cols <- figure_columns(x, reference, consensus, min_agree, leave_out, partitions)
  all <- cols$x
  tree <- ape::ladderize(tree)

  # geometry, in inches from the device and in lines of text for the margins
  saved <- graphics::par(c("fig", "mar", "xaxs", "yaxs", "xpd", "cex"))
  on.exit(graphics::par(saved))
  graphics::par(cex = 1)
  din <- graphics::par("din")
  line <- graphics::par("csi")
  header_cex <- 0.85
  names <- all$methods
  n_col <- length(names)
  group_gap <- if (any(cols$group == 2L)) 0.5 else 0
  units <- n_col + group_gap
  column_in <- min(0.75, 0.55 * din[1] / units)
  panel_in <- units * column_in + 0.6
  split_at <- max(0.2, 1 - panel_in / din[1])
  header_in <- max(graphics::strwidth(names, units = "inches", cex = header_cex))
  rotate <- header_in > 0.92 * column_in
  top <- if (rotate) header_in / line + 1.2 else 2
  if (!is.null(main)) top <- top + 1.5
  unsupported <- intersect(unsupported_methods(all), all$methods)
  # a column concluded one species shows no co-assignment: it would be the
  # support of a species the method does not claim; bootstrap replicates say
  # how often the replicates conclude that one species too
  numbered <- if (support) Filter(function(name) (!is.null(replicates) || !(name %in% unsupported)) &&
                                    !is.null(column_support(all, name, cols, replicates)), names) else character(0)
  notes <- c(figure_notes(all, unsupported, cols), support_note(numbered, cols$consensus_name, replicates),
             if (length(x$failed)) sprintf("failed, not drawn: %s", paste(sprintf("%s (%s)", names(x$failed),
                                                                                 shorten_text(unlist(x$failed), 60L)),
                                                                         collapse = "; ")))
  if (length(cols$unnamed)) {
    notes <- c(notes, sprintf("white in %s: %s without a known species, left out of the match ratio",
                              cols$reference_name, plural(length(cols$unnamed), "sample")))
  }
  bottom <- (if (is.null(reference)) 3.4 else 4.4) + (if (is.null(replicates)) 0 else 1) + 0.9 * length(notes)
  graphics::par(mar = c(bottom, 0.5, top, 0.5), xaxs = "i", yaxs = "i")

  # the tree, its labels sized to the height each tip gets on this device:
  # a label needs most of a line of text at its size, and below about half
  # the size of ordinary text it no longer reads, so it is left out
  graphics::par(fig = c(0, split_at, 0, 1))
  plot_in <- din[2] - (top + bottom) * line
  tip_in <- plot_in / n
  tip_cex <- min(0.8, 0.95 * tip_in / line)
  if (is.null(show_tip_labels)) show_tip_labels <- tip_cex >= 0.45
  tip_cex <- max(0.2, tip_cex)
  # the labels as the samples are named: ape would write an underscore as a
  # space, unless told otherwise
  dots <- list(...)
  if (is.null(dots$underscore)) dots$underscore <- TRUE
  do.call(ape::plot.phylo, c(list(tree, show.tip.label = show_tip_labels, cex = tip_cex,
                                  y.lim = c(0.5, n + 0.5),
                                  label.offset = 0.01 * max(ape::node.depth.edgelength(tree)),
                                  no.margin = FALSE), dots))
  last <- get("last_plot.phylo", envir = ape::.PlotPhyloEnv)
  tips <- tree$tip.label[order(last$yy[seq_len(n)])]
  if (!is.null(main)) {
    graphics::mtext(main, side = 3, line = top - 1.5, adj = 0, font = 2)
  }

  # the columns
  graphics::par(fig = c(split_at, 1, 0, 1), new = TRUE)
  graphics::plot.new()
  graphics::plot.window(xlim = c(-0.3, units + 0.3), ylim = c(0.5, n + 0.5))
  order_rows <- match(tips, all$table$label)
  in_tree_order <- lapply(names, function(name) all$table[[name]][order_rows])
  # the blocks of unnamed samples in the known species take no colour
  blank <- lapply(names, function(name) {
    if (identical(name, cols$reference_name)) tips %in% cols$unnamed else rep(FALSE, n)
  })
  first_seen <- unique(unlist(Map(function(s, b) s[!b], in_tree_order, blank)))
  palette <- species_colours(length(first_seen))
  border_lwd <- if (tip_in < 0.02) 0.4 else if (tip_in < 0.05) 0.7 else 1
  centre <- seq_len(n_col) - 0.5 + ifelse(cols$group == 2L, group_gap, 0)
  blocks <- vector("list", n_col)
  for (j in seq_len(n_col)) {
    species <- in_tree_order[[j]]
    runs <- species_runs(species)
    runs$support <- NA_real_
    values <- column_support(all, names[j], cols, replicates)
    if (!is.null(values)) runs$support <- values[runs$species]
    fill <- palette[match(runs$species, first_seen)]
    fill[blank[[j]][runs$first]] <- "white"
    left <- centre[j] - 0.42
    right <- centre[j] + 0.42
    graphics::rect(left, runs$first - 0.5, right, runs$last + 0.5, col = fill,
                   border = "grey10", lwd = border_lwd)
    broken <- runs$split
    if (any(broken)) {
      graphics::rect(right - 0.1, runs$first[broken] - 0.5, right, runs$last[broken] + 0.5,
                     col = "black", border = NA)
    }
    if (names[j] %in% unsupported) {
      # hatched: one species, the method's own test finding no evidence of more than one
      graphics::rect(left, 0.5, right, n + 0.5, density = 5, angle = 45, col = "#00000080",
                     border = NA, lwd = 0.8)
    }
    if (names[j] %in% numbered) draw_support(runs, centre[j], fill, tip_in, column_in)
    blocks[[j]] <- cbind(data.frame(column = names[j], stringsAsFactors = FALSE), runs)
  }
  draw_headers(names, centre, rotate, header_cex, n)
  graphics::mtext("species", side = 1, line = 0.4, at = -0.35, adj = 1, cex = 0.8)
  counts <- all$n_species
  if (!is.null(reference)) counts[[cols$reference_name]] <- counts[[cols$reference_name]] - length(cols$unnamed)
  graphics::mtext(counts, side = 1, line = 0.4, at = centre, cex = 0.8)
  ratio <- rep(NA_real_, n_col)
  if (!is.null(reference)) {
    truth <- all$table[[cols$reference_name]]
    truth[all$table$label %in% cols$unnamed] <- NA
    scored <- names != cols$reference_name
    ratio[scored] <- match_ratio(all, stats::setNames(truth, all$table$label))$match_ratio[scored]
    graphics::mtext("match ratio", side = 1, line = 1.4, at = -0.35, adj = 1, cex = 0.8)
    graphics::mtext(formatC(ratio[scored], format = "f", digits = 2), side = 1, line = 1.4,
                    at = centre[scored], cex = 0.8)
  }
  if (!is.null(replicates)) draw_replicate_intervals(replicates, names, cols, centre, if (is.null(reference)) 1.4 else 2.4)
  if (any(vapply(blocks, function(b) any(b$split), TRUE))) {
    notes <- c(notes, "black bar: species split in the tree")
  }

  if (length(notes)) {
    graphics::mtext(notes, side = 1, line = bottom - 1.1 - 0.9 * rev(seq_along(notes) - 1L),
                    at = units + 0.3, adj = 1, cex = 0.7)
  }
  invisible(list(tips = tips, blocks = do.call(rbind, blocks),
                 columns = data.frame(column = names, species = unname(all$n_species),
                                      match_ratio = ratio, supported = !(names %in% unsupported),
                                      stringsAsFactors = FALSE)))
}

# The lines under the figure that explain the hatched columns and the
# consensus.
figure_notes <- function(all, unsupported, cols) {
  v <- verdicts_of(all)
  best <- v$best_species[match(unsupported, v$method)]
  c(if (length(unsupported)) {
      sprintf("hatched: no evidence of more than one species from the method's own test (best split: %s)",
              paste(sprintf("%s %s", unsupported, ifelse(is.na(best), "?", best)), collapse = ", "))
    },
    if (!is.null(cols$consensus_name)) {
      sprintf("consensus: %d of %d methods agree%s", cols$min_agree, length(cols$voters),
              if (length(cols$left_out)) sprintf("; no vote: %s", paste(cols$left_out, collapse = ", ")) else "")
    })
}

shorten_text <- function(text, width) ifelse(nchar(text) > width, paste0(substr(text, 1L, width - 3L), "..."), text)

# What the numbers in the blocks are.
support_note <- function(numbered, consensus_name, replicates = NULL) {
  if (!length(numbered)) return(NULL)
  if (!is.null(replicates)) {
    return(sprintf("numbers: share of the %d bootstrap replicates in which exactly that species is found",
                   replicates$n))
  }
  cons <- numbered %in% consensus_name
  paste0("numbers: ", paste(c(
    if (any(!cons)) sprintf("mean co-assignment of the species' samples (%s)", paste(numbered[!cons], collapse = ", ")),
    if (any(cons)) "share of methods that put the species' samples together (consensus)"), collapse = "; "))
}

# Support of each species of one column, indexed by harmonised species number,
# or NULL when the column has none. Bootstrap replicates, when there are, say
# it for the methods and the consensus.
column_support <- function(all, name, cols, replicates = NULL) {
  species <- all$table[[name]]
  values <- NULL
  if (!is.null(replicates)) {
    key <- if (identical(name, cols$consensus_name)) "consensus" else name
    values <- replicate_column_support(replicates, key, species)
    if (!is.null(values)) return(values)
  }
  if (!is.null(all$support[[name]])) {
    values <- species_support(all$support[[name]], species)
    numbers <- as.integer(names(values))
  } else if (identical(name, cols$consensus_name)) {
    # the consensus numbers its species in order of first appearance over the
    # same rows, so its k-th species is the k-th number met in the column
    values <- cols$consensus_support
    numbers <- unique(species)
  }
  if (is.null(values)) return(NULL)
  out <- rep(NA_real_, max(species))
  out[numbers] <- values
  out
}

# Support values inside the blocks that are tall and wide enough for them: a
# block must hold a line of text at the numbers' size with room to spare, or
# it gets none.
draw_support <- function(runs, centre, fill, tip_in, column_in) {
  cex <- 0.65
  label <- formatC(runs$support, format = "f", digits = 2)
  height_in <- (runs$last - runs$first + 1) * tip_in
  fits <- !is.na(runs$support) & height_in >= 1.4 * graphics::par("csi") * cex &
    column_in * 0.8 >= graphics::strwidth("0.00", units = "inches", cex = cex)
  if (any(fits)) {
    graphics::text(centre, (runs$first[fits] + runs$last[fits]) / 2, label[fits], cex = cex,
                   col = text_colour_on(fill[fits]))
  }
}

# Under the columns, each method's interval of species counts over the
# replicates.
draw_replicate_intervals <- function(replicates, names, cols, centre, line) {
  keys <- ifelse(names %in% cols$consensus_name, "consensus", names)
  at <- match(keys, replicates$intervals$method)
  shown <- !is.na(at) & !is.na(replicates$intervals$lower[at])
  if (!any(shown)) return(invisible())
  r <- replicates$intervals[at[shown], ]
  graphics::mtext(sprintf("%d replicates", replicates$n), side = 1, line = line, at = -0.35, adj = 1, cex = 0.8)
  graphics::mtext(ifelse(r$lower == r$upper, r$lower, paste0(r$lower, "-", r$upper)), side = 1, line = line,
                  at = centre[shown], cex = 0.8)
}

# Column names above the columns, turned upright when they are wider than a
# column.
draw_headers <- function(names, centre, rotate, cex, n) {
  if (rotate) {
    graphics::text(centre, n + 0.5 + graphics::strheight("M", cex = cex) * 0.4, names,
                   srt = 90, adj = c(0, 0.5), cex = cex, xpd = NA)
  } else {
    graphics::mtext(names, side = 3, line = 0.4, at = centre, cex = cex)
  }
}
