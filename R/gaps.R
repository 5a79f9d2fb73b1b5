# Deep gaps between groups of samples: the distance evidence of the consensus.
#
# Single linkage joins two samples when a chain of samples leads from one to
# the other in steps no longer than a threshold; cut at `gap`, it leaves
# apart exactly the groups with no sample within `gap` of one another. Two
# groups of barcodes that far apart are not one species in the usual sense of
# barcoding, whatever the tests say: with one or two samples a species the
# tests cannot see species at all (see ?verdicts).

# Single-linkage clustering of a dist object: fastcluster's (time in the
# square of the size, no copy of the distances) above 4096 units, as for
# UPGMA.
single_linkage <- function(d) {
  if (attr(d, "Size") > 4096L && requireNamespace("fastcluster", quietly = TRUE)) {
    fastcluster::hclust(d, method = "single")
  } else {
    stats::hclust(d, method = "single")
  }
}

# What the consensus keeps of a set of distances: the single-linkage tree of
# its units (haplotypes or samples) and, for every sample in `labels`' order,
# its unit. NULL when there are fewer than two units (no gap to find).
gap_linkage <- function(d, unit, model = attr(d, "method")) {
  if (attr(d, "Size") < 2L) return(NULL)
  tree <- single_linkage(d)
  list(tree = tree[c("merge", "height", "order", "labels")], unit = unit,
       model = if (is.null(model)) "" else model)
}

# The linkage of the haplotypes' K80 distances (`d` when they are at hand),
# for the samples `labels` (by default every sample, in the haplotypes' order).
haplotype_linkage <- function(haplotypes, labels = haplotypes$map$label, d = haplotype_distances(haplotypes)) {
  map <- haplotypes$map
  gap_linkage(d, match(map$haplotype[match(labels, map$label)], attr(d, "Labels")), "K80")
}

# The same linkage for samples in another order: `from` are the labels in the
# linkage's order, `to` those wanted.
relabel_linkage <- function(linkage, from, to) {
  linkage$unit <- linkage$unit[match(to, from)]
  linkage
}

# Stops unless `have` names every sample of `labels`.
check_covers <- function(have, labels, arg) {
  missing <- setdiff(labels, have)
  if (length(missing)) {
    abort(sprintf("`%s` lacks %s of the delimitations: %s", arg, plural(length(missing), "sample"),
                  listing(missing)))
  }
}

# The user's `distances` for the samples `labels`: a dist object or a square
# matrix named by sample, an alignment, or its collapse_haplotypes() (K80
# distances between the haplotypes).
gap_linkage_arg <- function(distances, labels, arg = "distances") {
  if (inherits(distances, "haplotypes")) {
    check_covers(distances$map$label, labels, arg)
    return(haplotype_linkage(distances, labels))
  }
  if (inherits(distances, "DNAbin") || is_file_path(distances)) {
    alignment <- as_alignment(distances, arg)
    check_covers(rownames(alignment), labels, arg)
    return(haplotype_linkage(collapse_haplotypes(alignment[labels, , drop = FALSE]), labels))
  }
  if (is.matrix(distances) && is.numeric(distances)) distances <- stats::as.dist(distances)
  if (!inherits(distances, "dist")) {
    arg_fail(arg, paste("a dist object, a square matrix of distances named by sample, an alignment (DNAbin)",
                        "or its collapse_haplotypes()"))
  }
  names <- attr(distances, "Labels")
  if (is.null(names)) abort(sprintf("`%s` must name its samples (they are matched to the delimitations' labels)", arg))
  check_covers(names, labels, arg)
  if (anyNA(distances) || any(distances < 0)) {
    abort(sprintf("`%s` holds missing or negative distances", arg))
  }
  gap_linkage(distances, match(labels, names), attr(distances, "method"))
}

# The groups of samples no two of which are within `gap` of each other, for
# every sample; NULL without a linkage.
gap_groups <- function(linkage, gap) {
  if (is.null(linkage) || is.null(gap)) return(NULL)
  tree <- structure(linkage$tree, class = "hclust")
  renumber(stats::cutree(tree, h = gap)[linkage$unit])
}

# The deepest gap: the largest join of the single linkage.
deepest_gap <- function(linkage) {
  if (is.null(linkage)) NA_real_ else max(linkage$tree$height)
}

# The linkage that one of delimitations()'s inputs carries (a
# "delimitations" object from delimit()), for the samples `labels`; NULL when
# none carries one for all of them.
carried_linkage <- function(args, labels) {
  for (a in args) {
    if (!inherits(a, "delimitations") || is.null(a$linkage) || !all(labels %in% a$table$label)) next
    return(relabel_linkage(a$linkage, a$table$label, labels))
  }
  NULL
}
