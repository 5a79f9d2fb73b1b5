# The held-out check of delimit(): on real COI barcodes of the spider package,
# delimit() with its defaults against the field's recipe done by hand, method
# by method, scored by the match ratio against the named species.
#
#   R_LIBS=.lib Rscript bench/delimit-heldout.R
#
# The recipe: ABGD and ASAP on every sample (ABGD with gap width 1 when the
# default finds no gap); the tree methods on the distinct haplotypes
# (collapse_haplotypes()), GMYC and bGMYC on the UPGMA tree of K80 distances,
# PTP and mPTP on the neighbour-joining tree of the same distances (negative
# lengths set to zero), the delimitations expanded back to every sample. The
# recipe is run twice: with ape's default for missing sites (complete
# deletion: a site missing in any sequence is left out of every distance) and
# with pairwise deletion, as delimit() does.
suppressPackageStartupMessages({
  library(ape)
  library(sorvaten)
})
if (!requireNamespace("spider", quietly = TRUE)) stop("this check needs the spider package")

# The data sets and the recipe are shared with the test of the same check
# (tests/testthat/test-delimit-heldout.R).
source("tests/testthat/helper-heldout.R")

rows <- list()
for (name in names(data <- heldout_data())) {
  set <- data[[name]]
  h <- collapse_haplotypes(set$x)
  elapsed <- system.time(res <- suppressWarnings(delimit(set$x, reference = set$species, seed = 1,
                                                         verbose = FALSE)))[["elapsed"]]
  complete <- match_ratio(recipe(set$x, res$seeds, pairwise = FALSE), set$species)
  pairwise <- match_ratio(recipe(set$x, res$seeds, pairwise = TRUE), set$species)
  ours <- match_ratio(res$delimitations, set$species)
  rows[[name]] <- data.frame(data = name, samples = nrow(h$map), haplotypes = length(h$counts),
                             species = length(unique(set$species)), method = ours$method,
                             recipe_complete = round(complete$match_ratio, 3),
                             recipe_pairwise = round(pairwise$match_ratio, 3),
                             delimit = round(ours$match_ratio, 3),
                             delimit_species = ours$species, seconds = round(elapsed, 1))
}
table <- do.call(rbind, rows)
rownames(table) <- NULL
options(width = 120)
print(table, row.names = FALSE)
for (kind in c("recipe_complete", "recipe_pairwise")) {
  worse <- table[table$delimit < table[[kind]], c("data", "method", kind, "delimit")]
  if (nrow(worse)) {
    cat(sprintf("\ndelimit() below %s:\n", kind))
    print(worse, row.names = FALSE)
  } else {
    cat(sprintf("\ndelimit() matches or beats %s for every method and data set\n", kind))
  }
}
