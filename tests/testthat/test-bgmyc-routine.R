# The bGMYC sampler routine.

bgmyc_run <- function(h, n_iter, burnin = 0L, thin = 1L, bounds = NULL, tune = c(20, 10, 5),
                      start = c(1, 0.5, 8), quiet = 1L) {
  n <- attr(h, "n_thresh")
  if (is.null(bounds)) bounds <- c(0, 2, 0, 2, 2, n)
  .Call(sorvaten:::C_bgmyc_mcmc, h, as.integer(n_iter), as.integer(burnin), as.integer(thin),
        as.double(bounds), as.double(tune), as.double(start), as.integer(quiet))
}

test_that("samples are stored after the burn-in at every thin-th iteration", {
  h <- gmyc_handle_of(gmyc_example_tree())
  set.seed(3)
  run <- bgmyc_run(h, 25, burnin = 5, thin = 5)
  expect_named(run, c("par", "accept"))
  expect_identical(dim(run$par), c(4L, 4L))
  expect_identical(dimnames(run$par), list(NULL, c("py", "pc", "t", "loglik")))
  # The full chain, stored at every iteration, holds the same rows at 10, 15, 20, 25.
  set.seed(3)
  full <- bgmyc_run(h, 25)
  expect_identical(run$par, full$par[c(10, 15, 20, 25), ])
  expect_identical(run$accept, full$accept)
  for (case in list(c(25, 25), c(25, 30), c(0, 0))) {
    empty <- bgmyc_run(h, case[1], burnin = case[2])
    expect_identical(dim(empty$par), c(0L, 4L))
    expect_identical(colnames(empty$par), c("py", "pc", "t", "loglik"))
  }
  expect_true(all(is.nan(bgmyc_run(h, 0)$accept)))
})

test_that("a chain follows R's seed and stays inside its bounds", {
  h <- gmyc_handle_of(gmyc_example_tree())
  set.seed(42)
  a <- bgmyc_run(h, 3000, bounds = c(0.1, 1.8, 0.2, 1.5, 4, 30))
  set.seed(42)
  b <- bgmyc_run(h, 3000, bounds = c(0.1, 1.8, 0.2, 1.5, 4, 30))
  set.seed(43)
  c <- bgmyc_run(h, 3000, bounds = c(0.1, 1.8, 0.2, 1.5, 4, 30))
  expect_identical(a, b)
  expect_false(identical(a$par, c$par))
  moved <- a$par[-(1:10), ]
  expect_true(all(moved[, "py"] > 0.1 & moved[, "py"] < 1.8))
  expect_true(all(moved[, "pc"] > 0.2 & moved[, "pc"] < 1.5))
  expect_true(all(moved[, "t"] >= 4 & moved[, "t"] <= 30))
  expect_true(all(a$accept > 0 & a$accept < 1))
  # The stored likelihood, from the sampler's cached logarithms, is the model's.
  direct <- apply(a$par[seq(1, 3000, by = 97), ], 1, function(s) {
    .Call(sorvaten:::C_gmyc_loglik, h, as.integer(s[["t"]] - 1), c(s[["py"]], s[["pc"]]))
  })
  expect_equal(unname(a$par[seq(1, 3000, by = 97), "loglik"]), direct, tolerance = 1e-12)
})

test_that("a start without clusters moves to the first finite threshold", {
  h <- gmyc_handle_of(gmyc_example_tree())
  set.seed(5)
  run <- bgmyc_run(h, 200, start = c(1, 0.5, 1))
  expect_true(all(is.finite(run$par[run$par[, "t"] > 1, "loglik"])))
  expect_gt(max(run$par[, "t"]), 1)
})

test_that("progress lines and acceptance rates are printed unless quiet", {
  h <- gmyc_handle_of(gmyc_example_tree())
  set.seed(1)
  out <- capture.output(run <- bgmyc_run(h, 200, quiet = 0L))
  expect_identical(out[1:10], paste0(seq(10, 100, by = 10), "%"))
  expect_identical(out[11], "Acceptance rates (py / pc / t):")
  expect_identical(out[12], sprintf("%.4f  %.4f  %.4f", run$accept[1], run$accept[2], run$accept[3]))
  expect_length(out, 12)
  expect_identical(capture.output(bgmyc_run(h, 7, quiet = 0L))[1:7],
                   sprintf("%.0f%%", 100 * (1:7) / 7))
  expect_identical(capture.output(invisible(bgmyc_run(h, 200, quiet = 1L))), character(0))
})

