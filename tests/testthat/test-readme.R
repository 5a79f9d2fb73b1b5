# The README's output blocks are what its examples print now: tools/readme.R
# reruns them (make readme rewrites the blocks, make readme-check compares).

test_that("the README's output blocks match a fresh run of its examples", {
  skip_on_cran()
  root <- normalizePath(file.path("..", ".."), mustWork = FALSE)
  script <- file.path(root, "tools", "readme.R")
  if (!file.exists(script) || !file.exists(file.path(root, "README.md"))) {
    skip("the README check runs from the source tree (tools/readme.R)")
  }
  skip_if_not_installed("spider")
  said <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                   c(shQuote(script), "--check", shQuote(file.path(root, "README.md"))),
                                   stdout = TRUE, stderr = TRUE,
                                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_null(attr(said, "status"), label = paste(said, collapse = "\n"))
  expect_match(said[length(said)], "README output blocks match a fresh run")
})
