# Installs CRAN packages at a least version into the project's library, .lib/,
# with every dependency that no library on the path holds at the version
# asked for. install.packages() alone installs missing dependencies only: a
# system library's older rlang or cli would stay, and the new package would
# then refuse to load. Used by `tools/deps.sh app`.
#   Rscript tools/deps-cran.R LIB 'testthat>=3.3.1' shinytest2 ...
args <- commandArgs(TRUE)
lib <- normalizePath(args[[1]], mustWork = TRUE)
.libPaths(c(lib, .libPaths()))
wanted <- args[-1]

repos <- getOption("repos")
if (!length(repos) || any(repos == "@CRAN@")) repos <- c(CRAN = "https://cloud.r-project.org")
db <- utils::available.packages(repos = repos)
base <- rownames(utils::installed.packages(priority = "base"))

# "pkg (>= 1.2)" entries of a DESCRIPTION field, as name and least version.
requirements <- function(field) {
  if (is.na(field) || !nzchar(field)) return(list())
  parts <- trimws(strsplit(gsub("\n", " ", field), ",")[[1]])
  parts <- parts[nzchar(parts)]
  lapply(parts, function(p) {
    name <- trimws(sub("\\(.*", "", p))
    version <- if (grepl(">=", p)) trimws(sub(".*>=\\s*([^)]*)\\).*", "\\1", p)) else NA_character_
    list(name = name, version = version)
  })
}
installed_version <- function(p) {
  v <- suppressWarnings(tryCatch(utils::packageDescription(p, fields = "Version"),
                                 error = function(e) NA))
  if (is.na(v)) NA_character_ else v
}
satisfied <- function(p, version) {
  have <- installed_version(p)
  !is.na(have) && (is.na(version) || package_version(have) >= package_version(version))
}

todo <- character()
visit <- function(name, version) {
  if (name == "R" || name %in% base || name %in% todo) return(invisible())
  if (satisfied(name, version)) return(invisible())
  if (!name %in% rownames(db)) stop("CRAN has no package ", name)
  todo <<- c(todo, name)
  for (field in c("Depends", "Imports", "LinkingTo")) {
    for (r in requirements(db[name, field])) visit(r$name, r$version)
  }
}
# "name>=version" or "name", as given on the command line.
parse_wanted <- function(w) {
  list(name = sub(">=.*", "", w),
       version = if (grepl(">=", w, fixed = TRUE)) sub(".*>=", "", w) else NA_character_)
}
for (w in wanted) {
  r <- parse_wanted(w)
  visit(r$name, r$version)
}
if (!length(todo)) quit(status = 0)
cat("from CRAN into", lib, ":", todo, "\n")
utils::install.packages(todo, lib = lib, repos = repos, dependencies = FALSE,
                        Ncpus = 2L, quiet = TRUE)
left <- Filter(function(w) {
  r <- parse_wanted(w)
  !satisfied(r$name, r$version)
}, wanted)
if (length(left)) {
  cat("could not install:", left, "\n")
  quit(status = 1)
}