test_that("the sampler refuses bad handles and arguments that would crash it", {
  h <- gmyc_handle_of(gmyc_small_tree())
  cleared <- unserialize(serialize(h, NULL))
  n <- attr(h, "n_thresh")
  cases <- list(
    list(quote(bgmyc_run(1:3, 10)), "C_bgmyc_mcmc: expected external pointer from C_gmyc_setup."),
    list(quote(bgmyc_run(cleared, 10)), "C_bgmyc_mcmc: null pointer (already freed?)."),
    list(quote(bgmyc_run(h, 10, thin = 0)), "C_bgmyc_mcmc: thin must be at least 1."),
    list(quote(bgmyc_run(h, 10, thin = -2)), "C_bgmyc_mcmc: thin must be at least 1."),
    list(quote(bgmyc_run(h, 10, burnin = -1)), "C_bgmyc_mcmc: burnin must not be negative."),
    list(quote(bgmyc_run(h, 10, start = c(1, 1, 0))), "C_bgmyc_mcmc: start t must lie in 1 ... 6."),
    list(quote(bgmyc_run(h, 10, start = c(1, 1, 7))), "C_bgmyc_mcmc: start t must lie in 1 ... 6."),
    list(quote(bgmyc_run(h, 10, start = c(1, 1, NA))), "C_bgmyc_mcmc: start t must lie in 1 ... 6."),
    list(quote(bgmyc_run(h, 10, bounds = c(0, 2, 0, 2))), "C_bgmyc_mcmc: bounds must hold 6 numbers."),
    list(quote(bgmyc_run(h, 10, tune = 1)), "C_bgmyc_mcmc: tune must hold 3 numbers."),
    list(quote(bgmyc_run(h, 10, start = c(1, 1))), "C_bgmyc_mcmc: start must hold 3 numbers.")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # Start rows 1 and n are valid; the chain never proposes them.
  set.seed(2)
  expect_no_error(bgmyc_run(h, 50, start = c(1, 0.5, n)))
})

test_that("the chain is an R transcription of the sampler, draw for draw", {
  h <- gmyc_handle_of(gmyc_example_tree())
  n <- attr(h, "n_thresh")
  loglik <- function(t, p) {
    d <- .Call(sorvaten:::C_gmyc_threshold_data, h, as.integer(t - 1))
    if (d$K <= 0 || d$numCoa <= 0) return(-Inf)
    Y <- d$n_spe^p[1]
    Q <- rowSums((d$jc_mat * (d$jc_mat - 1))^p[2])
    r <- d$numSpe / sum(Y * d$x) * Y + d$numCoa / sum(Q * d$x) * Q
    sum(log(r) - r * d$x)
  }
  bounds <- c(0, 2, 0, 2, 2.7, 40.9)
  tune <- c(20, 10, 5)
  oracle <- function(n_iter, start) {
    p <- start[1:2]
    t <- start[3]
    L <- loglik(t, p)
    par <- matrix(0, n_iter, 4)
    accepted <- c(0, 0, 0)
    for (i in seq_len(n_iter)) {
      for (k in 1:2) {
        a <- tune[k]
        proposal <- stats::rgamma(1, shape = a, scale = p[k] / a)
        if (bounds[2 * k - 1] < proposal && proposal < bounds[2 * k]) {
          q <- p
          q[k] <- proposal
          L_new <- loglik(t, q)
          h_ratio <- stats::dgamma(p[k], a, scale = proposal / a, log = TRUE) -
            stats::dgamma(proposal, a, scale = p[k] / a, log = TRUE)
          if (is.finite(L_new) && exp(h_ratio + L_new - L) > stats::runif(1)) {
            p <- q
            L <- L_new
            accepted[k] <- accepted[k] + 1
          }
        }
      }
      step <- stats::rnorm(1) * tune[3] + t
      t_new <- sign(step) * floor(abs(step) + 0.5)  # halves away from zero
      if (trunc(bounds[5]) <= t_new && t_new <= trunc(bounds[6]) && 1 < t_new && t_new < n) {
        L_new <- loglik(t_new, p)
        if (is.finite(L_new) && exp(L_new - L) > stats::runif(1)) {
          t <- t_new
          L <- loglik(t, p)
          accepted[3] <- accepted[3] + 1
        }
      }
      par[i, ] <- c(p, t, L)
    }
    list(par = par, accept = accepted / n_iter)
  }
  start <- c(0.8, 0.6, 12)
  set.seed(77)
  expected <- oracle(300, start)
  set.seed(77)
  run <- .Call(sorvaten:::C_bgmyc_mcmc, h, 300L, 0L, 1L, bounds, tune, start, 1L)
  expect_identical(run$par[, "t"], expected$par[, 3])
  expect_equal(unname(run$par), expected$par, tolerance = 1e-12)
  expect_identical(run$accept, expected$accept)
  expect_gt(min(expected$accept), 0)
})
