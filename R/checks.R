# Argument checks shared by the user functions. Each error names the argument.

arg_fail <- function(arg, what) {
  stop(sprintf("`%s` must be %s", arg, what), call. = FALSE)
}

check_number <- function(x, arg = deparse(substitute(x)), lower = -Inf, upper = Inf,
                         lower_open = FALSE, upper_open = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x)) arg_fail(arg, "a single number")
  too_low <- if (lower_open) x <= lower else x < lower
  too_high <- if (upper_open) x >= upper else x > upper
  if (too_low || too_high) {
    range <- sprintf("%s%s, %s%s", if (lower_open) "(" else "[", format(lower),
                     format(upper), if (upper_open) ")" else "]")
    arg_fail(arg, paste("a number in", range))
  }
  as.double(x)
}

check_count <- function(x, arg = deparse(substitute(x)), lower = 0, upper = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x)) {
    arg_fail(arg, "a single whole number")
  }
  if (x < lower || x > upper) {
    arg_fail(arg, sprintf("a whole number from %s to %s", format(lower), format(upper)))
  }
  as.integer(x)
}

check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) arg_fail(arg, "TRUE or FALSE")
  x
}

check_string <- function(x, arg = deparse(substitute(x))) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) arg_fail(arg, "a single character string")
  x
}

check_file <- function(path, arg = deparse(substitute(path))) {
  check_string(path, arg)
  if (!file.exists(path) || dir.exists(path)) {
    stop(sprintf("`%s`: file '%s' does not exist", arg, path), call. = FALSE)
  }
  normalizePath(path)
}

is_file_path <- function(x) is.character(x) && length(x) == 1L && !is.matrix(x)
