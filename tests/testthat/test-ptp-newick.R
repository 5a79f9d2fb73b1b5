# ptp() writes the tree for the routines itself; the text must be what
# ape::write.tree() writes for the same tree, byte for byte.
test_that("the Newick text of a tree is ape's, for rooted, unrooted, comb and tied trees", {
  ape_text <- function(tree) {
    neutral <- tree
    neutral$tip.label <- paste0("t", seq_along(tree$tip.label))
    neutral$node.label <- paste0("n", seq_len(tree$Nnode))
    neutral$root.edge <- NULL
    f <- tempfile()
    on.exit(unlink(f))
    ape::write.tree(neutral, file = f, digits = 17)
    readLines(f)
  }
  set.seed(1)
  left <- ape::stree(30, "left")
  left$edge.length <- runif(58)
  right <- ape::stree(30, "right")
  right$edge.length <- runif(58)
  rooted_edge <- ape::rtree(20)
  rooted_edge$root.edge <- 0.5
  rooted_edge$edge.length[3] <- 0
  trees <- list(two = ape::rtree(2), three = ape::rtree(3), random = ape::rtree(50),
                unrooted = ape::unroot(ape::rtree(40)), coalescent = ape::rcoal(300),
                left = left, right = right, root_edge = rooted_edge,
                postorder = ape::reorder.phylo(ape::rtree(30), "postorder"))
  for (name in names(trees)) {
    expect_identical(sorvaten:::ptp_newick(trees[[name]]), ape_text(trees[[name]]), info = name)
  }
})
