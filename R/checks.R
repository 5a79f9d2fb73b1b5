# Argument checks and the errors and warnings of the user functions.
#
# Every error and warning raised while a user function runs starts with that
# function's name ("abgd(): ..."), names the argument in backticks and, where
# there is one, says what to do. The function in charge is recorded by
# `enter()` at the top of each user function.

the <- new.env(parent = emptyenv())

# Records `name` as the function in charge while the calling frame is alive.
# A user function called by another keeps the outer name.
enter <- function(name, frame = parent.frame()) {
  if (!is.null(the$fn) && frame_alive(the$frame)) return(invisible())
  the$fn <- name
  the$frame <- frame
  invisible()
}

frame_alive <- function(frame) {
  any(vapply(sys.frames(), identical, logical(1), frame))
}

caller_prefix <- function() {
  if (is.null(the$fn) || !frame_alive(the$frame)) return("")
  paste0(the$fn, "(): ")
}

abort <- function(...) stop(paste0(caller_prefix(), ...), call. = FALSE)

warn <- function(...) warning(paste0(caller_prefix(), ...), call. = FALSE)

arg_fail <- function(arg, what) abort(sprintf("`%s` must be %s", arg, what))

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

# One of `choices`; the whole default vector means its first element.
check_choice <- function(x, choices, arg = deparse(substitute(x))) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !(x %in% choices)) {
    arg_fail(arg, paste0("one of ", paste0('"', choices, '"', collapse = ", ")))
  }
  x
}

# `seed = NULL` draws from R's generator as it stands; a whole number runs with
# that seed and leaves the session's generator as it was.
check_seed <- function(seed, arg = "seed") {
  if (is.null(seed)) return(NULL)
  check_count(seed, arg, lower = -.Machine$integer.max)
}

# Runs `expr` under `set.seed(seed)` when a seed is given, restoring the
# session's generator state afterwards; with no seed, plainly.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  keep_rng_state()
  set.seed(seed)
  expr
}

# Puts the session's generator back as it is now when the calling frame exits
# (and removes it again if there was none).
keep_rng_state <- function(frame = parent.frame()) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  restore <- function() {
    if (had) assign(".Random.seed", saved, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) rm(".Random.seed", envir = globalenv())
  }
  do.call(base::on.exit, list(as.call(list(restore)), add = TRUE), envir = frame)
}

# Methods such as as.data.frame() take only the arguments they document.
check_dots_empty <- function(..., fn) {
  dots <- list(...)
  if (length(dots) == 0L) return(invisible())
  names <- names(dots)
  if (is.null(names)) names <- rep("", length(dots))
  shown <- ifelse(nzchar(names), paste0("`", names, "`"), "an unnamed argument")
  stop(sprintf("%s: unknown argument%s %s", fn, if (length(dots) > 1L) "s" else "",
               paste(shown, collapse = ", ")), call. = FALSE)
}

check_file <- function(path, arg = deparse(substitute(path))) {
  check_string(path, arg)
  if (!file.exists(path) || dir.exists(path)) {
    abort(sprintf("`%s`: file '%s' does not exist", arg, path))
  }
  normalizePath(path)
}

is_file_path <- function(x) is.character(x) && length(x) == 1L && !is.matrix(x)

# "a, b, c and 4 more"
shorten <- function(x, n = 5L) {
  x <- as.character(x)
  if (length(x) <= n) return(paste(x, collapse = ", "))
  sprintf("%s and %d more", paste(x[seq_len(n)], collapse = ", "), length(x) - n)
}
