# Saved results of the routines, to catch any change of numbers or draws when
# the hot loops are reworked.

test_that("results repeat the saved ones", {
  saved <- readRDS(test_path("fixtures", "ptp-results.rds"))
  example <- system.file("extdata", "example_tree.nwk", package = "sorvaten")
  random300 <- test_path("fixtures", "ptp-random300.nwk")
  now <- list(
    ml_single = .Call(sorvaten:::rmptp_ml, example, "", NULL, 0L, 1e-4, 1e-3, 1L, 1, 0L),
    ml_multi = .Call(sorvaten:::rmptp_ml, example, "", NULL, 1L, 1e-4, 1e-3, 1L, 1, 0L),
    ml_random300 = .Call(sorvaten:::rmptp_ml, random300, "", NULL, 0L, 0.01, 1e-3, 1L, 1, 0L))
  utils::capture.output({
    now$mcmc_multi <- .Call(sorvaten:::rmptp_mcmc, example, "", NULL, 1L, 1e-4, 1e-3, 1L, 42, 0L,
                            50000, 100000L, 5000, 2L, 0.95, 0L, 0L, 1L)
    now$mcmc_single_random <- .Call(sorvaten:::rmptp_mcmc, random300, "", NULL, 0L, 0.01, 1e-3, 1L, 43,
                                    0L, 50000, 100000L, 5000, 3L, 0.95, 0L, 1L, 0L)
  })
  # a tolerance only for another maths library; a changed draw moves far more
  for (name in names(saved)) expect_equal(now[[name]], saved[[name]], tolerance = 1e-10, info = name)
})
