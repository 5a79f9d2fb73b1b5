# The dynamic programme against an R transcription of the PTP likelihoods on
# small random trees: the reported best score must be the score of the
# reported delimitation, recomputed from the tree, and may not exceed the best
# score over every delimitation of the tree (it may fall below it: the
# programme keeps one candidate per number of speciation branches, and mPTP
# chooses by the corrected criterion, not by the score).

ptp_oracle_ll <- function(n, x) if (n == 0 || x < .Machine$double.xmin) 0 else n * (log(n) - 1 - log(x))

# Scores of a delimitation given by its species roots (ape node numbers).
ptp_oracle_scores <- function(tree, roots, minbr) {
  n_nodes <- ape::Ntip(tree) + tree$Nnode
  parent <- integer(n_nodes)
  parent[tree$edge[, 2]] <- tree$edge[, 1]
  species_of <- integer(n_nodes)  # species whose clade holds the node, 0 outside species
  for (s in seq_along(roots)) {
    below <- c(roots[s], if (roots[s] > ape::Ntip(tree)) ptp_oracle_descendants(tree, roots[s]))
    species_of[below] <- s
  }
  counted <- tree$edge.length > minbr
  owner <- species_of[tree$edge[, 1]]
  between <- counted & owner == 0L
  coal <- counted & owner > 0L
  speciation <- ptp_oracle_ll(sum(between), sum(tree$edge.length[between]))
  multi <- speciation + sum(vapply(seq_along(roots), function(s) {
    e <- coal & owner == s
    ptp_oracle_ll(sum(e), sum(tree$edge.length[e]))
  }, 0))
  single <- speciation + ptp_oracle_ll(sum(coal), sum(tree$edge.length[coal]))
  c(single = single, multi = multi)
}

ptp_oracle_descendants <- function(tree, node) {
  out <- integer()
  todo <- node
  while (length(todo)) {
    kids <- tree$edge[tree$edge[, 1] %in% todo, 2]
    out <- c(out, kids)
    todo <- kids
  }
  out
}

# Every delimitation of the subtree below `node`, as vectors of species roots.
ptp_oracle_all <- function(tree, node = ape::Ntip(tree) + 1L) {
  if (node <= ape::Ntip(tree)) return(list(node))
  kids <- tree$edge[tree$edge[, 1] == node, 2]
  left <- ptp_oracle_all(tree, kids[1])
  right <- ptp_oracle_all(tree, kids[2])
  c(list(node), unlist(lapply(left, function(a) lapply(right, function(b) c(a, b))), recursive = FALSE))
}

# Species roots of reported assignments (each species must be a clade).
ptp_oracle_roots <- function(tree, taxon, species) {
  vapply(split(taxon, species), function(tips) {
    node <- if (length(tips) == 1L) match(tips, tree$tip.label) else ape::getMRCA(tree, tips)
    below <- if (node <= ape::Ntip(tree)) node else intersect(ptp_oracle_descendants(tree, node),
                                                                seq_len(ape::Ntip(tree)))
    stopifnot(setequal(tree$tip.label[below], tips))
    node
  }, 0L)
}

ptp_oracle_trees <- function(count, seed) {
  set.seed(seed)
  lapply(seq_len(count), function(i) {
    n <- sample(2:9, 1)
    tree <- ape::rtree(n, tip.label = paste0("t", seq_len(n)))
    tree$edge.length <- tree$edge.length^sample(c(1, 2, 3), 1)
    short <- stats::runif(length(tree$edge.length)) < 0.1
    tree$edge.length[short] <- sample(c(0, 1e-5, 1e-4), sum(short), replace = TRUE)
    tree
  })
}

test_that("the reported score is the score of the reported delimitation and never beaten", {
  trees <- ptp_oracle_trees(60, seed = 20240611)
  equal <- c(single = 0, multi = 0)
  for (i in seq_along(trees)) {
    tree <- trees[[i]]
    path <- tempfile(fileext = ".nwk")
    ape::write.tree(tree, path, digits = 17)
    minbr <- if (i %% 4 == 0) 0.05 else 1e-4
    every <- lapply(ptp_oracle_all(tree), ptp_oracle_scores, tree = tree, minbr = minbr)
    for (method in c("single", "multi")) {
      res <- .Call(sorvaten:::rmptp_ml, path, "", NULL, if (method == "multi") 1L else 0L, minbr,
                   1e-3, 1L, 1, 0L)
      roots <- ptp_oracle_roots(tree, res$assignments$taxon, res$assignments$species)
      expect_equal(res$best_logl, unname(ptp_oracle_scores(tree, roots, minbr)[method]),
                   tolerance = 1e-9, info = paste(method, ape::write.tree(tree)))
      best <- max(vapply(every, `[[`, 0, method))
      expect_lte(res$best_logl, best + 1e-9 * max(1, abs(best)))
      if (abs(res$best_logl - best) <= 1e-9 * max(1, abs(best))) equal[method] <- equal[method] + 1
    }
  }
  # single-rate PTP almost always reaches the best score
  expect_gt(equal[["single"]], 50)
})
