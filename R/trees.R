# The trees that delimit() gives the tree methods: the user's, reduced to the
# haplotypes, or the defaults built from the haplotypes' distances.

# The trees of the haplotypes: the user's, reduced to the haplotypes, or the
# defaults built from one set of K80 distances.
delimit_trees <- function(haplotypes, tree, ultrametric, needs_ultrametric, needs_substitution) {
  out <- list(ultrametric = NULL, substitution = NULL, model = NULL,
              given = c(ultrametric = !is.null(ultrametric), substitution = !is.null(tree)),
              reduced = c(ultrametric = FALSE, substitution = FALSE))
  if ((needs_ultrametric || needs_substitution) && length(haplotypes$counts) < 3L) {
    abort(sprintf(paste("`x` holds %s; the tree methods need at least 3: leave GMYC, bGMYC, PTP and",
                        "mPTP out of `methods`"), plural(length(haplotypes$counts), "distinct sequence")))
  }
  build_u <- needs_ultrametric && is.null(ultrametric)
  build_s <- needs_substitution && is.null(tree)
  if (build_u || build_s) {
    d <- haplotype_distances(haplotypes)
    out$model <- "K80"
    if (build_u) out$ultrametric <- ultrametric_tree(d)
    if (build_s) out$substitution <- substitution_tree(d)
  }
  # the user's trees, by kind, and the argument that gave them
  users <- list(ultrametric = list(tree = ultrametric, arg = "ultrametric", needed = needs_ultrametric),
                substitution = list(tree = tree, arg = "tree", needed = needs_substitution))
  for (kind in names(users)) {
    user <- users[[kind]]
    if (!user$needed || is.null(user$tree)) next
    given <- tree_of_haplotypes(user$tree, haplotypes, user$arg)
    out[[kind]] <- given$tree
    out$reduced[[kind]] <- given$reduced
  }
  out
}

# A user's tree or trees with the haplotypes as tips: the tips must include
# every haplotype (named after its first sample), and any other tip must be a
# sample whose haplotype is there already (it is dropped).
tree_of_haplotypes <- function(x, haplotypes, arg) {
  trees <- as_trees(x, arg)
  keep <- names(haplotypes$counts)
  reduced <- FALSE
  for (i in seq_along(trees)) {
    tips <- trees[[i]]$tip.label
    name <- tree_name(arg, i, length(trees))
    missing <- setdiff(keep, tips)
    extra <- setdiff(tips, haplotypes$map$label)
    if (length(missing) || length(extra)) {
      abort(sprintf(paste("the tips of `%s` must be the haplotypes (each named after its first sample,",
                          "as collapse_haplotypes() names them) or all samples: %s"), name,
                    label_difference(tips, keep, sprintf("`%s`", name), "the haplotypes")))
    }
    if (length(tips) > length(keep)) {
      trees[[i]] <- ape::keep.tip(trees[[i]], keep)
      reduced <- TRUE
    }
  }
  list(tree = if (length(trees) == 1L) trees[[1L]] else structure(trees, class = "multiPhylo"),
       reduced = reduced)
}

first_tree <- function(x) if (inherits(x, "multiPhylo")) x[[1L]] else x

# K80 distances between haplotypes, with pairwise deletion of missing sites.
haplotype_distances <- function(haplotypes) {
  alignment <- if (inherits(haplotypes, "haplotypes")) haplotypes$alignment else haplotypes
  d <- ape::dist.dna(alignment, model = "K80", pairwise.deletion = TRUE)
  m <- as.matrix(d)
  check_distance_values(m, "x", remedy = paste(
    "the two sequences share no compared site, or differ too much for the K80 model;",
    "trim the alignment so that they overlap, or give your own trees (`tree`, `ultrametric`)"),
    symmetric = TRUE)
  d
}

tree_distances <- function(x, arg) {
  if (inherits(x, "dist")) return(x)
  if (inherits(x, "haplotypes")) return(haplotype_distances(x))
  haplotype_distances(as_alignment(x, arg))
}

