# Errors carry the name of the user function in charge, found by walking the
# frames that called the one raising them.

test_that("an error under rlang::eval_tidy() ends with the function's name, not a hang", {
  skip_if_not_installed("rlang")
  # eval_tidy() with the caller's environment makes a frame that is its own
  # parent, as inside dplyr verbs and shiny::testServer()
  run <- function() rlang::eval_tidy(quote(abgd("no-such-file.fasta")), list(), rlang::caller_env())
  expect_error(run(), "^abgd\\(\\): `x`: file 'no-such-file.fasta' does not exist")
})
