# Barcodes whose species are known: the model of the accuracy benchmark
# (bench/accuracy.R) and of the tests that check the verdict rule where the
# truth is known.
#
# A Yule tree of S species scaled to a root depth D (substitutions per site
# from the root to the present); within and along it the multispecies
# coalescent with one population size for every species, set so that two
# samples of one species differ on average by theta; 650 sites evolved under
# HKY (transition/transversion rate ratio kappa = 5, base frequencies A .30,
# C .15, G .15, T .40). The coalescent runs along the species tree's branches,
# so close species (D near theta) share lineages, as real young species do,
# and old ones are reciprocally monophyletic.

# The genealogy of `sizes[s]` samples of each species on `species_tree`, with
# pairwise coalescence in mean time `theta / 2`: a Newick string whose tips
# are "sp<s>_<i>".
msc_newick <- function(species_tree, sizes, theta) {
  mean_pair <- theta / 2
  lineages <- function(s) {
    lapply(seq_len(sizes[s]), function(i) list(text = sprintf("sp%d_%d", s, i), height = 0))
  }
  # coalesce `lin` from `from` up to `to` (Inf at the root): pairs join at
  # rate k(k-1)/2 / mean_pair
  coalesce <- function(lin, from, to) {
    now <- from
    repeat {
      k <- length(lin)
      if (k < 2L) break
      now <- now + stats::rexp(1, k * (k - 1) / 2 / mean_pair)
      if (now >= to) break
      pick <- sample.int(k, 2L)
      a <- lin[[pick[1L]]]
      b <- lin[[pick[2L]]]
      joined <- list(text = sprintf("(%s:%.10g,%s:%.10g)", a$text, now - a$height, b$text, now - b$height),
                     height = now)
      lin <- c(lin[-pick], list(joined))
    }
    lin
  }
  if (is.null(species_tree)) return(paste0(coalesce(lineages(1L), 0, Inf)[[1L]]$text, ";"))
  tree <- ape::reorder.phylo(species_tree, "postorder")
  n_sp <- length(tree$tip.label)
  heights <- ape::node.depth.edgelength(tree)
  heights <- max(heights) - heights
  pool <- vector("list", n_sp + tree$Nnode)
  for (s in seq_len(n_sp)) pool[[s]] <- lineages(as.integer(sub("^sp", "", tree$tip.label[s])))
  for (e in seq_len(nrow(tree$edge))) {
    parent <- tree$edge[e, 1L]
    child <- tree$edge[e, 2L]
    up <- coalesce(pool[[child]], heights[child], heights[parent])
    pool[[parent]] <- c(pool[[parent]], up)
  }
  root <- n_sp + 1L
  paste0(coalesce(pool[[root]], heights[root], Inf)[[1L]]$text, ";")
}

# The samples per species of a cell: `per` is 5, 15, or "1-2" (mostly
# singletons: a second sample with probability 0.3).
cell_sizes <- function(S, per) {
  if (identical(per, "1-2")) return(1L + stats::rbinom(S, 1L, 0.3))
  rep.int(as.integer(per), S)
}

# The genealogy of the grafted model: a coalescent tree per species, scaled
# so that two of its samples differ by theta on average, set on the tip of
# its species (whose branch is shortened by the crown's height, down to
# nothing): every species is a clade, however young.
grafted_newick <- function(species_tree, sizes, theta) {
  crowns <- lapply(seq_along(sizes), function(s) {
    if (sizes[s] == 1L) return(list(text = sprintf("sp%d_1", s), height = 0))
    crown <- ape::rcoal(sizes[s], tip.label = sprintf("sp%d_%d", s, seq_len(sizes[s])))
    mean_pair <- mean(ape::cophenetic.phylo(crown)[upper.tri(diag(sizes[s]))])
    crown$edge.length <- crown$edge.length * theta / mean_pair
    list(text = sub(";$", "", ape::write.tree(crown)), height = max(ape::node.depth.edgelength(crown)))
  })
  if (is.null(species_tree)) return(paste0(crowns[[1L]]$text, ";"))
  tree <- species_tree
  tips <- as.integer(sub("^sp", "", tree$tip.label))
  for (i in seq_along(tips)) {
    e <- which(tree$edge[, 2L] == i)
    tree$edge.length[e] <- max(tree$edge.length[e] - crowns[[tips[i]]]$height, 0)
  }
  text <- ape::write.tree(tree, digits = 12)
  for (i in seq_along(tips)) {
    text <- sub(sprintf("(?<=[(,])sp%d:", tips[i]), paste0(crowns[[tips[i]]]$text, ":"), text, perl = TRUE)
  }
  text
}

# One data set of a cell: the alignment (DNAbin) and the true species of each
# sample. A single population (S = 1) has no species tree, and D plays no part.
# `model`: "msc", the multispecies coalescent (the benchmark's), or "grafted".
simulate_cell <- function(S, per, D, theta, seed, sites = 650L, model = "msc") {
  set.seed(seed)
  sizes <- if (S == 1L) as.integer(per) else cell_sizes(S, per)
  species_tree <- if (S > 1L) {
    tree <- ape::rphylo(S, birth = 1, death = 0)
    tree$edge.length <- tree$edge.length * D / max(ape::node.depth.edgelength(tree))
    tree$tip.label <- paste0("sp", seq_len(S))
    tree
  }
  newick <- if (identical(model, "grafted")) grafted_newick else msc_newick
  genealogy <- ape::read.tree(text = newick(species_tree, sizes, theta))
  kappa <- 5
  dna <- phangorn::simSeq(genealogy, l = sites, Q = c(1, kappa, 1, 1, kappa, 1),
                          bf = c(0.30, 0.15, 0.15, 0.40), type = "DNA")
  x <- ape::as.DNAbin(dna)
  x <- as.matrix(x)
  o <- order(as.integer(sub("^sp([0-9]+)_.*", "\\1", rownames(x))),
             as.integer(sub(".*_", "", rownames(x))))
  x <- x[o, ]
  list(x = x, species = stats::setNames(sub("_[0-9]+$", "", rownames(x)), rownames(x)))
}

# Whether every species is closer within than to any other species (a
# barcode gap for each), in p-distance; TRUE for one population.
all_gaps <- function(x, species) {
  if (length(unique(species)) < 2L) return(TRUE)
  d <- as.matrix(ape::dist.dna(x, model = "raw", pairwise.deletion = TRUE))
  same <- outer(species, species, `==`)
  diag(d) <- NA
  for (s in unique(species)) {
    inside <- species == s
    within <- d[inside, inside]
    within <- if (sum(inside) > 1L) max(within, na.rm = TRUE) else 0
    between <- min(d[inside, !inside], na.rm = TRUE)
    if (!(within < between)) return(FALSE)
  }
  TRUE
}
