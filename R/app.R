# The web interface: a Shiny application for those who do not write R. It
# calls the same functions as a script (delimit(), consensus_delimitation(),
# the figure, write_spart()); no method logic lives here. The page's parts
# are built in this file, the uploads are read in app-data.R, the runs go
# to another R process in app-run.R, and the server ties them together in
# app-server.R.

# What the app needs beyond the package's own imports.
app_packages <- c("shiny", "callr")

#' Delimit species in the web browser
#'
#' Starts a local web application in which all methods can be run without
#' writing R: upload an aligned FASTA file (and, optionally, trees and known
#' species), tick the methods, run them, and read the comparison, the figure,
#' each method's own report and the consensus. The results can be downloaded
#' as CSV and SPART, the figure as PDF and PNG, together with an R script
#' that repeats the analysis and a paragraph for the methods section of a
#' paper.
#'
#' The analysis runs in a separate R process, so that the page stays
#' responsive, shows the progress of each method and can stop the run at
#' once. The app reads only the files that are uploaded to it, and nothing
#' typed into the page is run as code. Uploaded files and results are
#' deleted when the browser tab is closed.
#'
#' @section The tabs:
#' \describe{
#'   \item{Data}{upload the alignment, trees and known species, or use the
#'     example; a summary of the samples, sites, haplotypes and missing data,
#'     and the labels that do not match between the files.}
#'   \item{Methods}{the methods to run with their main settings (the
#'     package's defaults), which trees are used or built and how they are
#'     rooted, and an outgroup for PTP and mPTP: samples by their labels, or a
#'     species of the known species.}
#'   \item{Results}{one row per method: its number of species, its best
#'     split where that differs, its verdict in the words of
#'     [print.delimit()], the match ratio against the known species,
#'     and the agreement between the methods.}
#'   \item{Figure}{the standard figure ([plot.delimitations()]), with or
#'     without tip labels (left out when they could not be read).}
#'   \item{Each method}{every method's own print-out and plot.}
#'   \item{Consensus}{[consensus_delimitation()]: which methods vote and
#'     why the others do not, the methods the user leaves out, and the number
#'     of methods that must agree (by default the package's own, for the
#'     methods that vote).}
#'   \item{Downloads}{the delimitations as CSV and SPART (named after the
#'     alignment file or a title), the figure as PDF and PNG, the R script, the
#'     methods text, and one archive of all of them with the data as uploaded,
#'     whose script reruns the analysis from wherever it is unpacked.}
#' }
#'
#' @section Serving the page to a lab:
#' By default the page listens on 127.0.0.1, so that only the computer it
#' runs on can reach it. To serve a lab from a shared machine:
#' \itemize{
#'   \item start it with a fixed port and without a browser, e.g.
#'     `Rscript -e 'sorvaten::app(port = 8765, launch.browser = FALSE, max_runs = 4, max_upload_mb = 200)'`,
#'     under a service manager (systemd) that restarts it;
#'   \item `max_runs` caps the runs that go on at once, for all users
#'     together (by default the number of cores: each run uses one); further
#'     runs wait in a queue, and each user sees their place in it. Every run
#'     and every upload is read in an R process of its own, so allow memory
#'     for `max_runs` runs and a few reads at once;
#'   \item `max_upload_mb` caps the size of one uploaded file;
#'   \item keep the default `host = "127.0.0.1"` and put an ordinary web
#'     server in front of it, which adds the lab's login and HTTPS. With
#'     nginx, for instance, a `location` block with
#'     `proxy_pass http://127.0.0.1:8765;`, `proxy_http_version 1.1;`,
#'     `proxy_set_header Upgrade $http_upgrade;`,
#'     `proxy_set_header Connection "upgrade";` (the page talks over a
#'     WebSocket), `proxy_read_timeout 3600s;` (runs can be long) and
#'     `client_max_body_size` at least `max_upload_mb`. Listening on another
#'     address (`host = "0.0.0.0"`) instead lets anyone who can reach the
#'     machine use the page, with no login at all.
#' }
#' Each browser tab keeps its files in a folder of its own under R's
#' temporary folder, deleted when the tab closes.
#'
#' @param port The TCP port to listen on; `NULL` picks a free one.
#' @param launch.browser Open the page in the web browser (by default in
#'   interactive sessions).
#' @param host The address to listen on. The default, `"127.0.0.1"`, lets
#'   only this computer reach the app. Any other address (e.g. `"0.0.0.0"`)
#'   lets others on the network use it and upload files to it; the console
#'   says so when the app starts.
#' @param max_upload_mb The largest file that can be uploaded, in megabytes.
#' @param max_runs The most runs that go on at once, for all users of the
#'   page together; later ones wait in a queue. `NULL` (the default) allows
#'   as many as the machine has cores.
#' @return Nothing; the app runs until it is stopped (Ctrl-C or Esc in the
#'   console).
#' @seealso [delimit()], which the app runs.
#' @examples
#' if (interactive()) {
#'   app()
#' }
#' # from a shell: Rscript -e 'sorvaten::app(port = 8765, launch.browser = TRUE)'
#' @export
app <- function(port = NULL, launch.browser = interactive(), host = "127.0.0.1",
                max_upload_mb = 500, max_runs = NULL) {
  enter("app")
  missing <- app_packages[!vapply(app_packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    abort(sprintf("the web interface needs the package%s %s; install %s with install.packages(c(%s))",
                  if (length(missing) > 1L) "s" else "", paste(missing, collapse = " and "),
                  if (length(missing) > 1L) "them" else "it",
                  paste0('"', missing, '"', collapse = ", ")))
  }
  if (!is.null(port)) port <- check_count(port, "port", lower = 1, upper = 65535)
  launch.browser <- check_flag(launch.browser, "launch.browser")
  host <- check_string(host, "host")
  if (!nzchar(host)) arg_fail("host", "an address such as \"127.0.0.1\"")
  max_upload_mb <- check_number(max_upload_mb, "max_upload_mb", lower = 0, lower_open = TRUE)
  if (!is.null(max_runs)) max_runs <- check_count(max_runs, "max_runs", lower = 1)
  if (!app_is_loopback(host)) {
    message(sprintf(paste("sorvaten app: listening on %s, not only on this computer: anyone who can",
                          "reach it on the network can open the app and upload files to it"), host))
  }
  shiny::runApp(app_object(max_upload_mb, max_runs), port = port, launch.browser = launch.browser,
                host = host)
}

app_is_loopback <- function(host) {
  host %in% c("localhost", "::1") || grepl("^127\\.", host)
}

# The application object; inst/app/app.R serves it too, for the browser tests
# and shiny::runApp() on the folder.
app_object <- function(max_upload_mb = 500, max_runs = NULL) {
  queue <- app_queue(if (is.null(max_runs)) app_default_runs() else max_runs)
  server <- function(input, output, session) app_server(input, output, session, queue)
  shiny::shinyApp(app_ui(max_upload_mb), server,
                  onStart = function() {
                    shiny::addResourcePath("sorvaten-help", app_help_folder())
                    old <- options(shiny.maxRequestSize = max_upload_mb * 1024^2)
                    shiny::onStop(function() options(old))
                  })
}

# ---- the methods and their main settings -------------------------------------

app_methods <- c("ABGD", "ASAP", "GMYC", "bGMYC", "PTP", "mPTP")

app_method_help <- c(
  ABGD = "Finds the barcode gap in the pairwise distances of the alignment (Puillandre et al. 2012).",
  ASAP = "Ranks the single-linkage partitions of the distances by gap width and coalescent probability (Puillandre et al. 2021).",
  GMYC = "Finds where branching turns from speciation to coalescence on an ultrametric tree of the haplotypes (Pons et al. 2006).",
  bGMYC = "The Bayesian GMYC: samples thresholds and rates, and gives each species its co-assignment support (Reid and Carstens 2012). The slowest method.",
  PTP = "Poisson tree processes: one rate of substitution for all species, on a tree with branch lengths in substitutions (Zhang et al. 2013).",
  mPTP = "Multi-rate PTP: a rate of its own for every species (Kapli et al. 2017)."
)

# Each method's main settings: the argument of its function, a label, the
# kind of input and a short help; the default is read from the function
# itself, so the page always offers the package's defaults.
app_setting <- function(argument, label, help, choices = NULL, step = NULL, min = NULL,
                        several = FALSE) {
  list(argument = argument, label = label, help = help, choices = choices, step = step, min = min,
       several = several)
}

app_settings <- list(
  ABGD = list(
    app_setting("gap_width", "Relative gap widths", "Tried in turn until one finds a gap; lower values find narrower gaps. Separate them with commas.", several = TRUE),
    app_setting("prior_min", "Smallest prior", "The smallest largest-distance-within-species tried.", step = 0.001, min = 0),
    app_setting("prior_max", "Largest prior", "The largest one.", step = 0.01, min = 0),
    app_setting("model", "Distance", "Model of the pairwise distances.", choices = c("K80", "JC69", "TN93", "simple"))),
  ASAP = list(
    app_setting("model", "Distance", "p: the share of differing sites.", choices = c("p", "JC69", "K80")),
    app_setting("alpha", "Level of the coalescent test", "Nodes at or below it count as splits.", step = 0.01, min = 0)),
  GMYC = list(
    app_setting("alpha", "Level of the likelihood-ratio test", "Against one species for all samples.", step = 0.01, min = 0)),
  bGMYC = list(
    app_setting("n_iter", "Iterations", "Longer chains give steadier support values.", step = 1000, min = 1),
    app_setting("burnin", "Burn-in", "Iterations discarded at the start.", step = 1000, min = 0),
    app_setting("thin", "Thinning", "Keep every n-th iteration.", step = 1, min = 1)),
  PTP = list(
    app_setting("minbr", "Smallest branch length", "Only longer branches count.", step = 0.0001, min = 0),
    app_setting("alpha", "Level of the likelihood-ratio test", "Against one species for all samples.", step = 0.001, min = 0)),
  mPTP = list(
    app_setting("minbr", "Smallest branch length", "Only longer branches count.", step = 0.0001, min = 0),
    app_setting("alpha", "Level of the likelihood-ratio test", "Against one species for all samples.", step = 0.001, min = 0))
)

# The package's default of a setting: the one delimit() gives the method, or
# else the function's own default (the first of a vector of choices).
app_default <- function(method, setting) {
  own <- delimit_method_call(method, list(substitution = NULL), list(), NULL, FALSE)
  value <- own$args[[setting$argument]]
  if (is.null(value)) {
    value <- eval(formals(getExportedValue("sorvaten", own$fn))[[setting$argument]], baseenv())
  }
  if (!is.null(setting$choices)) value[[1L]] else value
}

app_format_numbers <- function(x) {
  paste(vapply(x, function(v) format(v, scientific = FALSE, drop0trailing = TRUE), ""), collapse = ", ")
}

# Numbers written in a text box, separated by commas or spaces; anything that
# is not a number gives NA, which the method's check refuses.
app_parse_numbers <- function(text) {
  if (!is.character(text) || length(text) != 1L || is.na(text)) return(NA_real_)
  parts <- strsplit(trimws(text), "[,;[:space:]]+")[[1L]]
  if (!length(parts)) return(NA_real_)
  suppressWarnings(as.numeric(parts))
}

app_input_id <- function(method, setting) paste0(method, "_", setting$argument)

# ---- the page ------------------------------------------------------------------

app_ui <- function(max_upload_mb = 500) {
  force(max_upload_mb)
  function(request) {
    shiny::fluidPage(
      title = "sorvaten: species delimitation", lang = "en",
      shiny::tags$head(shiny::tags$style(app_css), shiny::tags$script(shiny::HTML(app_js))),
      # landmarks and one level-one heading, for those who move through the
      # page by them
      shiny::tags$header(shiny::h1(class = "app-title", "sorvaten: species delimitation")),
      shiny::fluidRow(
        shiny::column(3, shiny::tags$aside(class = "well", `aria-label` = "Run",
          shiny::p("Upload your data on the Data tab, choose the methods on the Methods tab, then:"),
          shiny::actionButton("run", "Run the methods", class = "btn-primary"),
          shiny::actionButton("cancel", "Cancel", disabled = "disabled"),
          shiny::uiOutput("run_message"),
          shiny::uiOutput("progress")
        )),
        shiny::tags$main(class = "col-sm-9",
          shiny::tabsetPanel(
            id = "tabs",
            shiny::tabPanel("Data", app_data_panel(max_upload_mb)),
            shiny::tabPanel("Methods", app_methods_panel()),
            shiny::tabPanel("Results", app_results_panel()),
            shiny::tabPanel("Figure", app_figure_panel()),
            shiny::tabPanel("Each method", shiny::uiOutput("method_tabs")),
            shiny::tabPanel("Consensus", app_consensus_panel()),
            shiny::tabPanel("Downloads", app_downloads_panel())
          )
        )
      )
    )
  }
}

app_css <- "
.app-error { color: #a94442; background: #f2dede; border: 1px solid #ebccd1;
             border-radius: 4px; padding: 6px 10px; margin: 4px 0 12px; white-space: pre-wrap; }
.app-note { color: #8a6d3b; }
.app-help { color: #666; font-size: 90%; }
.app-method { border: 1px solid #ddd; border-radius: 4px; padding: 8px 12px; margin-bottom: 10px; }
.app-method .form-group { display: inline-block; vertical-align: top; width: 190px; margin-right: 12px; }
.app-step { margin-bottom: 6px; }
.app-step .progress { margin-bottom: 2px; height: 14px; }
.btn-file:focus-within, .btn:focus-visible, input:focus-visible, select:focus-visible {
  outline: 3px solid #1f5fbf; outline-offset: 2px; }
.app-help { color: #555; }
pre.shiny-text-output { white-space: pre-wrap; word-break: break-word; }
h1.app-title { font-size: 30px; margin: 20px 0 16px; }
h2.app-section { font-size: 18px; margin-top: 16px; }
main a, aside a { text-decoration: underline; }
main .nav-tabs a { text-decoration: none; }
"

# The run and cancel buttons are switched on and off by the server, so that a
# second click cannot start a second run.
app_js <- "
Shiny.addCustomMessageHandler('sorvaten-buttons', function(m) {
  document.getElementById('run').disabled = m.running;
  document.getElementById('cancel').disabled = !m.running;
});
// The boxes that show a chosen file's name are named for screen readers, as
// their inputs are.
$(document).on('shiny:connected', function() {
  document.querySelectorAll('.shiny-input-container input[type=text][readonly]').forEach(function(box) {
    var group = box.closest('.shiny-input-container');
    var label = group ? group.querySelector('label') : null;
    box.setAttribute('aria-label', 'File chosen for: ' + (label ? label.textContent.trim() : 'the upload'));
  });
});
// The downloads have nothing to hand out before a run.
Shiny.addCustomMessageHandler('sorvaten-downloads', function(m) {
  document.querySelectorAll('.shiny-download-link').forEach(function(link) {
    link.classList.toggle('disabled', !m.ready);
    link.setAttribute('aria-disabled', m.ready ? 'false' : 'true');
    if (m.ready) link.removeAttribute('tabindex'); else link.setAttribute('tabindex', '-1');
  });
});
// The file boxes say what the server made of a file: a refused one is not
// 'Upload complete', a removed one is gone, the example's files are named.
Shiny.addCustomMessageHandler('sorvaten-file', function(m) {
  var input = document.getElementById(m.id);
  if (!input) return;
  var group = input.closest('.form-group');
  var name = group ? group.querySelector('input[type=text]') : null;
  var bar = document.getElementById(m.id + '_progress');
  var fill = bar ? bar.querySelector('.progress-bar') : null;
  if (m.state === 'removed') {
    input.value = '';
    if (name) name.value = '';
    if (bar) bar.style.visibility = 'hidden';
  } else if (m.state === 'refused') {
    if (fill) { fill.textContent = 'Refused: see below'; fill.classList.add('progress-bar-danger'); }
  } else if (m.state === 'given') {
    if (name) name.value = m.name;
    if (bar) bar.style.visibility = 'hidden';
  }
});
"

app_data_panel <- function(max_upload_mb) {
  upload <- function(id, label, accept, help) {
    shiny::tagList(
      shiny::fileInput(id, label, accept = accept, width = "100%"),
      shiny::div(class = "app-help", help),
      shiny::uiOutput(paste0(id, "_message")),
      shiny::uiOutput(paste0(id, "_remove"))
    )
  }
  shiny::tagList(
    shiny::br(),
    shiny::actionButton("example", "Use the example data"),
    shiny::span(class = "app-help",
                " 60 simulated sequences of 8 species, their gene tree and the true species."),
    shiny::hr(),
    shiny::fluidRow(
      shiny::column(6,
        upload("alignment", "Sequences (FASTA, Phylip, NEXUS or BOLD's TSV)",
               c(".fasta", ".fas", ".fa", ".fna", ".txt", ".phy", ".phylip", ".nex", ".nexus", ".tsv"),
               sprintf(paste("Required. Up to %s MB. Sequences that are not aligned are aligned with MAFFT;",
                             "BOLD's records (BCDM TSV) give the sequences, the known species and the BINs."),
                       format(max_upload_mb))),
        upload("reference", "Known species (optional)", c(".csv", ".spart", ".xml", ".txt"),
               "A CSV file with columns label and species, or a SPART file (its first partition).")),
      shiny::column(6,
        upload("ultrametric", "Ultrametric tree(s) for GMYC and bGMYC (optional)",
               c(".nwk", ".newick", ".tre", ".tree", ".trees", ".nex", ".nexus", ".txt"),
               "Newick or NEXUS, one tree or many. Without it, a tree is built from the haplotypes."),
        upload("tree", "Tree(s) with substitutions per site for PTP and mPTP (optional)",
               c(".nwk", ".newick", ".tre", ".tree", ".trees", ".nex", ".nexus", ".txt"),
               "Newick or NEXUS, one tree or many. Without it, a tree is built from the haplotypes."))
    ),
    shiny::hr(),
    shiny::h2(class = "app-section", "Summary"),
    shiny::uiOutput("data_summary")
  )
}

app_methods_panel <- function() {
  method_box <- function(method) {
    inputs <- lapply(app_settings[[method]], function(s) {
      id <- app_input_id(method, s)
      default <- app_default(method, s)
      field <- if (s$several) {
        shiny::textInput(id, s$label, value = app_format_numbers(default))
      } else if (is.null(s$choices)) {
        shiny::numericInput(id, s$label, value = default, min = s$min, step = s$step)
      } else {
        shiny::selectInput(id, s$label, choices = s$choices, selected = default, selectize = FALSE)
      }
      shiny::div(class = "form-group", field, shiny::div(class = "app-help", s$help),
                 shiny::uiOutput(paste0(id, "_message")))
    })
    shiny::div(class = "app-method",
               shiny::checkboxInput(paste0("use_", method), shiny::strong(method), value = TRUE),
               shiny::div(class = "app-help", app_method_help[[method]]),
               shiny::div(inputs))
  }
  shiny::tagList(
    shiny::br(),
    lapply(app_methods, method_box),
    shiny::fluidRow(
      shiny::column(4, shiny::numericInput("seed", "Seed (ASAP, bGMYC, PTP and mPTP)", value = app_default_seed, step = 1),
                    shiny::div(class = "app-help", "The same seed gives the same results."),
                    shiny::uiOutput("seed_message"))),
    shiny::h2(class = "app-section", "Trees"),
    shiny::uiOutput("tree_plan"),
    shiny::h2(class = "app-section", "Outgroup of PTP and mPTP"),
    shiny::div(class = "app-help",
               paste("The neighbour-joining tree is unrooted. PTP and mPTP root it on an outgroup, a lineage",
                     "known to lie outside the others; without one, in the middle of its longest tip branch.",
                     "A rooted tree you upload keeps its own root, and the outgroup is then not used.",
                     "The outgroup's samples stay in the delimitation: they are delimited with the others,",
                     "usually as species of their own.")),
    shiny::radioButtons("outgroup_by", "Outgroup", inline = TRUE,
                        choices = c("No outgroup" = "none", "Samples, by their labels" = "labels",
                                    "A species of the known species" = "species"),
                        selected = "none"),
    # a list of the samples to pick from: labels with spaces or commas are
    # chosen as they are
    shiny::conditionalPanel("input.outgroup_by == 'labels'", shiny::uiOutput("outgroup_labels_ui")),
    shiny::conditionalPanel("input.outgroup_by == 'species'", shiny::uiOutput("outgroup_species_ui")),
    shiny::uiOutput("outgroup_message")
  )
}

app_results_panel <- function() {
  shiny::tagList(
    shiny::br(),
    shiny::uiOutput("results_intro"),
    shiny::tableOutput("results_table"),
    shiny::uiOutput("warnings"),
    shiny::conditionalPanel("output.has_result",
      shiny::h2(class = "app-section", "Agreement between the methods"),
      shiny::div(class = "app-help",
                 "Above the diagonal, the match ratio: the share of species that two methods delimit identically. Below it, the adjusted Rand index: how alike they group the pairs of samples (1 identical, about 0 unrelated)."),
      shiny::tableOutput("agreement_table"))
  )
}

app_figure_panel <- function() {
  shiny::tagList(
    shiny::br(),
    shiny::checkboxInput("tip_labels", "Show the tip labels", value = TRUE),
    shiny::div(class = "app-help",
               "The tree of all samples, one column per method, then the consensus of the Consensus tab and the known species. A species has one colour in every column."),
    shiny::uiOutput("figure_note"),
    shiny::plotOutput("figure", height = "auto")
  )
}

app_consensus_panel <- function() {
  shiny::tagList(
    shiny::br(),
    shiny::uiOutput("consensus_voters"),
    # the controls belong to a run's results, and go with them
    shiny::conditionalPanel("output.has_result",
      shiny::uiOutput("leave_out_ui"),
      shiny::numericInput("min_agree", "Methods that must put two samples together", value = NA,
                          min = 1, step = 1),
      shiny::div(class = "app-help",
                 "By default more than half of the methods that vote. The figure, the downloads and the R script use this consensus."),
      shiny::uiOutput("min_agree_message")),
    shiny::verbatimTextOutput("consensus_print"),
    shiny::tableOutput("consensus_table")
  )
}

app_downloads_panel <- function() {
  item <- function(id, label, help) {
    # disabled until a run has given something to download
    shiny::div(style = "margin-bottom: 10px;",
               shiny::downloadButton(id, label, class = "disabled", `aria-disabled` = "true", tabindex = "-1"),
               shiny::span(class = "app-help", help))
  }
  shiny::tagList(
    shiny::br(),
    shiny::uiOutput("downloads_note"),
    shiny::textInput("title", "Title of the study (optional)", width = "60%",
                     placeholder = "the name of the alignment file is used without one"),
    shiny::div(class = "app-help", "The project's name in the SPART files and the archive."),
    shiny::br(),
    item("download_all", "Everything (archive)",
         " the data as uploaded, the R script, the CSV, both SPART files, the figure and the methods text"),
    shiny::hr(),
    item("download_csv", "Delimitations (CSV)",
         paste(" one row per sample, one column per method (and its best split where it differs),",
               "the consensus and the known species; the numbers name species across the columns,",
               "they are not counts")),
    item("download_spart", "SPART (matricial)", " the exchange format of species partitions"),
    item("download_spart_xml", "SPART (XML)", ""),
    item("download_pdf", "Figure (PDF)", ""),
    item("download_png", "Figure (PNG)", ""),
    item("download_script", "R script", " repeats the analysis with the package's functions, on the files of a folder data/ beside it"),
    item("download_report", "Methods text", " a paragraph for a paper, with the references"),
    item("download_aligned", "Alignment (FASTA)", " the alignment the methods ran on, as the page aligned and trimmed it")
  )
}
