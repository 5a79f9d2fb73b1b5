# The indexes of the site in _pkgdown.yml against the package's own files.
# pkgdown refuses to build the site when a help topic of man/ or a vignette is
# missing from its index, or when the index names one that does not exist.
# The same look-up as pkgdown's, in plain R and yaml, so that the test run
# (tests/testthat/test-site-index.R) and CI catch a stale index on machines
# without pkgdown, in a fraction of a second, without building anything.
#
#   Rscript tools/site-index.R [ROOT]   prints each problem; exits 1 if any
#
# site_index_problems(root) returns the problems as messages, each naming the
# topic or entry at fault and the file to edit; pkgdown_verdict(root) is
# pkgdown's own check, for the tests to compare with where pkgdown is
# installed.

# One element per man/*.Rd: \name, \alias, \keyword and \concept, as pkgdown
# reads them. A topic with the keyword "internal" is left out by the selector
# functions and needs no place in the index (`exempt`).
rd_topics <- function(man) {
  files <- sort(list.files(man, pattern = "\\.[Rr]d$", full.names = TRUE))
  lapply(files, function(path) {
    rd <- tools::parse_Rd(path, permissive = TRUE)
    tags <- vapply(rd, function(x) attr(x, "Rd_tag"), character(1))
    values <- function(tag) {
      vapply(rd[tags == tag], function(x) trimws(paste(unlist(x), collapse = "")), character(1))
    }
    keywords <- values("\\keyword")
    list(file = file.path("man", basename(path)), name = values("\\name")[1],
         alias = unique(values("\\alias")), keywords = keywords,
         concepts = values("\\concept"), internal = "internal" %in% keywords,
         exempt = "internal" %in% keywords)
  })
}

# The vignettes, named as pkgdown names them: the path under vignettes/
# without its extension. Files whose name starts with "_" are parts of others,
# and tutorials/ is not an article. The vignette named after the package is
# the site's "Get started" and needs no place in the index.
vignette_topics <- function(dir, package) {
  files <- list.files(dir, pattern = "\\.[Rr]md$", recursive = TRUE)
  files <- sort(files[!startsWith(basename(files), "_") & !startsWith(dirname(files), "tutorials")])
  lapply(files, function(f) {
    name <- sub("\\.[Rr]md$", "", f)
    list(file = file.path("vignettes", f), name = name, alias = name,
         keywords = character(), concepts = character(), internal = FALSE,
         exempt = identical(name, package))
  })
}

# The environment in which an entry of `contents:` is looked up: every alias
# and name stands for the position of its topic (a \name wins over an alias of
# another file), and the selector functions return positions.
selector_env <- function(topics) {
  env <- new.env(parent = emptyenv())
  assign("-", function(x) -x, env)
  assign("c", function(...) c(...), env)
  for (i in seq_along(topics)) for (a in topics[[i]]$alias) assign(a, i, env)
  for (i in seq_along(topics)) assign(topics[[i]]$name, i, env)

  names <- lapply(topics, function(t) unique(c(t$name, t$alias)))
  is_internal <- vapply(topics, function(t) t$internal, logical(1))
  public <- function(include_internal) include_internal | !is_internal
  any_name <- function(match, include_internal) {
    which(vapply(names, function(n) any(match(n)), logical(1)) & public(include_internal))
  }
  # as in pkgdown, the prefix and the suffix are regular expressions
  env$starts_with <- function(x, internal = FALSE) any_name(function(n) grepl(paste0("^", x), n), internal)
  env$ends_with <- function(x, internal = FALSE) any_name(function(n) grepl(paste0(x, "$"), n), internal)
  env$matches <- function(x, internal = FALSE) any_name(function(n) grepl(x, n), internal)
  env$contains <- function(x, internal = FALSE) any_name(function(n) grepl(x, n, fixed = TRUE), internal)
  env$has_keyword <- function(x) which(vapply(topics, function(t) any(t$keywords %in% x), logical(1)))
  env$has_concept <- function(x, internal = FALSE) {
    which(vapply(topics, function(t) any(t$concepts == x), logical(1)) & public(internal))
  }
  env$lacks_concepts <- function(x, internal = FALSE) {
    which(vapply(topics, function(t) !any(t$concepts %in% x), logical(1)) & public(internal))
  }
  env$lacks_concept <- env$lacks_concepts
  env
}

