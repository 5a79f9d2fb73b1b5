# Shared fixtures of the GMYC and bGMYC tests.

gmyc_example_tree <- function() {
  ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
}

gmyc_example_truth <- function() {
  utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
}

# The six routine arguments of a phylo tree.
gmyc_args <- function(tree) {
  edge <- tree$edge
  storage.mode(edge) <- "integer"
  list(edge, tree$edge.length, tree$tip.label, length(tree$tip.label),
       length(tree$tip.label) + tree$Nnode, -unname(ape::branching.times(tree)))
}

gmyc_call <- function(routine, args) do.call(.Call, c(list(routine), args))

gmyc_handle_of <- function(tree) gmyc_call(sorvaten:::C_gmyc_setup, gmyc_args(tree))

# Two partitions are the same when numbering groups in order of first
# appearance makes them equal.
same_partition <- function(a, b) identical(match(a, unique(a)), match(b, unique(b)))

# Two clusters, (a,b) and (c,d) at age 0.1, and the singletons e, f, g below
# the threshold at that age.
gmyc_small_tree <- function() {
  ape::read.tree(text = "((((a:0.1,b:0.1):1,(c:0.1,d:0.1):1):1,e:2.1):1,(f:3,g:3):0.1);")
}
