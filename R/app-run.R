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

# The settings are checked before the run, by the page's own labels, so that
# a bad value is said beside its input, not as the method's failure. Returns
# the messages by input id (none when all are fine); the methods check again.
app_setting_rules <- list(
  ABGD_gap_width = list(lower = 0, open = TRUE, what = "numbers above 0, separated by commas"),
  ABGD_prior_min = list(lower = 0, open = TRUE, what = "a number above 0"),
  ABGD_prior_max = list(lower = 0, open = TRUE, what = "a number above 0"),
  ASAP_alpha = list(lower = 0, upper = 1, open = TRUE, what = "a number between 0 and 1"),
  GMYC_alpha = list(lower = 0, upper = 1, open = TRUE, what = "a number between 0 and 1"),
  bGMYC_n_iter = list(lower = 1, whole = TRUE, what = "a whole number, 1 or more"),
  bGMYC_burnin = list(lower = 0, whole = TRUE, what = "a whole number, 0 or more"),
  bGMYC_thin = list(lower = 1, whole = TRUE, what = "a whole number, 1 or more"),
  PTP_minbr = list(lower = 0, what = "a number, 0 or more"),
  PTP_alpha = list(lower = 0, upper = 1, open = TRUE, what = "a number between 0 and 1"),
  mPTP_minbr = list(lower = 0, what = "a number, 0 or more"),
  mPTP_alpha = list(lower = 0, upper = 1, open = TRUE, what = "a number between 0 and 1"))