#' The default trees of delimit()
#'
#' `ultrametric_tree()` builds the tree [delimit()] gives GMYC and bGMYC:
#' UPGMA (average linkage, [stats::hclust()]) of K80 distances with pairwise
#' deletion of missing sites, binary, with no branch of length zero.
#' Haplotypes at distance zero (they differ only at ambiguous or missing
#' sites) are joined at half the smallest distance between other haplotypes,
#' and a join at the same height as one of the groups it joins (a tie that
#' would leave a branch of length zero) is lifted just above it, within the
#' first 1% of the interval to the next height. Every other join keeps its
#' UPGMA height. UPGMA assumes a strict molecular clock.
#'
#' `substitution_tree()` builds the tree [delimit()] gives PTP and mPTP:
#' neighbour joining ([ape::nj()]) of the same distances, unrooted, with
#' negative branch lengths set to zero.
#'
#' @param x The haplotypes ([collapse_haplotypes()]), an alignment (any form
#'   that [collapse_haplotypes()] takes; collapse it first, since identical
#'   sequences give a tree methods cannot use), or a `dist` object.
#' @return A `phylo` tree whose tips are the labels of `x`.
#' @examples
#' h <- collapse_haplotypes(system.file("extdata", "example.fasta", package = "sorvaten"))
#' u <- ultrametric_tree(h)
#' ape::is.ultrametric(u)
#' min(u$edge.length) > 0
#' s <- substitution_tree(h)
#' @export
ultrametric_tree <- function(x) {
  enter("ultrametric_tree")
  d <- tree_distances(x, "x")
  if (attr(d, "Size") < 2L) abort("`x` must hold at least 2 sequences")
  join <- stats::hclust(d, method = "average")
  join$height <- untied_heights(join$height, join$merge)
  ape::as.phylo(join)
}

#' @rdname ultrametric_tree
#' @export
substitution_tree <- function(x) {
  enter("substitution_tree")
  d <- tree_distances(x, "x")
  if (attr(d, "Size") < 3L) abort("`x` must hold at least 3 sequences for neighbour joining")
  t <- ape::nj(d)
  t$edge.length <- pmax(t$edge.length, 0)
  t
}

# Merge heights of a UPGMA clustering (in merge order, never decreasing) that
# leave no branch of length zero, and otherwise the heights as they are:
# merges at height zero (haplotypes that differ only at ambiguous or missing
# sites) are lifted to half the smallest positive height, and a merge at the
# height of one of its parts (a tie that nests, which would give a branch of
# length zero) is lifted above that part by a share of the interval to the
# next height: 1% of it divided by the number of merges tied at that height,
# so that a chain of such lifts stays within the first 1% of the interval.
# Ties between merges that do not nest give no zero-length branch and stay.
untied_heights <- function(h, merge) {
  h <- cummax(h)
  top <- max(h)
  if (!(top > 0)) abort("the haplotypes differ only at ambiguous or missing sites: there is no tree to build")
  tied <- function(a, b) abs(a - b) <= 1e-9 * top
  zero <- tied(h, 0)
  h[zero] <- min(h[!zero]) / 2
  run <- cumsum(c(TRUE, !tied(h[-1L], h[-length(h)])))
  values <- tapply(h, run, max)
  gaps <- c(diff(values), values[length(values)])
  step <- (0.01 * gaps / tabulate(run))[run]
  for (i in seq_along(h)) {
    parts <- merge[i, ]
    below <- max(c(0, h[parts[parts > 0]]))
    if (h[i] <= below + 1e-9 * top) h[i] <- below + step[i]
  }
  h
}

# The ultrametric tree of the haplotypes with every sample: each copy of a
# haplotype hangs beside it, joined at age zero (for the figure only).
all_samples_tree <- function(tree, haplotypes) {
  copies <- split(haplotypes$map$label, haplotypes$map$haplotype)
  if (all(lengths(copies) == 1L)) return(tree)
  ids <- paste0("h", seq_along(tree$tip.label))
  neutral <- tree
  neutral$tip.label <- ids
  neutral$node.label <- NULL
  text <- ape::write.tree(neutral, digits = 17)
  labels <- character(0)
  for (k in seq_along(ids)) {
    members <- copies[[tree$tip.label[k]]]
    sample_ids <- paste0("s", length(labels) + seq_along(members))
    labels <- c(labels, members)
    replacement <- if (length(members) == 1L) sample_ids else
      sprintf("(%s)", paste0(sample_ids, ":0", collapse = ","))
    text <- sub(sprintf("([(,])%s:", ids[k]), sprintf("\\1%s:", replacement), text)
  }
  out <- ape::read.tree(text = text)
  out$tip.label <- labels[match(out$tip.label, paste0("s", seq_along(labels)))]
  out
}

