# The server of the web interface: one per browser tab. It keeps the tab's
# files in a folder of its own (deleted when the tab closes), reads each
# upload at once, starts one run at a time in another process and follows it,
# and draws and hands out the results.

app_server <- function(input, output, session, queue = app_shared_queue()) {
  dir <- tempfile("sorvaten-app-")
  dir.create(file.path(dir, "data"), recursive = TRUE)
  # the process of the run under way, outside the reactive graph
  run <- new.env(parent = emptyenv())
  state <- shiny::reactiveValues(data = list(), messages = list(), running = FALSE, reading = character(),
                                 steps = NULL, methods = NULL, job = NULL, result = NULL,
                                 warnings = character(), run_message = NULL, cleared = NULL)

  session$onSessionEnded(function() {
    if (!is.null(run$ticket)) app_queue_leave(queue, run$ticket)
    if (!is.null(run$proc)) run$proc$kill()
    for (r in as.list(reads)) r$proc$kill()
    unlink(dir, recursive = TRUE)
  })

  # A message next to an input, or next to the run button ("run"); NULL
  # clears it.
  say <- function(where, text) {
    messages <- shiny::isolate(state$messages)
    messages[where] <- list(text)
    state$messages <- messages
  }
  # Whatever goes wrong in an observer is shown in words, never left to end
  # the session.
  guard <- function(where, expr) {
    tryCatch(expr, error = function(e) say(where, app_error_words(e, where)))
  }
  # Results never outlive the data or the run they came from: they go, and
  # the page says why.
  clear_results <- function(why) {
    if (is.null(shiny::isolate(state$result))) return(invisible())
    state$result <- NULL
    state$warnings <- character()
    state$cleared <- why
  }
  buttons <- function(running) {
    session$sendCustomMessage("sorvaten-buttons", list(running = running))
  }

  # ---- data ----

  # The file is stored at once and read in another process; until it is,
  # the input says so and a run waits for it.
  reads <- new.env(parent = emptyenv())
  take <- function(slot, name, from) {
    data <- shiny::isolate(state$data)
    if (!is.null(reads[[slot]])) reads[[slot]]$proc$kill()
    taken <- unlist(lapply(data[setdiff(names(data), slot)], function(d) d$file$relative))
    taken <- c(taken, unlist(lapply(as.list(reads), function(r) r$file$relative)))
    file <- app_store(name, from, dir, slot, old = data[[slot]]$file, taken = taken)
    data[slot] <- list(NULL)
    state$data <- data
    say(slot, NULL)
    clear_results("the data changed")
    reads[[slot]] <- list(proc = app_start_read(slot, file), file = file, started = Sys.time())
    state$reading <- sort(unique(c(shiny::isolate(state$reading), slot)))
  }
  read_done <- function(slot, read) {
    data <- shiny::isolate(state$data)
    data[slot] <- list(read$value)
    state$data <- data
    say(slot, read$error)
    if (!is.null(read$error)) {
      clear_results("a file could not be read")
      # results the upload cleared are said to be gone for this reason
      if (!is.null(shiny::isolate(state$cleared))) state$cleared <- "a file could not be read"
      # a refused file is not kept: the input is empty again
      unlink(reads[[slot]]$file$path)
      session$sendCustomMessage("sorvaten-file", list(id = slot, state = "refused"))
    }
    rm(list = slot, envir = reads)
    state$reading <- setdiff(shiny::isolate(state$reading), slot)
  }
  shiny::observe({
    if (!length(state$reading)) return()
    shiny::invalidateLater(150)
    for (slot in shiny::isolate(state$reading)) guard(slot, {
      r <- reads[[slot]]
      outcome <- if (is.null(r)) list(value = NULL, error = NULL)
                 else app_read_outcome(r$proc, slot, r$file, r$started)
      if (!is.null(outcome)) read_done(slot, outcome)
    })
  })
  # Removes an uploaded file: its input is empty again, and results made
  # with it go.
  drop <- function(slot) {
    if (!is.null(reads[[slot]])) {
      reads[[slot]]$proc$kill()
      rm(list = slot, envir = reads)
      state$reading <- setdiff(shiny::isolate(state$reading), slot)
    }
    data <- shiny::isolate(state$data)
    if (!is.null(data[[slot]])) {
      f <- data[[slot]]$file
      unlink(unique(c(f$path, file.path(dirname(f$path), f$relative))))
      data[slot] <- list(NULL)
      state$data <- data
      clear_results("a file was removed")
    }
    say(slot, NULL)
    session$sendCustomMessage("sorvaten-file", list(id = slot, state = "removed"))
  }
  for (slot in names(app_slots)) local({
    slot <- slot
    shiny::observeEvent(input[[slot]], guard(slot, {
      upload <- input[[slot]]
      # only Shiny's own upload handler makes a data frame, with a file in
      # the temporary folder; anything else is not an upload
      if (is.data.frame(upload) && nrow(upload) >= 1L && app_is_upload(upload$datapath[1L])) {
        take(slot, upload$name[1L], upload$datapath[1L])
        app_drop_upload(upload$datapath[1L])
      }
    }))
    output[[paste0(slot, "_message")]] <- shiny::renderUI({
      if (slot %in% state$reading) {
        return(shiny::div(class = "app-help", role = "status",
                          sprintf("Reading '%s' ...", reads[[slot]]$file$name)))
      }
      app_message(c(state$messages[[slot]], app_unmatched(state$data, slot))[1L])
    })
    shiny::observeEvent(input[[paste0("remove_", slot)]], guard(slot, drop(slot)))
    output[[paste0(slot, "_remove")]] <- shiny::renderUI({
      given <- state$data[[slot]]
      if (is.null(given)) return(NULL)
      shiny::actionButton(paste0("remove_", slot), sprintf("Remove '%s'", given$file$name),
                          class = "btn-sm", title = sprintf("Remove the %s file",
                                                            tolower(app_input_labels[[slot]])))
    })
  })

  shiny::observeEvent(input$example, guard("alignment", {
    extdata <- function(f) system.file("extdata", f, package = "sorvaten")
    data <- shiny::isolate(state$data)
    if (!is.null(data$tree)) unlink(data$tree$file$path)
    data$tree <- NULL
    state$data <- data
    say("tree", NULL)
    say("alignment", NULL)
    example <- c(alignment = "example.fasta", ultrametric = "example_tree.nwk",
                 reference = "example_species.csv")
    for (slot in names(example)) {
      take(slot, example[[slot]], extdata(example[[slot]]))
      session$sendCustomMessage("sorvaten-file", list(id = slot, state = "given", name = example[[slot]]))
    }
    session$sendCustomMessage("sorvaten-file", list(id = "tree", state = "removed"))
  }))

  output$data_summary <- shiny::renderUI(app_summary_ui(app_data_facts(state$data)))
  output$tree_plan <- shiny::renderUI({
    outgroup <- app_outgroup(input, state$data)
    shiny::tags$ul(lapply(app_tree_plan(state$data, app_chosen_methods(input), outgroup$labels),
                          shiny::tags$li))
  })
  output$outgroup_labels_ui <- shiny::renderUI({
    samples <- rownames(state$data$alignment$alignment)
    if (is.null(samples)) {
      return(shiny::div(class = "app-help", "Upload the alignment (Data tab) to choose its samples."))
    }
    kept <- intersect(shiny::isolate(input$outgroup_labels), samples)
    shiny::selectizeInput("outgroup_labels", "Samples of the outgroup", choices = samples, selected = kept,
                          multiple = TRUE, width = "100%",
                          options = list(placeholder = "type to find samples by their labels"))
  })
  output$outgroup_species_ui <- shiny::renderUI({
    species <- app_species_names(state$data$reference)
    if (is.null(species)) {
      return(shiny::div(class = "app-help", "Upload the known species (Data tab) to choose one of them."))
    }
    choices <- sort(unique(as.character(species)))
    shiny::selectInput("outgroup_species", "Species of the outgroup", choices = choices,
                       selected = shiny::isolate(input$outgroup_species))
  })
  output$outgroup_message <- shiny::renderUI({
    error <- app_message(c(state$messages[["outgroup"]], app_outgroup(input, state$data)$error)[1L])
    if (!is.null(error)) return(error)
    if (!identical(input$outgroup_by, "none") && app_rooted_tree_given(state$data)) {
      shiny::p(class = "app-note", role = "status",
               "Your substitution tree is rooted: PTP and mPTP keep its root, and the outgroup is not used.")
    }
  })

  # ---- the run ----

  shiny::observeEvent(input$run, guard("run", {
    if (isTRUE(shiny::isolate(state$running))) {
      say("run", "A run is under way: wait for it to finish, or cancel it.")
      return(invisible())
    }
    app_clear_setting_messages(say)
    say("run", NULL)
    data <- shiny::isolate(state$data)
    if (length(shiny::isolate(state$reading))) {
      say("run", "A file is still being read (Data tab): run again once it is.")
      return(invisible())
    }
    if (is.null(data$alignment)) {
      say("run", "Upload an aligned FASTA file first (Data tab), or use the example data.")
      return(invisible())
    }
    methods <- app_chosen_methods(input)
    if (!length(methods)) {
      say("run", "Choose at least one method (Methods tab).")
      return(invisible())
    }
    # a rooted tree of the user's keeps its root: no outgroup goes to the run
    # (nor to its script)
    rooted <- any(c("PTP", "mPTP") %in% methods) && !app_rooted_tree_given(data)
    outgroup <- if (rooted) app_outgroup(input, data) else list()
    if (!is.null(outgroup$error)) {
      say("run", outgroup$error)
      return(invisible())
    }
    values <- app_setting_values(input, methods)
    problems <- app_check_settings(values)
    seed <- app_seed(input$seed)
    if (!is.numeric(seed) || is.na(seed) || seed != round(seed)) problems$seed <- "Seed: give a whole number."
    if (length(problems)) {
      for (id in names(problems)) say(id, problems[[id]])
      say("run", sprintf("Check the setting%s marked on the Methods tab: %s",
                         if (length(problems) > 1L) "s" else "", paste(unlist(problems), collapse = " ")))
      return(invisible())
    }
    clear_results("a new run started")
    say("outgroup", NULL)
    job <- app_job(dir, data, methods, values, seed, outgroup = outgroup$labels)
    job$outgroup_text <- outgroup$text
    # the run joins the queue of all tabs, and starts when its turn comes
    run$count <- (if (is.null(run$count)) 0L else run$count) + 1L
    run$ticket <- paste(session$token, run$count)
    app_queue_join(queue, run$ticket)
    run$proc <- NULL
    run$seen <- new.env(parent = emptyenv())
    run$data <- data
    unlink(job$progress)
    state$job <- job
    state$methods <- methods
    state$steps <- app_step_states(app_read_progress(job$progress), methods)
    state$running <- TRUE
    buttons(TRUE)
    start_if_free()
  }))

  start_if_free <- function() {
    if (!is.null(run$proc)) return(TRUE)
    if (!app_queue_start(queue, run$ticket)) {
      say("run", app_queue_words(queue, run$ticket))
      return(FALSE)
    }
    say("run", NULL)
    run$proc <- app_start_run(shiny::isolate(state$job))
    TRUE
  }

  finish <- function(ended, message = NULL) {
    state$steps <- app_step_states(app_read_progress(state$job$progress), state$methods, ended)
    state$running <- FALSE
    if (!is.null(run$ticket)) app_queue_leave(queue, run$ticket)
    run$ticket <- NULL
    run$proc <- NULL
    buttons(FALSE)
    say("run", message)
  }

  shiny::observe({
    if (!isTRUE(state$running)) return()
    shiny::invalidateLater(250)
    guard("run", {
      job <- shiny::isolate(state$job)
      methods <- shiny::isolate(state$methods)
      if (!start_if_free()) return(invisible())
      proc <- run$proc
      if (proc$is_alive()) {
        state$steps <- app_step_states(app_read_progress(job$progress), methods, job = job,
                                       seen = run$seen)
        return(invisible())
      }
      outcome <- app_run_outcome(proc)
      if (!is.null(outcome$error)) {
        about <- app_message_slot(outcome$error)
        words <- app_in_words(outcome$error, about,
                              if (!is.null(about)) run$data[[about]]$file$name)
        finish("failed", words)
        app_place_error(outcome$error, methods, say, words)
        return(invisible())
      }
      res <- outcome$result
      state$result <- list(res = res, data = run$data, job = job)
      state$cleared <- NULL
      state$warnings <- vapply(outcome$warnings, app_in_words, "", USE.NAMES = FALSE)
      finish("done")
      app_reset_consensus(session, res)
      shiny::updateTabsetPanel(session, "tabs", selected = "Results")
    })
  })

  shiny::observeEvent(input$cancel, guard("run", {
    if (!isTRUE(shiny::isolate(state$running))) return(invisible())
    if (!is.null(run$proc)) run$proc$kill()
    finish("cancelled", "The run was cancelled; no results are shown until the next run ends.")
  }))

  output$run_message <- shiny::renderUI(app_message(state$messages[["run"]]))
  output$progress <- shiny::renderUI(app_progress_ui(state$steps))
  for (method in app_methods) local({
    for (s in app_settings[[method]]) local({
      id <- app_input_id(method, s)
      output[[paste0(id, "_message")]] <- shiny::renderUI(app_message(state$messages[[id]]))
    })
  })
  output$seed_message <- shiny::renderUI(app_message(state$messages[["seed"]]))

  # ---- results ----

  result <- shiny::reactive(state$result)
  output$has_result <- shiny::reactive(!is.null(result()))
  shiny::outputOptions(output, "has_result", suspendWhenHidden = FALSE)

  output$results_intro <- shiny::renderUI({
    r <- result()
    if (is.null(r)) {
      cleared <- state$cleared
      return(shiny::tagList(
        if (!is.null(cleared)) shiny::p(class = "app-note", id = "results_cleared",
                                        sprintf("The earlier results were cleared: %s.", cleared)),
        shiny::p("Run the methods to see their results here.")))
    }
    d <- r$res$delimitations
    shiny::tagList(
      shiny::p(sprintf("%s delimited %d samples of '%s'.", paste(d$methods, collapse = ", "),
                       nrow(d$table), r$data$alignment$file$name)),
      app_results_words(r$res))
  })
  output$results_table <- shiny::renderTable({
    r <- result()
    shiny::req(r)
    app_results_table(r$res)
  }, striped = TRUE, align = "l")
  output$warnings <- shiny::renderUI({
    w <- state$warnings
    if (!length(w)) return(NULL)
    shiny::div(class = "app-note", shiny::strong("Warnings of the run:"),
               shiny::tags$ul(lapply(unique(w), shiny::tags$li)))
  })
  output$agreement_table <- shiny::renderTable({
    r <- result()
    shiny::req(r, length(r$res$delimitations$methods) > 1L)
    app_agreement_table(r$res)
  }, striped = TRUE)

  # The consensus as the page shows it: the voters and the threshold come
  # from the package's own rule, and the figure, the downloads and the script
  # use these same arguments.
  consensus_args <- shiny::reactive({
    r <- result()
    shiny::req(r)
    app_consensus_args(r$res, input$leave_out, input$min_agree)
  })
  shiny::observeEvent(input$leave_out, ignoreNULL = FALSE, {
    r <- shiny::isolate(result())
    if (!is.null(r)) app_update_threshold(session, r$res, input$leave_out)
  })
  consensus <- shiny::reactive({
    args <- consensus_args()
    r <- result()
    app_try(do.call(consensus_delimitation, c(list(r$res$delimitations), args)),
            fn = "consensus_delimitation", slot = "min_agree")
  })
  output$consensus_voters <- shiny::renderUI({
    r <- result()
    if (is.null(r)) return(shiny::p("Run the methods to see their consensus here."))
    app_voters_ui(r$res, consensus_args())
  })
  output$leave_out_ui <- shiny::renderUI({
    r <- result()
    shiny::req(r)
    app_leave_out_input(r$res)
  })
  output$min_agree_message <- shiny::renderUI(app_message(consensus()$error))
  output$consensus_print <- shiny::renderPrint({
    cons <- consensus()$value
    shiny::req(cons)
    print(cons)
  })
  output$consensus_table <- shiny::renderTable({
    cons <- consensus()$value
    shiny::req(cons)
    app_consensus_table(cons)
  }, striped = TRUE, align = "l")

  # the figure draws the consensus of the Consensus tab when it can be made
  figure_consensus <- shiny::reactive({
    if (is.null(consensus()$error)) consensus_args() else NULL
  })
  output$figure <- shiny::renderPlot({
    r <- result()
    shiny::req(r)
    app_draw_figure(r$res, r$data, input$tip_labels, figure_consensus())
  }, alt = shiny::reactive({
    r <- result()
    if (is.null(r)) "No figure yet: run the methods." else app_figure_alt(r$res, figure_consensus())
  }), height = function() {
    r <- result()
    if (is.null(r)) return(100)
    round(app_figure_size(r$res, input$tip_labels)$height * 80)
  })
  output$figure_note <- shiny::renderUI({
    r <- result()
    shiny::req(r)
    if (!app_labels_readable(r$res)) {
      shiny::p(class = "app-help", sprintf(
        "With %d samples the tip labels cannot be read, so they are left out; the CSV download names every sample.",
        nrow(r$res$delimitations$table)))
    }
  })

  output$method_tabs <- shiny::renderUI({
    r <- result()
    if (is.null(r)) return(shiny::p("Run the methods to see each one's report here."))
    methods <- names(r$res$fits)
    do.call(shiny::tabsetPanel, c(list(id = "method_tab"), lapply(methods, function(m) {
      shiny::tabPanel(m, shiny::verbatimTextOutput(paste0("print_", m)),
                      shiny::plotOutput(paste0("plot_", m), height = "500px"))
    })))
  })
  shiny::observe({
    r <- result()
    if (is.null(r)) return()
    for (m in names(r$res$fits)) local({
      fit <- r$res$fits[[m]]
      output[[paste0("print_", m)]] <- shiny::renderPrint(print(fit))
      # a method that failed has its message and nothing to draw
      output[[paste0("plot_", m)]] <- shiny::renderPlot(if (!inherits(fit, "delimit_failure")) graphics::plot(fit),
                                                        alt = app_method_plot_alt(m, fit))
    })
  })

  # ---- downloads ----

  shiny::observe({
    session$sendCustomMessage("sorvaten-downloads", list(ready = !is.null(result())))
  })
  output$downloads_note <- shiny::renderUI({
    if (is.null(result())) shiny::p(class = "app-note", "Run the methods first: the downloads hold its results.")
  })
  # Everything a download needs, read when it is asked for: the run, the
  # consensus of the page, the figure's labels and the project's name.
  finished <- function() {
    r <- shiny::isolate(state$result)
    if (is.null(r)) stop("run the methods first")
    r$consensus <- shiny::isolate(figure_consensus())
    r$tip_labels <- shiny::isolate(input$tip_labels)
    r$project <- app_project_name(shiny::isolate(input$title), r$data)
    r
  }
  download <- function(name, write) {
    shiny::downloadHandler(filename = function() name, content = function(file) write(finished(), file))
  }
  for (item in names(app_download_files)) local({
    item <- item
    output[[paste0("download_", item)]] <- download(app_download_files[[item]], function(r, file) {
      app_write_download(item, r, file)
    })
  })
  output$download_all <- shiny::downloadHandler(
    filename = function() app_archive_name(app_project_name(shiny::isolate(input$title),
                                                            shiny::isolate(state$result)$data)),
    content = function(file) app_write_archive(finished(), file))

  # for the tests: the session's folder, and the inputs still being read
  session$userData$dir <- dir
  session$userData$reading <- function() shiny::isolate(state$reading)
  invisible()
}

