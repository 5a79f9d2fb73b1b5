# Argument checks and the errors and warnings of the user functions.
#
# Every error and warning raised while a user function runs starts with that
# function's name ("abgd(): ..."), names the argument in backticks and, where
# there is one, says what to do. Each user function marks its own frame with
# `enter()` at the top.
#
# The name is found by walking from the frame that raises the condition to
# the frames that called it (not merely to those below it on the stack): a
# user function given as an argument, `delimitations(G = gmyc(tree))`, runs
# on the stack above delimitations() but was called from the caller's frame,
# so its errors carry its own name. A user function called by another one in
# its body takes the outer name.

# Marks the calling frame as that of the user function `name`.
enter <- function(name, frame = parent.frame()) {
  assign(".sorvaten_function", name, envir = frame)
  invisible()
}

# The name of the outermost user function among the callers of the frame
# that raises the condition, as "name(): ", or "" outside any.
caller_prefix <- function() {
  frames <- sys.frames()
  parents <- sys.parents()
  name <- NULL
  k <- sys.parent()
  while (k > 0L) {
    marked <- get0(".sorvaten_function", envir = frames[[k]], inherits = FALSE)
    if (!is.null(marked)) name <- marked
    # a frame can be its own parent (rlang::eval_tidy() with the caller's
    # environment gives one, as in dplyr verbs and shiny::testServer()): the
    # walk ends there rather than going round for ever
    if (parents[k] >= k) break
    k <- parents[k]
  }
  if (is.null(name)) "" else paste0(name, "(): ")
}

abort <- function(...) stop(paste0(caller_prefix(), ...), call. = FALSE)

warn <- function(...) warning(paste0(caller_prefix(), ...), call. = FALSE)

inform <- function(...) message(paste0(caller_prefix(), ...))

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
