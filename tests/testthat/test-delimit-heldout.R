# The held-out check on real barcodes (spider's Dolomedes, with shared
# haplotypes, and Anoteropsis, 22 species): delimit() with its defaults
# scores at least the match ratio of the recipe done by hand with the same
# distances and seeds, for every method. bench/delimit-heldout.R prints the
# table, and the recipe with ape's complete deletion of missing sites too.
test_that("delimit() with its defaults does at least as well as the recipe by hand on the spider barcodes", {
  skip_if_not_installed("spider")
  data <- heldout_data()
  for (name in c("Dolomedes", "Anoteropsis")) {
    set <- data[[name]]
    res <- suppressWarnings(delimit(set$x, reference = set$species, seed = 1, verbose = FALSE))
    ours <- match_ratio(res$delimitations, set$species)
    by_hand <- match_ratio(recipe(set$x, res$seeds, pairwise = TRUE), set$species)
    expect_identical(ours$method, by_hand$method)
    expect_true(all(ours$match_ratio >= by_hand$match_ratio),
                label = sprintf("%s: %s", name, paste(ours$method, round(ours$match_ratio, 3), "vs",
                                                     round(by_hand$match_ratio, 3), collapse = "; ")))
  }
})