# The positions that one entry selects (negative ones remove), or a string:
# why the entry selects nothing.
select_entry <- function(entry, env) {
  if (is.null(entry)) return("is empty: delete the line or name a topic")
  if (!is.character(entry) || length(entry) != 1) return("is not a string: put it in quotes")
  if (grepl("::", entry, fixed = TRUE)) return(integer())   # another package's topic
  if (exists(entry, envir = env, inherits = FALSE) && is.numeric(found <- get(entry, envir = env))) {
    return(as.integer(found))
  }
  expr <- tryCatch(str2lang(entry), error = function(e) NULL)
  if (is.null(expr)) return("is not valid R code")
  if (is.symbol(expr) || is.character(expr)) return("is no help topic or alias")
  value <- tryCatch(eval(expr, env), error = function(e) conditionMessage(e))
  if (is.character(value)) return(paste("cannot be evaluated:", value))
  if (!is.numeric(value)) return("does not select topics")
  if (any(value > 0) && any(value < 0)) return("mixes topics to add and topics to remove")
  if (!length(value)) return("matches nothing")
  as.integer(value)
}

# Checks one index (`reference` or `articles`) of the configuration against
# its topics: what `contents:` lists must exist, and every topic that is not
# exempt must be listed.
index_problems <- function(sections, topics, what, config = "_pkgdown.yml") {
  if (is.null(sections)) return(character())   # pkgdown makes a default index
  env <- selector_env(topics)
  selected <- integer()
  problems <- character()
  for (section in sections) {
    title <- if (is.null(section$title)) "" else sprintf(" (section \"%s\")", section$title)
    if (what == "articles" && !all(c("title", "contents") %in% names(section))) {
      problems <- c(problems, sprintf("%s: a section of the articles index%s lacks `title:` or `contents:`",
                                      config, title))
    }
    chosen <- integer()
    for (entry in section$contents) {
      found <- select_entry(entry, env)
      if (is.character(found)) {
        problems <- c(problems, sprintf(
          "%s: the %s index lists `%s`%s, which %s; correct or remove it in %s",
          config, what, paste(format(entry), collapse = " "), title, found, config))
      } else if (all(found >= 0)) {
        chosen <- union(chosen, found)
      } else {
        if (!length(chosen)) chosen <- which(!vapply(topics, function(t) t$internal, logical(1)))
        chosen <- setdiff(chosen, -found)
      }
    }
    selected <- union(selected, chosen)
  }
  for (i in seq_along(topics)) {
    t <- topics[[i]]
    if (!t$exempt && !(i %in% selected)) {
      problems <- c(problems, sprintf(
        "%s: the %s `%s` is missing from the %s index of %s; add it to a section's `contents:` there",
        t$file, if (what == "reference") "help topic" else "vignette", t$name, what, config))
    }
  }
  problems
}

site_index_problems <- function(root = ".") {
  config <- file.path(root, "_pkgdown.yml")
  meta <- tryCatch(yaml::read_yaml(config), error = function(e) e)
  if (inherits(meta, "error")) {
    return(sprintf("_pkgdown.yml cannot be read: %s", conditionMessage(meta)))
  }
  package <- unname(read.dcf(file.path(root, "DESCRIPTION"), fields = "Package")[1, 1])
  c(index_problems(meta$reference, rd_topics(file.path(root, "man")), "reference"),
    index_problems(meta$articles, vignette_topics(file.path(root, "vignettes"), package), "articles"))
}

# pkgdown's own verdict on the same files, where pkgdown is installed: the
# tests hold the plain check to it.
pkgdown_verdict <- function(root = ".") {
  message <- tryCatch({
    suppressMessages(pkgdown::check_pkgdown(root))
    ""
  }, error = conditionMessage)
  list(ok = !nzchar(message), message = message)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  problems <- site_index_problems(if (length(args)) args[[1]] else ".")
  if (length(problems)) {
    writeLines(problems, stderr())
    quit(status = 1)
  }
  cat("_pkgdown.yml lists every help topic and vignette, and nothing else\n")
}
