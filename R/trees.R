# The trees that delimit() gives the tree methods: the user's, reduced to the
# haplotypes, or the defaults built from the haplotypes' distances.

# The trees of the haplotypes: the user's, reduced to the haplotypes, or the
# defaults built from one set of K80 distances.
delimit_trees <- function(haplotypes, tree, ultrametric, needs_ultrametric, needs_substitution,
                          keep_unrooted = FALSE) {
  out <- list(ultrametric = NULL, substitution = NULL, model = NULL, substitution_method = NULL,
              given = c(ultrametric = !is.null(ultrametric), substitution = !is.null(tree)),
              reduced = c(ultrametric = FALSE, substitution = FALSE))
  if ((needs_ultrametric || needs_substitution) && length(haplotypes$counts) < 3L) {
    abort(sprintf(paste("`x` holds %s; the tree methods need at least 3: leave GMYC, bGMYC, PTP and",
                        "mPTP out of `methods`"), plural(length(haplotypes$counts), "distinct sequence")))
  }
  build_u <- needs_ultrametric && is.null(ultrametric)
  build_s <- needs_substitution && is.null(tree)
  if (build_u || build_s) {
    # one set of distances for both trees, dropped before the methods run
    d <- haplotype_distances(haplotypes)
    out$model <- "K80"
    # the consensus's distance evidence, from the same distances
    out$linkage <- haplotype_linkage(haplotypes, d = d)
    if (build_u) out$ultrametric <- ultrametric_tree(d)
    if (build_s) {
      out$substitution_method <- substitution_method(length(haplotypes$counts), midpoint = TRUE)
      chosen <- out$substitution_method
      out$substitution <- if (build_u && chosen$method == "upgma") out$ultrametric else
        substitution_tree(d, method = chosen$method)
      # a method with an outgroup gets the neighbour-joining tree unrooted,
      # for ptp() to root it there; the others get it rooted at its midpoint
      if (chosen$root == "midpoint") {
        if (keep_unrooted) out$substitution_unrooted <- out$substitution
        out$substitution <- midpoint_root(out$substitution)
      }
    }
    rm(d)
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

# How each tree given to the methods came to be, by kind ("ultrametric",
# "substitution"), for the result and the progress messages.
trees_how <- function(built) {
  how <- c(ultrametric = NA_character_, substitution = NA_character_)
  for (kind in names(how)) {
    if (is.null(built[[kind]])) next
    how[[kind]] <- if (built$given[[kind]]) {
      sprintf("the tree%s given as `%s`", if (inherits(built[[kind]], "multiPhylo")) "s" else "",
              if (kind == "ultrametric") "ultrametric" else "tree")
    } else if (kind == "ultrametric") {
      "UPGMA of the haplotypes' K80 distances"
    } else if (!is.null(built$substitution_unrooted)) {
      paste0(built$substitution_method$why, "; unrooted for a method given an outgroup, which ptp() roots there")
    } else {
      built$substitution_method$why
    }
  }
  how[!is.na(how)]
}

trees_note <- function(built) {
  how <- trees_how(built)
  if (!length(how)) return(NULL)
  users <- c(ultrametric = "GMYC and bGMYC", substitution = "PTP and mPTP")
  paste(sprintf("%s for %s", how, users[names(how)]), collapse = "; ")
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

# K80 distances between haplotypes, with pairwise deletion of missing sites:
# the values of ape::dist.dna(model = "K80", pairwise.deletion = TRUE), from
# the package's own p-distance kernel run twice over the same compared sites.
# K80 is a function of the shares of transitions (P) and transversions (Q)
# among the sites both sequences hold a known base at. The kernel compares the
# sites where neither sequence has N; so every character but A, C, G and T
# (ambiguity codes too, which ape leaves out) goes to it as N. Its p-distance
# is then P + Q, and on the alignment recoded to purines (A) and pyrimidines
# (C), Q alone. A pair with no compared site comes back from the kernel as 1
# in both, which K80 turns into NaN, as ape does.
haplotype_distances <- function(haplotypes) {
  alignment <- if (inherits(haplotypes, "haplotypes")) haplotypes$alignment else haplotypes
  labels <- rownames(alignment)
  d <- k80_pairs(alignment)
  attr(d, "Size") <- length(labels)
  attr(d, "Labels") <- labels
  attr(d, "Diag") <- FALSE
  attr(d, "Upper") <- FALSE
  attr(d, "method") <- "K80"
  class(d) <- "dist"
  check_dist_values(d, "x", remedy = paste(
    "the two sequences share no compared site, or differ too much for the K80 model;",
    "trim the alignment so that they overlap, or give your own trees (`tree`, `ultrametric`)"))
  d
}

# The K80 distances in the order of a dist object, from the kernel's
# p-distances of the known bases and of their purine/pyrimidine classes. The
# sequences go to the kernel last first: its pair (i, j), j < i, row after
# row, is then the pair (n - 1 - i, n - 1 - j) of the input, and its vector
# read backwards lists the pairs as a dist object does, column after column.
# Between two sequences without a missing site all L sites are compared, and
# the two shares, k / L, name a cell of the table of K80 over the counts of
# differences and transversions; the pairs of the other sequences are worked
# out from their shares one by one (k80_of_shares()).
k80_pairs <- function(alignment) {
  n <- nrow(alignment)
  sites <- ncol(alignment)
  order <- rev(seq_len(n))
  raw <- unclass(alignment)[order, , drop = FALSE]
  bytes <- as.integer(t(raw)) + 1L
  kernel <- function(table) run_routine(.Call(asap_dist_call, table[bytes], n, sites))
  differences <- kernel(k80_codes(FALSE))
  transversions <- kernel(k80_codes(TRUE))
  rm(bytes)
  pairs <- length(differences)
  if (!pairs) return(differences)
  # the pairs of a sequence with missing sites, in the input's numbering,
  # worked out before the shares are overwritten
  known <- c(0x88, 0x48, 0x28, 0x18)
  gaps <- which(rowSums(matrix(!(as.integer(raw) %in% known), n)) > 0)
  if (length(gaps)) {
    at <- dist_positions(n + 1L - gaps, n)
    from <- pairs + 1 - at
    fixed <- k80_of_shares(differences[from], transversions[from], sites)
  }
  # in place, a block from each end at a time: the distance at position k
  # comes from the shares at pairs + 1 - k
  table <- k80_table(sites)
  k80 <- function(k) {
    # k * L / L * (L + 1) is within 1e-10 of a whole number; a double index
    # is truncated
    table[differences[k] * (sites * (sites + 1)) + transversions[k] * sites + 1.5]
  }
  # blocks small enough for their temporaries to be reused, not mapped anew
  block <- 2^16
  half <- (pairs + 1) %/% 2
  for (start in seq(1, half, by = block)) {
    low <- start:min(half, start + block - 1)
    high <- pairs + 1 - low
    from_high <- k80(high)
    from_low <- k80(low)
    differences[low] <- from_high
    differences[high] <- from_low
  }
  if (length(gaps)) differences[at] <- fixed
  differences
}

# K80 of every count of differences (0 to L, the rows) and transversions (0 to
# L, the columns) among L compared sites, with ape's arithmetic, as a vector
# indexed by differences * (L + 1) + transversions + 1. Cells with more
# transversions than differences are never read.
k80_table <- function(sites) {
  counts <- 0:sites
  differences <- rep(counts, each = sites + 1L)
  transversions <- rep(counts, times = sites + 1L)
  P <- (differences - transversions) / sites
  Q <- transversions / sites
  suppressWarnings(-0.5 * log((1 - 2 * P - Q) * sqrt(1 - 2 * Q)))
}

# The positions in a dist object of size n of every pair that includes one of
# the sequences `which` (numbered from 1).
dist_positions <- function(which, n) {
  position <- function(a, b) (a - 1) * n - a * (a - 1) / 2 + (b - a)   # a < b
  at <- unlist(lapply(which, function(s) {
    c(if (s > 1L) position(seq_len(s - 1L), s), if (s < n) position(s, (s + 1L):n))
  }))
  unique(at)
}

# K80 from the kernel's shares of differences (d) and transversions (v) among
# the L compared sites, with the arithmetic of ape's: the shares of
# transitions P = s / L and transversions Q = v / L from the counts. The
# counts come back from the shares: a quotient of whole numbers up to the
# alignment's length is the one such quotient its double rounds to, so the
# shares give the same P and Q, bit for bit, through any denominator that
# holds both (the alignment's length where no site is missing, which is
# tried first). A share whose quotient is not found (it cannot be, barring a
# kernel that rounds otherwise) is used as it is, within a few units of the
# last place.
k80_of_shares <- function(d, v, sites) {
  counts <- shares_as_counts(d, v, sites)
  P <- (counts$d - counts$v) / counts$sites
  Q <- counts$v / counts$sites
  # NaN where K80 is undefined (and for pairs with no compared site), which
  # the caller reports
  suppressWarnings(-0.5 * log((1 - 2 * P - Q) * sqrt(1 - 2 * Q)))
}

shares_as_counts <- function(d, v, sites) {
  out <- list(d = round(d * sites), v = round(v * sites), sites = rep(sites, length(d)))
  other <- which(out$d / sites != d | out$v / sites != v)
  if (!length(other)) return(out)
  fd <- as_fraction(d[other], sites)
  fv <- as_fraction(v[other], sites)
  found <- !is.na(fd$den) & !is.na(fv$den)
  common <- ifelse(found, fd$den / gcd(fd$den, fv$den) * fv$den, 1)
  out$sites[other] <- ifelse(found, common, 1)
  out$d[other] <- ifelse(found, fd$num * (common / fd$den), d[other])
  out$v[other] <- ifelse(found, fv$num * (common / fv$den), v[other])
  out
}

# The quotient of whole numbers, its denominator at most `largest`, whose
# double is x: the first convergent of x's continued fraction that divides
# back to x exactly (NA where none does).
as_fraction <- function(x, largest) {
  num <- den <- rep(NA_real_, length(x))
  todo <- seq_along(x)
  h0 <- rep(0, length(x)); h1 <- rep(1, length(x))
  k0 <- rep(1, length(x)); k1 <- rep(0, length(x))
  rest <- x
  for (step in 1:64) {
    whole <- floor(rest)
    h2 <- whole * h1 + h0
    k2 <- whole * k1 + k0
    hit <- k2 <= largest & h2 / k2 == x[todo]
    num[todo[hit]] <- h2[hit]
    den[todo[hit]] <- k2[hit]
    keep <- !hit & k2 <= largest & rest > whole
    todo <- todo[keep]
    if (!length(todo)) break
    rest <- 1 / (rest[keep] - whole[keep])
    h0 <- h1[keep]; h1 <- h2[keep]
    k0 <- k1[keep]; k1 <- k2[keep]
  }
  list(num = num, den = den)
}

gcd <- function(a, b) {
  while (any(b > 0)) {
    r <- ifelse(b > 0, a %% pmax(b, 1), 0)
    a <- ifelse(b > 0, b, a)
    b <- r
  }
  a
}

# The character codes the kernel reads for each DNAbin byte: A, C, G and T as
# themselves (or as their class, A for the purines and C for the pyrimidines),
# everything else as N.
k80_codes <- function(classes) {
  codes <- rep(utf8ToInt("N"), 256L)
  bases <- c(A = 0x88, G = 0x48, C = 0x28, T = 0x18)
  letters <- if (classes) c("A", "A", "C", "C") else names(bases)
  codes[bases + 1L] <- vapply(letters, utf8ToInt, 0L)
  codes
}

# The first pair of a dist object whose distance is not finite or negative,
# reported as check_distance_values() reports it for the matrix.
check_dist_values <- function(d, arg, remedy) {
  # two passes without a copy where all is well: a NaN or an infinity makes
  # the sum so
  if (length(d) && is.finite(sum(d)) && min(d) >= 0) return(invisible())
  bad <- which(!is.finite(d))
  if (!length(bad)) bad <- which(d < 0)
  if (!length(bad)) return(invisible())
  k <- bad[1L]
  labels <- attr(d, "Labels")
  n <- attr(d, "Size")
  # column j (from 1) starts after sum_{c < j} (n - c) pairs
  starts <- cumsum(c(0, n - seq_len(n - 1L)))
  j <- findInterval(k - 1, starts)
  i <- j + (k - starts[j])
  value <- d[k]
  pair <- sprintf("'%s' and '%s'", labels[j], labels[i])
  if (is.finite(value)) {
    abort(sprintf("`%s`: the distance between %s is negative (%s); distances must be 0 or more",
                  arg, pair, format(value)))
  }
  abort(sprintf("`%s`: the distance between %s is %s; %s", arg, pair, format(value), remedy))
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
#' The distances are those of [ape::dist.dna()] with `model = "K80"` and
#' `pairwise.deletion = TRUE`, to the last bit, at a small share of its
#' time: the package's p-distance kernel counts them (see the section
#' below). UPGMA is [stats::hclust()]'s up to 4096 sequences, and above that
#' \pkg{fastcluster}'s when it is installed: the same clustering, in time and
#' memory that grow with the square of the sequences.
#'
#' `substitution_tree()` builds the tree [delimit()] gives PTP and mPTP. With
#' `method = "nj"`, neighbour joining ([ape::nj()]) of the same distances,
#' unrooted, with negative branch lengths set to zero; with `"upgma"`, the
#' ultrametric tree above (rooted). `"auto"`, the default, joins neighbours
#' up to 2000 sequences and takes UPGMA above: neighbour joining takes time
#' in the cube of the sequences (seconds at 10^3, minutes at 4000, hours at
#' 10^4), and PTP and mPTP score about as well on the UPGMA tree
#' (`bench/trees.R` in the sources).
#'
#' @section The distances:
#' K80 is a function of the shares of transitions and transversions among the
#' sites where both sequences have a known base (A, C, G or T; ape leaves out
#' every other character, ambiguity codes included). The kernel compares the
#' sites where neither has N, so every other character reaches it as N; its
#' p-distance is then the share of all differences, and on the alignment
#' recoded to purines and pyrimidines, the share of transversions. The counts
#' are read back from the shares, so that the distances are ape's exactly.
#'
#' @param x The haplotypes ([collapse_haplotypes()]), an alignment (any form
#'   that [collapse_haplotypes()] takes; collapse it first, since identical
#'   sequences give a tree methods cannot use), or a `dist` object.
#' @param method The substitution tree: `"auto"` (the default: `"nj"` up to
#'   2000 sequences, `"upgma"` above), `"nj"` or `"upgma"`.
#' @param root Where to root a neighbour-joining tree: `"none"` (the
#'   default: unrooted, as [ape::nj()] gives it) or `"midpoint"`, the middle
#'   of the longest path between two tips. A UPGMA tree is rooted already.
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
  join <- upgma(d)
  join$height <- untied_heights(join$height, join$merge)
  ape::as.phylo(join)
}

#' @rdname ultrametric_tree
#' @export
substitution_tree <- function(x, method = c("auto", "nj", "upgma"), root = c("none", "midpoint")) {
  enter("substitution_tree")
  method <- check_choice(method, c("auto", "nj", "upgma"), "method")
  root <- check_choice(root, c("none", "midpoint"), "root")
  d <- tree_distances(x, "x")
  if (attr(d, "Size") < 3L) abort("`x` must hold at least 3 sequences for a substitution tree")
  if (method == "auto") method <- substitution_method(attr(d, "Size"))$method
  if (method == "upgma") return(ultrametric_tree(d))
  t <- ape::nj(d)
  t$edge.length <- pmax(t$edge.length, 0)
  if (root == "midpoint") t <- midpoint_root(t)
  t
}

# The distance of every node from node `from`, and the edge through which
# each is reached, over the tree as an undirected graph.
node_distances <- function(tree, from) {
  edge <- tree$edge
  n_nodes <- length(tree$tip.label) + tree$Nnode
  ends <- c(edge[, 1L], edge[, 2L])
  others <- c(edge[, 2L], edge[, 1L])
  by_node <- split(seq_along(ends), factor(ends, levels = seq_len(n_nodes)))
  distance <- rep(NA_real_, n_nodes)
  via <- integer(n_nodes)
  distance[from] <- 0
  frontier <- from
  while (length(frontier)) {
    step <- unlist(by_node[frontier], use.names = FALSE)
    step <- step[is.na(distance[others[step]])]
    reached <- others[step]
    e <- (step - 1L) %% nrow(edge) + 1L
    distance[reached] <- distance[ends[step]] + tree$edge.length[e]
    via[reached] <- e
    frontier <- reached
  }
  list(distance = distance, via = via)
}

# The tree rooted in the middle of its longest path between two tips. A
# neighbour-joining tree has no root of its own; PTP and mPTP read the
# branches from the root down, and a root at one tip's branch puts the
# deepest split of the samples in the wrong place.
midpoint_root <- function(tree) {
  n_tip <- length(tree$tip.label)
  if (n_tip < 3L) return(tree)
  tips <- seq_len(n_tip)
  a <- tips[which.max(node_distances(tree, 1L)$distance[tips])]
  from_a <- node_distances(tree, a)
  b <- tips[which.max(from_a$distance[tips])]
  half <- from_a$distance[b] / 2
  # walk from b towards a to the edge that holds the middle
  node <- b
  repeat {
    e <- from_a$via[node]
    near <- if (tree$edge[e, 1L] == node) tree$edge[e, 2L] else tree$edge[e, 1L]
    if (from_a$distance[near] <= half) break
    node <- near
  }
  # `node` lies beyond the middle, `near` before it; the clade cut off on
  # node's side becomes one side of the root
  length_e <- tree$edge.length[e]
  node_side <- from_a$distance[node] - half
  child <- tree$edge[e, 2L]
  clade <- if (child <= n_tip) tree$tip.label[child] else ape::extract.clade(tree, child)$tip.label
  child_side <- if (child == node) node_side else length_e - node_side
  rooted <- ape::root(tree, outgroup = clade, resolve.root = TRUE)
  root_node <- n_tip + 1L
  at_root <- which(rooted$edge[, 1L] == root_node)
  to_clade <- at_root[vapply(rooted$edge[at_root, 2L], function(k) {
    below <- if (k <= n_tip) rooted$tip.label[k] else ape::extract.clade(rooted, k)$tip.label
    setequal(below, clade)
  }, NA)]
  rooted$edge.length[to_clade] <- child_side
  rooted$edge.length[setdiff(at_root, to_clade)] <- length_e - child_side
  rooted
}

# Neighbour joining takes time in the cube of the haplotypes (about 6 s for
# 10^3, 6.5 min for 4 x 10^3 and 100 min for 10^4 on one core); UPGMA
# (fastcluster) their square. Up to this many haplotypes delimit() joins
# neighbours; above it it gives PTP and mPTP the UPGMA tree, on which they
# score about as well (see bench/trees.R).
substitution_nj_limit <- 2000L

# The substitution tree for `n` haplotypes, and why: a line for the progress
# messages, the recorded script and print().
substitution_method <- function(n, midpoint = FALSE) {
  if (n <= substitution_nj_limit) {
    list(method = "nj", root = if (midpoint) "midpoint" else "none",
         why = sprintf("neighbour joining (%d haplotypes, at most %d)%s", n, substitution_nj_limit,
                       if (midpoint) ", rooted at its midpoint" else ""))
  } else {
    list(method = "upgma", root = "none", why = sprintf(paste("UPGMA, the ultrametric tree (%d haplotypes: neighbour",
                                               "joining, cubic in them, is used up to %d)"),
                                         n, substitution_nj_limit))
  }
}

# The recorded script's line for the substitution tree delimit() built, with
# the reason for its kind.
substitution_code <- function(chosen) {
  c(sprintf("# substitution tree: %s", chosen$why),
    sprintf('substitution <- substitution_tree(haplotypes, method = "%s"%s)', chosen$method,
            if (identical(chosen$root, "midpoint")) ', root = "midpoint"' else ""))
}

# Average-linkage clustering of a dist object. fastcluster's takes time and
# memory in the square of the size (one working copy of the distances);
# stats::hclust() gives the same clustering, but for the order in which it
# lists tied joins and the last bits of the heights, more slowly and with two
# copies. Up to 4096 haplotypes (all that GMYC took before) stats::hclust()
# builds the tree, as it always has, so that those trees stay as they were.
upgma <- function(d) {
  if (attr(d, "Size") > 4096L && requireNamespace("fastcluster", quietly = TRUE)) {
    fastcluster::hclust(d, method = "average")
  } else {
    stats::hclust(d, method = "average")
  }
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
  # the samples of tip k are numbered after those of the tips before it
  members <- copies[tree$tip.label]
  labels <- unlist(members, use.names = FALSE)
  last <- cumsum(lengths(members))
  replacement <- vapply(seq_along(ids), function(k) {
    sample_ids <- paste0("s", last[k] - rev(seq_along(members[[k]])) + 1L)
    if (length(sample_ids) == 1L) sample_ids else sprintf("(%s)", paste0(sample_ids, ":0", collapse = ","))
  }, "")
  # every tip in one pass: a tip's name follows "(" or "," and precedes ":"
  at <- gregexpr("(?<=[(,])h[0-9]+(?=:)", text, perl = TRUE)
  regmatches(text, at) <- list(replacement[as.integer(substring(regmatches(text, at)[[1L]], 2L))])
  out <- ape::read.tree(text = text)
  out$tip.label <- labels[match(out$tip.label, paste0("s", seq_along(labels)))]
  out
}