app_check_settings <- function(values) {
  problems <- list()
  label <- function(method, argument) {
    s <- Filter(function(s) s$argument == argument, app_settings[[method]])[[1L]]
    sprintf("'%s' of %s", s$label, method)
  }
  for (method in names(values)) {
    for (s in app_settings[[method]]) {
      id <- app_input_id(method, s)
      rule <- app_setting_rules[[id]]
      if (is.null(rule)) next
      v <- values[[method]][[s$argument]]
      open <- isTRUE(rule$open)
      bad <- !is.numeric(v) || !length(v) || anyNA(v) || any(!is.finite(v)) ||
        any(if (open) v <= rule$lower else v < rule$lower) ||
        (!is.null(rule$upper) && any(if (open) v >= rule$upper else v > rule$upper)) ||
        (isTRUE(rule$whole) && any(v != round(v)))
      if (bad) problems[[id]] <- sprintf("%s must be %s.", label(method, s$argument), rule$what)
    }
  }
  a <- values$ABGD
  if (!is.null(a) && is.null(problems$ABGD_prior_min) && is.null(problems$ABGD_prior_max) &&
      a$prior_min >= a$prior_max) {
    problems$ABGD_prior_max <- sprintf("%s must be larger than %s (%s).", label("ABGD", "prior_max"),
                                       label("ABGD", "prior_min"), app_format_numbers(a$prior_min))
  }
  b <- values$bGMYC
  if (!is.null(b) && is.null(problems$bGMYC_n_iter) && is.null(problems$bGMYC_burnin) &&
      b$burnin >= b$n_iter) {
    problems$bGMYC_burnin <- sprintf("%s must be smaller than %s (%s).", label("bGMYC", "burnin"),
                                     label("bGMYC", "n_iter"), app_number(b$n_iter))
  }
  problems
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
app_job <- function(dir, data, methods, values, seed, outgroup = NULL) {
  relative <- function(slot) if (!is.null(data[[slot]])) data[[slot]]$file$relative
  settings <- app_changed_settings(values)
  # the outgroup roots the substitution tree of PTP and mPTP
  for (m in intersect(methods, c("PTP", "mPTP"))) {
    if (length(outgroup)) settings[[m]]$outgroup <- outgroup
  }
  job <- list(dir = file.path(dir, "data"), x = relative("alignment"), tree = relative("tree"),
       ultrametric = relative("ultrametric"), reference = relative("reference"),
       reference_species = if (!is.null(data$reference$partition)) data$reference$species
                           else if (is.null(data$reference)) data$alignment$records$reference,
       partitions = data$alignment$records$partitions,
       methods = methods, values = values, settings = settings, seed = seed, outgroup = outgroup,
       n_trees = c(ultrametric = length(data$ultrametric$trees), tree = length(data$tree$trees)),
       progress = file.path(dir, "progress.tsv"), output = file.path(dir, "run-output.txt"))
  job$run_settings <- app_run_settings(job)
  job
}

# The MCMC methods report their own progress on the console when verbose:
# bGMYC the share of each chain done, PTP's sampler a log-likelihood line
# every `report_every` steps. The run asks them to, so that the page can show
# how far they are; it changes nothing else in their results.
app_mcmc_methods <- c("bGMYC", "PTP", "mPTP")

app_run_settings <- function(job) {
  settings <- job$settings
  for (m in intersect(job$methods, app_mcmc_methods)) settings[[m]]$verbose <- TRUE
  settings
}

# Runs in the other process: it sees only the job, and the package through
# its exported functions.
app_run_job <- function(job) {
  setwd(job$dir)
  # each line: the step, its status, its seconds when done, the clock, and
  # how far the console output has come (what a step prints follows it)
  progress <- function(m) {
    seconds <- if (is.null(m$seconds)) "" else format(m$seconds)
    offset <- file.size(job$output)
    cat(paste(m$step, m$status, seconds, format(as.numeric(Sys.time()), digits = 15),
              if (is.na(offset)) 0 else offset, sep = "\t"), "\n", sep = "",
        file = job$progress, append = TRUE)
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
                        reference = reference, settings = job$run_settings, verbose = FALSE,
                        parallel = FALSE, seed = job$seed, partitions = job$partitions),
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

# ---- the queue -------------------------------------------------------------------

# Runs of all tabs share one queue: at most `cap` run at once, the others wait
# their turn in the order they were asked for. The queue lives in the server
# process, so that every tab sees the same one; a tab that closes leaves it.
app_queue <- function(cap = app_default_runs()) {
  q <- new.env(parent = emptyenv())
  q$cap <- cap
  q$running <- character()
  q$waiting <- character()
  q
}

# By default as many runs as the machine has cores: a run uses one core.
app_default_runs <- function() {
  cores <- suppressWarnings(parallel::detectCores(logical = TRUE))
  if (is.na(cores) || cores < 1L) 1L else as.integer(cores)
}

app_queue_join <- function(q, ticket) {
  if (!ticket %in% c(q$running, q$waiting)) q$waiting <- c(q$waiting, ticket)
  invisible(q)
}

# TRUE when `ticket` may start now (it is then counted as running).
app_queue_start <- function(q, ticket) {
  if (ticket %in% q$running) return(TRUE)
  if (length(q$waiting) && q$waiting[1L] == ticket && length(q$running) < q$cap) {
    q$waiting <- q$waiting[-1L]
    q$running <- c(q$running, ticket)
    return(TRUE)
  }
  FALSE
}

# How many runs wait before `ticket` (0 for the next one).
app_queue_ahead <- function(q, ticket) {
  at <- match(ticket, q$waiting)
  if (is.na(at)) 0L else at - 1L
}

app_queue_leave <- function(q, ticket) {
  q$waiting <- setdiff(q$waiting, ticket)
  q$running <- setdiff(q$running, ticket)
  invisible(q)
}

app_queue_words <- function(q, ticket) {
  ahead <- app_queue_ahead(q, ticket)
  sprintf(paste("Waiting for a free place: this server runs at most %s at once, and %s;",
                "yours starts by itself."),
          plural(q$cap, "run"),
          if (ahead == 0L) "yours is next" else sprintf("%s %s ahead of yours", plural(ahead, "run"),
                                                          if (ahead == 1L) "is" else "are"))
}

# ---- progress ------------------------------------------------------------------

# The progress file as a data frame (step, status, seconds, time, offset); a
# line being written as the app reads it is left for the next look.
app_read_progress <- function(path) {
  empty <- data.frame(step = character(), status = character(), seconds = numeric(),
                      time = numeric(), offset = numeric(), stringsAsFactors = FALSE)
  size <- file.size(path)
  if (is.na(size) || size == 0) return(empty)
  text <- readChar(path, size, useBytes = TRUE)
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  if (!endsWith(text, "\n")) lines <- utils::head(lines, -1L)
  parts <- strsplit(lines, "\t", fixed = TRUE)
  parts <- parts[lengths(parts) >= 2L]
  if (!length(parts)) return(empty)
  field <- function(k) suppressWarnings(as.numeric(vapply(parts, function(p) if (length(p) >= k) p[k] else NA_character_, "")))
  data.frame(step = vapply(parts, `[`, "", 1L), status = vapply(parts, `[`, "", 2L),
             seconds = field(3L), time = field(4L), offset = field(5L), stringsAsFactors = FALSE)
}

# The length of a method's MCMC as the run has it: steps per chain and the
# number of chains, from the settings given or else the function's defaults;
# NULL for a run without a sampler (PTP on many trees, or without support).
app_mcmc_plan <- function(method, job) {
  if (!method %in% app_mcmc_methods) return(NULL)
  trees <- job$n_trees[[if (method == "bGMYC") "ultrametric" else "tree"]]
  many <- length(trees) && trees > 1L
  own <- delimit_method_call(method, list(substitution = if (many) structure(list(), class = "multiPhylo")),
                             job$settings[[method]], 1L, FALSE)
  formal <- formals(getExportedValue("sorvaten", own$fn))
  value <- function(name) {
    v <- own$args[[name]]
    if (is.null(v)) eval(formal[[name]], baseenv()) else v
  }
  if (method == "bGMYC") {
    return(list(steps = value("n_iter"), chains = if (length(trees) && trees > 0L) trees else 1L))
  }
  if (!isTRUE(value("support"))) return(NULL)
  list(steps = value("n_iter"), chains = value("runs"), every = value("report_every"))
}

# The share of a method's MCMC done, read from what it printed since it
# started (`text`): bGMYC's "40%" lines, chain after chain, or the step
# counts of PTP's log-likelihood lines, run after run. NA before the first.
app_mcmc_share <- function(method, text, plan) {
  if (is.null(plan) || !nzchar(text)) return(NA_real_)
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  if (method == "bGMYC") {
    shares <- suppressWarnings(as.numeric(sub("^([0-9.]+)%$", "\\1", grep("^[0-9.]+%$", lines, value = TRUE))))
    if (!length(shares)) return(NA_real_)
    done_chains <- sum(shares >= 100) - (shares[length(shares)] >= 100)
    return(min(1, (done_chains + shares[length(shares)] / 100) / plan$chains))
  }
  ended <- grepl("^Minimum log-likelihood observed", lines)
  counted <- grepl("^[0-9]+ Log-L:", lines)
  if (!any(counted | ended)) return(NA_real_)
  runs_done <- sum(ended)
  last_end <- if (runs_done) max(which(ended)) else 0L
  current <- which(counted)
  current <- current[current > last_end]
  steps <- if (length(current)) as.numeric(sub(" .*", "", lines[current[length(current)]])) else 0
  min(1, (runs_done * plan$steps + steps) / (plan$steps * plan$chains))
}

# What a step printed since it started: the run's console output from the
# offset its start line gives.
app_step_output <- function(path, offset) {
  size <- file.size(path)
  if (is.na(size) || is.na(offset) || size <= offset) return("")
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, offset)
  bytes <- readBin(con, "raw", size - offset)
  bytes[bytes == as.raw(0L) | bytes > as.raw(127L)] <- charToRaw("?")
  rawToChar(bytes)
}

# The state of every step: the steps in the order they started, then the
# methods still waiting. `ended` is "running" while the run goes on, or how it
# ended ("done", "failed", "cancelled"), which is what a step that had started
# but not finished then gets. A running step of an MCMC method has the share
# done (`share`) and, from the time that share was reached, the seconds left
# (`left`); `seen` keeps, by step, when each share was first seen.
app_step_states <- function(progress, methods, ended = "running", job = NULL, seen = NULL,
                            now = as.numeric(Sys.time())) {
  steps <- unique(c(progress$step, methods))
  rows <- lapply(steps, function(step) {
    mine <- progress[progress$step == step, , drop = FALSE]
    done <- mine[mine$status == "done", , drop = FALSE]
    status <- if (nrow(done)) "done"
              else if (nrow(mine)) (if (ended == "running") "running" else ended)
              else if (ended == "running") "waiting" else "not run"
    share <- left <- NA_real_
    if (status == "running" && !is.null(job) && step %in% app_mcmc_methods) {
      plan <- app_mcmc_plan(step, job)
      share <- app_mcmc_share(step, app_step_output(job$output, mine$offset[1L]), plan)
      started <- mine$time[1L]
      if (!is.na(share) && share > 0 && !is.na(started)) {
        key <- paste(step, format(share))
        at <- if (!is.null(seen) && !is.null(seen[[key]])) seen[[key]] else now
        if (!is.null(seen)) seen[[key]] <- at
        left <- max(0, (at - started) / share - (now - started))
      }
    }
    data.frame(step = step, status = status,
               seconds = if (nrow(done)) done$seconds[1L] else NA_real_, share = share, left = left,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# "1 h 05 min", "4 min 10 s", "25 s"
app_duration <- function(seconds) {
  seconds <- round(seconds)
  if (seconds >= 3600) return(sprintf("%d h %02d min", seconds %/% 3600, (seconds %% 3600) %/% 60))
  if (seconds >= 60) return(sprintf("%d min %02d s", seconds %/% 60, seconds %% 60))
  sprintf("%d s", seconds)
}

app_progress_ui <- function(states) {
  if (is.null(states) || !nrow(states)) return(NULL)
  bars <- lapply(seq_len(nrow(states)), function(i) {
    s <- states[i, ]
    measured <- s$status == "running" && !is.na(s$share)
    bar <- switch(s$status,
                  done = list(100, "progress-bar progress-bar-success"),
                  running = if (measured) list(round(100 * s$share), "progress-bar")
                            else list(100, "progress-bar progress-bar-striped active"),
                  failed = list(100, "progress-bar progress-bar-danger"),
                  cancelled = list(100, "progress-bar progress-bar-warning"),
                  list(0, "progress-bar"))
    label <- switch(s$status,
                    done = sprintf("done in %s s", format(round(s$seconds, 1), nsmall = 1)),
                    running = if (measured) {
                      sprintf("%d%% done%s", floor(100 * s$share),
                              if (!is.na(s$left)) sprintf(", about %s left", app_duration(s$left)) else "")
                    } else "running",
                    failed = "failed", cancelled = "cancelled",
                    waiting = "waiting", "not run")
    shiny::div(class = "app-step", id = paste0("step-", s$step),
               shiny::strong(s$step), shiny::span(class = "app-help", paste0(" ", label)),
               shiny::div(class = "progress",
                          shiny::div(class = bar[[2]], role = "progressbar",
                                     `aria-valuenow` = as.integer(bar[[1]]), `aria-valuemin` = 0,
                                     `aria-valuemax` = 100, `aria-label` = paste(s$step, label),
                                     `aria-valuetext` = label,
                                     style = sprintf("width: %d%%", as.integer(bar[[1]])))))
  })
  shiny::tagList(shiny::h2(class = "app-section", "Progress"), bars)
}
