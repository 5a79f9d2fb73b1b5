routine_table <- c(
  abgd_run_call = 7, asap_run_call = 7, asap_dist_call = 3, C_gmyc = 6,
  C_gmyc_setup = 6, C_gmyc_loglik = 3, C_gmyc_loglik_params = 3,
  C_gmyc_clusters = 2, C_gmyc_threshold_data = 2, C_bgmyc_mcmc = 8,
  rmptp_ml = 9, rmptp_mcmc = 17
)

test_that("exactly the twelve routines are registered, in table order, with their argument counts", {
  calls <- getDLLRegisteredRoutines("sorvaten")$.Call
  registered <- vapply(calls, function(r) r$name, "")
  counts <- vapply(calls, function(r) as.numeric(r$numParameters), 0)
  expect_identical(unname(registered), names(routine_table))
  expect_equal(unname(counts), unname(routine_table))
  expect_length(getDLLRegisteredRoutines("sorvaten")$.C, 0)
})

test_that("routines cannot be reached by name strings", {
  dll <- getLoadedDLLs()[["sorvaten"]]
  expect_true(dll[["dynamicLookup"]] == FALSE)
  expect_error(.Call("R_init_sorvaten", PACKAGE = "sorvaten"))
})
