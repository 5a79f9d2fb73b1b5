# Simulated data with species structure, shared by the benchmarks.

# An ultrametric tree: a Yule tree of species scaled to height 1, with a
# coalescent grafted below every species' tip.
simulate_species_tree <- function(n_tips, n_species, seed) {
  set.seed(seed)
  species <- ape::rphylo(n_species, birth = 1, death = 0)
  species$tip.label <- paste0("sp", seq_len(n_species))
  depth <- max(ape::node.depth.edgelength(species))
  species$edge.length <- species$edge.length / depth
  sizes <- tabulate(sample.int(n_species, n_tips - n_species, replace = TRUE), n_species) + 1L
  tree <- species
  for (s in seq_len(n_species)) {
    tip <- which(tree$tip.label == paste0("sp", s))
    edge <- which(tree$edge[, 2] == tip)
    labels <- paste0("sp", s, "_", seq_len(sizes[s]))
    if (sizes[s] == 1L) {
      tree$tip.label[tip] <- labels
      next
    }
    within <- ape::rcoal(sizes[s], tip.label = labels)
    # A coalescent whose depth is a fifth to a half of the species' branch.
    height <- tree$edge.length[edge] * stats::runif(1, 0.2, 0.5)
    within$edge.length <- within$edge.length * height / max(ape::node.depth.edgelength(within))
    tree$edge.length[edge] <- tree$edge.length[edge] - height
    tree <- ape::bind.tree(tree, within, where = tip)
  }
  tree
}

# Sequences evolved along `tree` under Jukes-Cantor, `rate` substitutions per
# site per unit of tree height.
simulate_alignment <- function(tree, sites, rate, seed) {
  set.seed(seed)
  tree <- ape::reorder.phylo(tree, "cladewise")
  n_tip <- length(tree$tip.label)
  states <- matrix(0L, n_tip + tree$Nnode, sites)
  states[n_tip + 1L, ] <- sample.int(4L, sites, replace = TRUE)
  for (e in seq_len(nrow(tree$edge))) {
    from <- tree$edge[e, 1]
    to <- tree$edge[e, 2]
    p_change <- 0.75 * (1 - exp(-4 / 3 * rate * tree$edge.length[e]))
    change <- stats::runif(sites) < p_change
    states[to, ] <- states[from, ]
    states[to, change] <- sample.int(4L, sum(change), replace = TRUE)
  }
  bases <- matrix(c("a", "c", "g", "t")[states[seq_len(n_tip), ]], n_tip,
                  dimnames = list(tree$tip.label, NULL))
  ape::as.DNAbin(bases)
}

# Barcodes shaped by a tree, as a campaign samples them: n samples of about
# n / per_species species on a Yule tree, a coalescent within each species,
# `sites` sites evolved at `rate` substitutions per site per unit of height
# (0.15 gives 1-3% within species and 5-25% between them). Returns the
# alignment and the true species of every sample.
simulate_barcodes <- function(n, per_species = 20, sites = 650, rate = 0.15, seed = 1) {
  tree <- simulate_species_tree(n, max(3L, n %/% per_species), seed = seed)
  alignment <- simulate_alignment(tree, sites, rate, seed = seed + 1L)
  list(alignment = alignment,
       species = stats::setNames(sub("_[0-9]+$", "", rownames(alignment)), rownames(alignment)))
}
