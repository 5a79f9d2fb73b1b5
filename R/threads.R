# The one setting of the native threads: the option `sorvaten.threads`,
# which the `threads` argument of abgd() and asap() overrides for one call.
#
# The native routines keep their fixed arguments, so the count reaches them
# through the option itself: the routine reads `sorvaten.threads` on R's
# thread just before its kernel starts, and a function given `threads` sets
# the option for the length of its call only. Threads run only inside the
# distance kernels; the results are the same for every count.

#' Threads of the distance kernels
#'
#' The pairwise distances of [abgd()] and [asap()] are computed in blocks of
#' pairs spread over threads. The number of threads is the option
#' `sorvaten.threads`; the `threads` argument of those functions overrides
#' it for one call. When the option is not set, the package sets it at load
#' time to the number of cores of the machine, but to at most 2 under
#' `R CMD check` (as CRAN asks: the check sets `_R_CHECK_LIMIT_CORES_`, or
#' runs the package's code with `_R_CHECK_PACKAGE_NAME_` set). The results do
#' not depend on the number of threads, and a run stops at Ctrl-C (or
#' [setTimeLimit()]) within a fraction of a second, whatever the number.
#'
#' @return `default_threads()`: the default number of threads, a whole
#'   number of at least 1.
#' @examples
#' default_threads()
#' getOption("sorvaten.threads")
#' old <- options(sorvaten.threads = 1)   # one thread from now on
#' options(old)
#' @export
default_threads <- function() {
  cores <- parallel::detectCores(logical = TRUE)
  if (is.na(cores) || cores < 1L) cores <- 1L
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  checking <- (nzchar(limit) && !identical(tolower(limit), "false")) ||
    nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_", ""))
  if (checking) cores <- min(cores, 2L)
  as.integer(cores)
}

.onLoad <- function(libname, pkgname) {
  if (is.null(getOption("sorvaten.threads"))) options(sorvaten.threads = default_threads())
  no_slurm_outside_slurm()
}

# The thread count of one call: `threads` when given, else the option.
check_threads <- function(threads) {
  if (is.null(threads)) threads <- getOption("sorvaten.threads", 1L)
  check_count(threads, "threads", lower = 1)
}

# Evaluates `expr` with the option set to `threads`, and puts the option back.
with_threads <- function(threads, expr) {
  old <- options(sorvaten.threads = threads)
  on.exit(options(old))
  expr
}
