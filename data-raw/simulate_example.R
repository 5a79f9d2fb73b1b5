# Simulates the bundled example: a barcode-like alignment with a known answer.
#
# Eight species descend from a random coalescent species tree of depth 0.12
# substitutions per site. Inside each species the samples follow a coalescent
# of depth 0.002 to 0.012 (at most a third of
# the species' own branch), grafted onto the species' tip, so the gene tree is
# ultrametric. 600 sites evolve along the gene tree under the Jukes-Cantor
# model. Writes to inst/extdata/:
#   example.fasta        the alignment (60 sequences)
#   example_species.csv  the true species of each sequence
#   example_tree.nwk     the ultrametric gene tree the sequences evolved on
#
# Run from the repository root: Rscript data-raw/simulate_example.R
library(ape)
set.seed(20261213)

n_species <- 8
sizes <- c(10, 9, 8, 8, 7, 7, 6, 5)
n_sites <- 600
species_depth <- 0.12

# Redraw the species tree until every species is at least 0.03 deep, so that
# the species are distinct enough to be recovered.
repeat {
  species_tree <- rcoal(n_species, tip.label = paste0("sp", seq_len(n_species)))
  species_tree$edge.length <- species_tree$edge.length * species_depth / max(node.depth.edgelength(species_tree))
  terminal <- species_tree$edge.length[species_tree$edge[, 2] <= n_species]
  if (min(terminal) >= 0.03) break
}

# Graft one coalescent per species onto its tip, shortening the tip's branch
# by the depth of the grafted tree so that every sample ends at the present.
gene_tree <- species_tree
labels <- character(0)
truth <- integer(0)
counter <- 0
for (s in seq_len(n_species)) {
  ids <- counter + seq_len(sizes[s])
  counter <- counter + sizes[s]
  tips <- sprintf("seq%02d", ids)
  labels <- c(labels, tips)
  truth <- c(truth, rep(s, sizes[s]))
  within <- rcoal(sizes[s], tip.label = tips)
  tip <- which(gene_tree$tip.label == paste0("sp", s))
  edge <- which(gene_tree$edge[, 2] == tip)
  depth <- min(runif(1, 0.002, 0.012), gene_tree$edge.length[edge] / 3)
  within$edge.length <- within$edge.length * depth / max(node.depth.edgelength(within))
  gene_tree$edge.length[edge] <- gene_tree$edge.length[edge] - depth
  gene_tree <- bind.tree(gene_tree, within, where = tip)
}
gene_tree <- ladderize(gene_tree)
stopifnot(is.ultrametric(gene_tree), is.binary(gene_tree), all(gene_tree$edge.length > 0))

# Jukes-Cantor evolution from the root down.
bases <- c("a", "c", "g", "t")
n_nodes <- Ntip(gene_tree) + Nnode(gene_tree)
states <- matrix(NA_integer_, n_nodes, n_sites)
root <- Ntip(gene_tree) + 1
states[root, ] <- sample.int(4, n_sites, replace = TRUE)
tree_pre <- reorder(gene_tree, "cladewise")
for (e in seq_len(nrow(tree_pre$edge))) {
  parent <- tree_pre$edge[e, 1]
  child <- tree_pre$edge[e, 2]
  p_change <- 0.75 * (1 - exp(-4 / 3 * tree_pre$edge.length[e]))
  # A change under JC picks a uniformly random base, possibly the same one:
  # the chance of a real change is p_change, so redraw with 4/3 of it.
  redraw <- runif(n_sites) < p_change * 4 / 3
  states[child, ] <- states[parent, ]
  states[child, redraw] <- sample.int(4, sum(redraw), replace = TRUE)
}
alignment <- matrix(bases[states[seq_len(Ntip(gene_tree)), ]], nrow = Ntip(gene_tree))
rownames(alignment) <- gene_tree$tip.label
alignment <- alignment[labels, ]

dir.create("inst/extdata", showWarnings = FALSE, recursive = TRUE)
write.dna(as.DNAbin(alignment), "inst/extdata/example.fasta", format = "fasta", nbcol = -1, colsep = "")
write.csv(data.frame(label = labels, species = truth), "inst/extdata/example_species.csv", row.names = FALSE)
write.tree(gene_tree, "inst/extdata/example_tree.nwk", digits = 8)
