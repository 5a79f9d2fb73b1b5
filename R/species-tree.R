# A tree with its species coloured: the per-method picture of GMYC and PTP.
# Every branch inside a species (from its crown to its tips) takes that
# species' colour; species of one sample are drawn in `singleton` (grey by default),
# so that the eye finds the clusters.

# The species of every node (tips and inner nodes): the species shared by all
# tips below it, or NA when they differ.
node_species <- function(tree, tip_species) {
  n_tip <- length(tree$tip.label)
  species <- c(tip_species, rep(NA_integer_, tree$Nnode))
  mixed <- c(is.na(tip_species), rep(FALSE, tree$Nnode))
  seen <- rep(FALSE, n_tip + tree$Nnode)
  seen[seq_len(n_tip)] <- TRUE
  post <- ape::reorder.phylo(tree, "postorder")$edge
  for (e in seq_len(nrow(post))) {
    parent <- post[e, 1L]
    child <- post[e, 2L]
    if (mixed[child]) {
      mixed[parent] <- TRUE
    } else if (!seen[parent]) {
      species[parent] <- species[child]
    } else if (!identical(species[parent], species[child])) {
      mixed[parent] <- TRUE
    }
    seen[parent] <- TRUE
  }
  species[mixed] <- NA_integer_
  species
}

# Colour of every species: distinct colours for species of several samples,
# `singleton` for the others.
species_palette <- function(species, singleton = "grey55") {
  sizes <- tabulate(species)
  clusters <- which(sizes > 1L)
  colours <- rep(singleton, length(sizes))
  colours[clusters] <- species_colours(length(clusters))
  colours
}

# Draws `tree` (ladderized) with the species of `delimitation` coloured, and
# returns the plotting coordinates ape left behind. It sets narrow margins;
# the caller puts them back (see keep_margins()).
draw_species_tree <- function(tree, delimitation, show_tip_labels = NULL, singleton = "grey55",
                              main = NULL, ...) {
  tree <- ape::ladderize(tree)
  n <- length(tree$tip.label)
  if (is.null(show_tip_labels)) show_tip_labels <- n <= 120L
  tip_species <- delimitation$species[match(tree$tip.label, delimitation$label)]
  palette <- species_palette(tip_species[!is.na(tip_species)], singleton)
  species <- node_species(tree, tip_species)
  # a species' colour starts at its crown: the stem below it leads from a
  # node of several species and stays grey
  edge_species <- species[tree$edge[, 2L]]
  parent_species <- species[tree$edge[, 1L]]
  within <- !is.na(edge_species) & !is.na(parent_species) & parent_species == edge_species
  edge_colour <- ifelse(within, palette[edge_species], "grey20")
  coloured <- within & edge_colour != singleton
  tip_colour <- ifelse(is.na(tip_species), "grey20", readable_on_white(palette[tip_species]))
  # the caller restores the margins once it has drawn over the tree
  graphics::par(mar = c(1.5, 0.5, if (is.null(main)) 0.5 else 2.5, 0.5))
  ape::plot.phylo(tree, edge.color = edge_colour, edge.width = ifelse(coloured, 2, 1),
                  tip.color = tip_colour, show.tip.label = show_tip_labels,
                  cex = min(0.8, 30 / max(n, 1)) + 0.15, label.offset = 0.01 * max(ape::node.depth.edgelength(tree)),
                  no.margin = FALSE, main = main, ...)
  invisible(get("last_plot.phylo", envir = ape::.PlotPhyloEnv))
}

# Restores the margins when the calling plot method exits.
keep_margins <- function(frame = parent.frame()) {
  saved <- graphics::par("mar")
  do.call(base::on.exit, list(substitute(graphics::par(mar = m), list(m = saved)), add = TRUE),
          envir = frame)
}