# The queue of runs that the tabs of one app share; the app made by
# app_object() has its own, with the cap given to app().
app_shared_queue <- local({
  queue <- NULL
  function() {
    if (is.null(queue)) queue <<- app_queue()
    queue
  }
})

# Shiny keeps an upload in a folder of its own under the temporary folder.
app_is_upload <- function(path) {
  is.character(path) && length(path) == 1L && !is.na(path) && file.exists(path) &&
    startsWith(normalizePath(path), paste0(normalizePath(tempdir()), .Platform$file.sep))
}

# The session keeps its own copy of an upload, so Shiny's goes at once.
app_drop_upload <- function(path) {
  # the session has usually moved the file already; its folder may remain
  folder <- dirname(path)
  if (!file.exists(path) && dir.exists(folder)) path <- folder
  if (!app_is_upload(path)) return(invisible())
  path <- normalizePath(path)
  temporary <- normalizePath(tempdir())
  if (path != normalizePath(folder)) unlink(path)
  folder <- normalizePath(folder)
  if (folder != temporary && !length(list.files(folder, all.files = TRUE, no.. = TRUE))) {
    unlink(folder, recursive = TRUE)
  }
}

app_message <- function(text) {
  if (is.null(text) || !length(text) || !nzchar(text[1L])) return(NULL)
  shiny::div(class = "app-error", role = "alert", text)
}

