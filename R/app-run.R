# A run of the web interface happens in another R process, so that the page
# stays responsive and a run can be stopped at once. The process gets the
# job as plain values, calls delimit(), writes each progress step to a file
# that the app reads, and hands back the result (or the error's message).

# The settings of the chosen methods from the page's inputs. A value that
# does not fit its input (a choice that is not offered, a number that is not
# one) is passed on as NA, so that the method's own check refuses it with its
# own message; nothing from the page is evaluated. An input that the page
# never sent has the value the page shows at first, the default.
app_setting_values <- function(input, methods) {
  settings <- list()
  for (method in methods) {
    values <- list()
    for (s in app_settings[[method]]) {
      value <- input[[app_input_id(method, s)]]
      if (is.null(value)) {
        values[s$argument] <- list(app_default(method, s))
        next
      }
      ok <- if (s$several) TRUE
            else if (is.null(s$choices)) is.numeric(value) && length(value) == 1L
            else is.character(value) && length(value) == 1L && value %in% s$choices
      if (s$several) value <- app_parse_numbers(value)
      values[s$argument] <- list(if (ok) value else NA)
    }
    settings[[method]] <- values
  }
  settings
}

# Only what differs from the package's defaults goes to delimit(), so that
# its own defaults, and its script, stay as they are.
app_same <- function(a, b) {
  if (is.numeric(a) && is.numeric(b)) {
    return(length(a) == length(b) && !anyNA(a) && !anyNA(b) && all(a == b))
  }
  identical(unname(a), unname(b))
}

app_changed_settings <- function(values) {
  changed <- lapply(names(values), function(method) {
    keep <- vapply(app_settings[[method]], function(s) {
      !app_same(values[[method]][[s$argument]], app_default(method, s))
    }, logical(1))
    values[[method]][vapply(app_settings[[method]][keep], `[[`, "", "argument")]
  })
  names(changed) <- names(values)
  Filter(length, changed)
}

# The ticked methods; all are ticked at first.
app_chosen_methods <- function(input) {
  ticked <- vapply(app_methods, function(m) {
    value <- input[[paste0("use_", m)]]
    is.null(value) || isTRUE(value)
  }, logical(1))
  app_methods[ticked]
}

# A seed from the page: a number, or NA for the check to refuse; the page's
# default when the page never sent one.
app_default_seed <- 1

app_seed <- function(value) {
  if (is.null(value)) return(app_default_seed)
  if (is.numeric(value) && length(value) == 1L) value else NA
}

# Everything the other process needs. It runs in the data folder of `dir`,
# the session's folder, so the files are named as the user named them.
app_job <- function(dir, data, methods, values, seed) {
  relative <- function(slot) if (!is.null(data[[slot]])) data[[slot]]$file$relative
  list(dir = file.path(dir, "data"), x = relative("alignment"), tree = relative("tree"),
       ultrametric = relative("ultrametric"), reference = relative("reference"),
       reference_species = if (!is.null(data$reference$partition)) data$reference$species,
       methods = methods, values = values, settings = app_changed_settings(values), seed = seed,
       progress = file.path(dir, "progress.tsv"), output = file.path(dir, "run-output.txt"))
}

# Runs in the other process: it sees only the job, and the package through
# its exported functions.
app_run_job <- function(job) {
  setwd(job$dir)
  progress <- function(m) {
    seconds <- if (is.null(m$seconds)) "" else format(m$seconds)
    cat(paste(m$step, m$status, seconds, sep = "\t"), "\n", sep = "", file = job$progress,
        append = TRUE)
    tryInvokeRestart("muffleMessage")
  }
  warnings <- character()
  keep_warning <- function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    tryInvokeRestart("muffleWarning")
  }
  # known species from a SPART file come as a vector; from a CSV, as its path
  reference <- if (!is.null(job$reference_species)) job$reference_species else job$reference
  result <- tryCatch(
    withCallingHandlers(
      sorvaten::delimit(job$x, methods = job$methods, tree = job$tree, ultrametric = job$ultrametric,
                        reference = reference, settings = job$settings, verbose = FALSE,
                        parallel = FALSE, seed = job$seed),
      sorvaten_progress = progress, warning = keep_warning),
    error = function(e) e)
  if (inherits(result, "error")) {
    return(list(error = conditionMessage(result), warnings = warnings))
  }
  list(result = result, warnings = warnings)
}

