# The site's indexes in _pkgdown.yml against the help topics of man/ and the
# vignettes (tools/site-index.R): `make site` stops at the first topic that
# the index leaves out or names wrongly, and nothing else would tell. These
# tests need the source tree; they skip where the package is checked from its
# tarball, which ships neither _pkgdown.yml nor tools/.
root <- test_path("..", "..")
checker <- file.path(root, "tools", "site-index.R")
have_sources <- file.exists(file.path(root, "_pkgdown.yml")) && file.exists(checker)
site <- new.env()
if (have_sources) sys.source(checker, envir = site)

test_that("_pkgdown.yml lists every help topic and vignette, and nothing else", {
  skip_if_not(have_sources, "no _pkgdown.yml and tools/ here (not a source tree)")
  problems <- site$site_index_problems(root)
  expect(length(problems) == 0,
         paste(c("`make site` would fail: the site's index in _pkgdown.yml is out of date.",
                 problems), collapse = "\n"))
})

test_that("the plain check misses nothing that pkgdown's own check finds in the package", {
  skip_if_not(have_sources, "no _pkgdown.yml and tools/ here (not a source tree)")
  skip_if_not_installed("pkgdown")
  plain_ok <- length(site$site_index_problems(root)) == 0
  pkgdown_ok <- site$pkgdown_verdict(root)
  expect(pkgdown_ok$ok || !plain_ok,
         paste("pkgdown::check_pkgdown() refuses _pkgdown.yml, and tools/site-index.R missed it:",
               pkgdown_ok$message))
})

# A package of three topics (one internal), a vignette, and the vignette named
# after the package (the site's "Get started", which needs no place in the
# index).
site_fixture <- function(config) {
  dir <- tempfile("site-")
  dir.create(file.path(dir, "man"), recursive = TRUE)
  dir.create(file.path(dir, "vignettes"))
  writeLines(c("Package: sitefixture", "Title: Fixture", "Version: 0.1",
               "Description: A fixture.", "License: GPL-3"), file.path(dir, "DESCRIPTION"))
  rd <- function(name, aliases = name, keyword = NULL) {
    writeLines(c(sprintf("\\name{%s}", name), sprintf("\\alias{%s}", aliases),
                 sprintf("\\title{%s}", name), "\\description{A topic.}",
                 if (!is.null(keyword)) sprintf("\\keyword{%s}", keyword)),
               file.path(dir, "man", paste0(name, ".Rd")))
  }
  rd("alpha", c("alpha", "print.alpha"))
  rd("beta")
  rd("hidden", keyword = "internal")
  for (name in c("guide", "sitefixture")) {
    writeLines(c("---", "title: Guide", "vignette: >", "  %\\VignetteIndexEntry{Guide}",
                 "  %\\VignetteEngine{knitr::rmarkdown}", "---", "Text."),
               file.path(dir, "vignettes", paste0(name, ".Rmd")))
  }
  writeLines(config, file.path(dir, "_pkgdown.yml"))
  dir
}

reference <- function(...) c("reference:", "- title: All", "  contents:", paste0("  - ", c(...)))
articles <- function(...) c("articles:", "- title: Guides", "  contents:", paste0("  - ", c(...)))

# Each case: the configuration, and a pattern per problem expected (none: the
# index is complete). pkgdown 2.0.7 silently drops a selector that matches
# nothing; the plain check reports it as a stale entry, and the comparison with
# pkgdown leaves that case out (a third element, FALSE).
index_cases <- list(
  "every topic by name" = list(c(reference("alpha", "beta"), articles("guide")), character()),
  "an alias stands for its topic" = list(c(reference("print.alpha", "beta"), articles("guide")), character()),
  "selectors match names and aliases" =
    list(c(reference("starts_with('print')", "ends_with('eta')"), articles("matches('^gui')")), character()),
  "another package's topic" = list(c(reference("alpha", "beta", "stats::median"), articles("guide")), character()),
  "no reference index: pkgdown makes one" = list(articles("guide"), character()),
  "a topic left out" = list(c(reference("alpha"), articles("guide")),
                            "^man/beta\\.Rd: the help topic `beta` is missing from the reference index of _pkgdown\\.yml"),
  "a topic removed by a negative entry" =
    list(c(reference("-beta"), articles("guide")), "`beta` is missing from the reference index"),
  "the internal topic needs no place" = list(c(reference("matches('a')"), articles("guide")), character()),
  "a name that is no topic" = list(c(reference("alpha", "beta", "gamma"), articles("guide")),
                                   "^_pkgdown\\.yml: .*lists `gamma` \\(section \"All\"\\), which is no help topic"),
  "a selector that matches nothing" =
    list(c(reference("alpha", "beta", "starts_with('gamma')"), articles("guide")), "matches nothing", FALSE),
  "an empty item" = list(c(reference("alpha", "beta", "~"), articles("guide")), "lists `NULL` .*is empty"),
  "an item that is no string" = list(c(reference("alpha", "beta", "1"), articles("guide")), "lists `1` .*not a string"),
  "a vignette left out" = list(c(reference("alpha", "beta"), articles("starts_with('x')")),
                               c("matches nothing",
                                 "^vignettes/guide\\.Rmd: the vignette `guide` is missing from the articles index")),
  "a file that is not YAML" = list(c("reference:", "  - title: [unclosed"), "_pkgdown\\.yml cannot be read")
)

test_that("the plain check names each missing or unknown topic and the file to edit", {
  skip_if_not(have_sources, "no tools/ here (not a source tree)")
  skip_if_not_installed("yaml")
  for (name in names(index_cases)) {
    case <- index_cases[[name]]
    problems <- site$site_index_problems(site_fixture(case[[1]]))
    expect_length(problems, length(case[[2]]))
    for (i in seq_along(case[[2]])) {
      expect_match(problems[i], case[[2]][i], info = name)
    }
  }
})

test_that("pkgdown's own check passes and fails on the same fixtures", {
  skip_if_not(have_sources, "no tools/ here (not a source tree)")
  skip_if_not_installed("pkgdown")
  for (name in names(index_cases)) {
    case <- index_cases[[name]]
    if (isFALSE(case[3][[1]])) next
    verdict <- site$pkgdown_verdict(site_fixture(case[[1]]))
    expect_identical(verdict$ok, length(case[[2]]) == 0, info = paste(name, verdict$message))
  }
})