app_summary_ui <- function(summary) {
  if (!length(summary$facts)) {
    return(shiny::p("No data yet: upload an alignment, or use the example data."))
  }
  rows <- lapply(summary$facts, function(f) shiny::tags$tr(shiny::tags$th(f[1L]), shiny::tags$td(f[2L])))
  shiny::tagList(
    shiny::tags$table(class = "table table-condensed", id = "summary_table", shiny::tags$tbody(rows)),
    if (length(summary$mismatches)) {
      shiny::div(class = "app-note", shiny::strong("Labels that do not match between the files:"),
                 shiny::tags$ul(lapply(summary$mismatches, shiny::tags$li)))
    } else if (length(summary$facts) > 5L) {
      shiny::p("The labels of all files match.")
    }
  )
}

app_clear_setting_messages <- function(say) {
  for (method in app_methods) for (s in app_settings[[method]]) say(app_input_id(method, s), NULL)
  say("seed", NULL)
  say("outgroup", NULL)
}

# A failed run's message (`words`, as the page says it) also goes next to
# the input it is about: a setting named in backticks (of the methods the
# message names, or else of all the methods run that have it), the seed or
# the outgroup.
app_place_error <- function(message, methods, say, words = message) {
  named <- regmatches(message, gregexpr("`[^`]+`", message))[[1L]]
  named <- gsub("`", "", named)
  if ("seed" %in% named) say("seed", words)
  if (any(grepl("\\$outgroup$", named))) say("outgroup", words)
  mentioned <- methods[vapply(methods, function(m) grepl(sprintf("\\b%s\\b|\\b%s\\(\\)", m, tolower(m)), message),
                              logical(1))]
  for (method in if (length(mentioned)) mentioned else methods) {
    for (s in app_settings[[method]]) {
      if (s$argument %in% named) say(app_input_id(method, s), words)
    }
  }
}