app_start_run <- function(job) {
  unlink(job$progress)
  callr::r_bg(app_run_job, args = list(job),
              stdout = job$output, stderr = "2>&1",
              supervise = TRUE)
}

# What the other process handed back once it ended; a process that died
# (killed, out of memory) says so.
app_run_outcome <- function(proc) {
  tryCatch(proc$get_result(), error = function(e) {
    list(error = sprintf("the run stopped before it finished (exit status %s)",
                         format(proc$get_exit_status())))
  })
}

# ---- progress ------------------------------------------------------------------

# The progress file as a data frame (step, status, seconds); a line being
# written as the app reads it is left for the next look.
app_read_progress <- function(path) {
  empty <- data.frame(step = character(), status = character(), seconds = numeric(),
                      stringsAsFactors = FALSE)
  size <- file.size(path)
  if (is.na(size) || size == 0) return(empty)
  text <- readChar(path, size, useBytes = TRUE)
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  if (!endsWith(text, "\n")) lines <- utils::head(lines, -1L)
  parts <- strsplit(lines, "\t", fixed = TRUE)
  parts <- parts[lengths(parts) >= 2L]
  if (!length(parts)) return(empty)
  data.frame(step = vapply(parts, `[`, "", 1L), status = vapply(parts, `[`, "", 2L),
             seconds = suppressWarnings(as.numeric(vapply(parts, function(p) if (length(p) > 2L) p[3L] else NA_character_, ""))),
             stringsAsFactors = FALSE)
}

# The state of every step: the steps in the order they started, then the
# methods still waiting. `ended` is "running" while the run goes on, or how it
# ended ("done", "failed", "cancelled"), which is what a step that had started
# but not finished then gets.
app_step_states <- function(progress, methods, ended = "running") {
  steps <- unique(c(progress$step, methods))
  rows <- lapply(steps, function(step) {
    mine <- progress[progress$step == step, , drop = FALSE]
    done <- mine[mine$status == "done", , drop = FALSE]
    status <- if (nrow(done)) "done"
              else if (nrow(mine)) (if (ended == "running") "running" else ended)
              else if (ended == "running") "waiting" else "not run"
    data.frame(step = step, status = status,
               seconds = if (nrow(done)) done$seconds[1L] else NA_real_, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

app_progress_ui <- function(states) {
  if (is.null(states) || !nrow(states)) return(NULL)
  bars <- lapply(seq_len(nrow(states)), function(i) {
    s <- states[i, ]
    bar <- switch(s$status,
                  done = list(100, "progress-bar progress-bar-success"),
                  running = list(100, "progress-bar progress-bar-striped active"),
                  failed = list(100, "progress-bar progress-bar-danger"),
                  cancelled = list(100, "progress-bar progress-bar-warning"),
                  list(0, "progress-bar"))
    label <- switch(s$status,
                    done = sprintf("done in %s s", format(round(s$seconds, 1), nsmall = 1)),
                    running = "running", failed = "failed", cancelled = "cancelled",
                    waiting = "waiting", "not run")
    shiny::div(class = "app-step", id = paste0("step-", s$step),
               shiny::strong(s$step), shiny::span(class = "app-help", paste0(" ", label)),
               shiny::div(class = "progress",
                          shiny::div(class = bar[[2]], role = "progressbar",
                                     style = sprintf("width: %d%%", bar[[1]]))))
  })
  shiny::tagList(shiny::h4("Progress"), bars)
}
