test_that("identical sequences collapse into haplotypes, case ignored", {
  bases <- rbind(s1 = strsplit("ACGTAC", "")[[1]],
                 s2 = strsplit("ACGTAA", "")[[1]],
                 s3 = strsplit("acgtac", "")[[1]],
                 s4 = strsplit("ACGTAN", "")[[1]],
                 s5 = strsplit("ACGTAA", "")[[1]])
  h <- collapse_haplotypes(bases)
  expect_s3_class(h, "haplotypes")
  expect_identical(rownames(h$alignment), c("s1", "s2", "s4"))
  expect_s3_class(h$alignment, "DNAbin")
  expect_identical(h$map, data.frame(label = paste0("s", 1:5),
                                     haplotype = c("s1", "s2", "s1", "s4", "s2")))
  expect_identical(h$counts, c(s1 = 2L, s2 = 2L, s4 = 1L))
  expect_output(print(h), "5 samples in 3 haplotypes \\(6 sites\\)")
  expect_output(print(h), "2 haplotypes shared by several samples; the largest: s1 \\(2\\), s2 \\(2\\)")
})

test_that("a delimitation of the haplotypes comes back to every sample", {
  fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
  h <- collapse_haplotypes(fasta)
  all <- ape::read.dna(fasta, format = "fasta")
  expect_identical(h$map$label, rownames(all))
  # every sample's sequence is its haplotype's
  strings <- apply(toupper(as.character(all)), 1, paste, collapse = "")
  expect_identical(unname(strings[h$map$label]), unname(strings[h$map$haplotype]))
  expect_identical(anyDuplicated(strings[names(h$counts)]), 0L)
  # one species per haplotype comes back as the partition by sequence
  fit <- fake_result("GMYC", rev(names(h$counts)), rev(seq_along(h$counts)))
  back <- expand_haplotypes(fit, h)
  expect_identical(back$label, rownames(all))
  expect_true(same_groups(back$species, match(strings, strings)))
  # a coarser delimitation, as a vector named by haplotype
  two <- stats::setNames(rep(c("x", "y"), length.out = length(h$counts)), names(h$counts))
  back <- expand_haplotypes(two, h)
  expect_identical(back$species, match(two[h$map$haplotype], unique(two[h$map$haplotype])))
  expect_identical(names(back), c("label", "species"))
})

test_that("expand_haplotypes needs exactly the haplotypes", {
  h <- collapse_haplotypes(rbind(a = c("A", "C"), b = c("A", "C"), c = c("A", "G")))
  expect_error(expand_haplotypes(c(a = 1), h), "`delimitation` lacks 1 of the haplotypes: 'c'")
  expect_error(expand_haplotypes(c(a = 1, b = 1, c = 2), h), "has 1 not in the haplotypes: 'b'")
  expect_error(expand_haplotypes(c(a = 1, c = 2), list()), "collapse_haplotypes\\(\\)")
  expect_identical(expand_haplotypes(c(a = 1, c = 2), h)$species, c(1L, 1L, 2L))
  expect_error(collapse_haplotypes(rbind(a = c("A", "C"), a = c("A", "G"))), "`x` has duplicate labels: 'a'")
  expect_output(print(collapse_haplotypes(rbind(a = "A", b = "A"))), "nothing to delimit")
})

test_that("several delimitations of the haplotypes come back at once, support and verdicts too", {
  h <- collapse_haplotypes(rbind(a = c("A", "C"), b = c("A", "C"), c = c("A", "G"), d = c("T", "G")))
  co <- matrix(c(1, 0.7, 0, 0.7, 1, 0.2, 0, 0.2, 1), 3, dimnames = list(c("a", "c", "d"), c("a", "c", "d")))
  failed <- structure(list(method = "GMYC", n_species = 1L, significant = FALSE, p_value = 0.3, alpha = 0.05,
                           delimitation = data.frame(label = c("a", "c", "d"), species = c(1L, 1L, 1L))),
                      class = "gmyc")
  x <- delimitations(B = fake_result("bGMYC", c("a", "c", "d"), c(1, 1, 2), coassignment = co),
                     G = failed)
  back <- expand_haplotypes(x, h)
  expect_s3_class(back, "delimitations")
  expect_identical(back$table$label, c("a", "b", "c", "d"))
  expect_identical(as.data.frame(back)$B, c(1L, 1L, 1L, 2L))
  expect_identical(back$support$B[, "b"], c(a = 1, b = 1, c = 0.7, d = 0))
  expect_identical(back$verdicts, x$verdicts)
  # one fit expanded on its own keeps its verdict too
  alone <- delimitations(G = expand_haplotypes(failed, h))
  expect_identical(alone$verdicts$supported, FALSE)
  expect_identical(alone$verdicts$conclusion, "one species")
  expect_match(alone$verdicts$verdict, "test not significant")
  # the result of a whole analysis carries its haplotypes
  whole <- list(delimitations = x, haplotypes = h, fits = list())
  expect_identical(expand_haplotypes(whole), back)
  expect_error(expand_haplotypes(x), "`haplotypes` must be a \"haplotypes\" object", fixed = TRUE)
})
