# The consensus on the web page. Which methods vote and the default number
# that must agree are the package's own rule (consensus_voters(),
# default_min_agree()); the page only lets the user leave methods out and
# change the number, and hands the same arguments to consensus_delimitation(),
# the figure, the downloads and the script.

# The arguments of consensus_delimitation() for what the page shows: the
# methods left out (those of the run only) and the number that must agree, or
# NULL for the default of the voters.
app_consensus_args <- function(res, leave_out, min_agree) {
  methods <- res$delimitations$methods
  leave_out <- intersect(as.character(leave_out), methods)
  min_agree <- if (is.numeric(min_agree) && length(min_agree) == 1L && !is.na(min_agree)) min_agree
  list(min_agree = min_agree, leave_out = if (length(leave_out)) leave_out)
}

# The voters and the default threshold for the methods left out.
app_voting <- function(res, leave_out = NULL) {
  voters <- consensus_voters(res$delimitations, leave_out)
  list(voters = voters, default = if (length(voters)) default_min_agree(length(voters)) else NA_integer_)
}

# The threshold control follows the voters: its range is 1 to their number,
# and its value their default.
app_update_threshold <- function(session, res, leave_out) {
  voting <- app_voting(res, intersect(as.character(leave_out), res$delimitations$methods))
  n <- length(voting$voters)
  shiny::updateNumericInput(session, "min_agree", value = if (n) voting$default else NA,
                            min = 1, max = max(1L, n))
}

# After a run: no method left out, and the default threshold.
app_reset_consensus <- function(session, res) {
  app_update_threshold(session, res, NULL)
}

# The methods the user may leave out: every method of the run but those that
# failed, which never vote.
app_leave_out_input <- function(res) {
  methods <- res$delimitations$methods
  failed <- setdiff(methods, consensus_voters(res$delimitations))
  choices <- setdiff(methods, failed)
  shiny::checkboxGroupInput("leave_out", "Leave out of the consensus", choices = choices,
                            selected = character(), inline = TRUE)
}

# Who voted, with what, and who did not and why: one row per method.
app_votes_table <- function(cons) {
  v <- cons$votes
  data.frame(Method = v$method, Votes = ifelse(v$voted, "yes", "no"),
             Species = ifelse(is.na(v$species), "", as.character(as.integer(v$species))),
             Why = ifelse(v$voted, v$conclusion,
                          ifelse(grepl("leave_out", v$conclusion, fixed = TRUE),
                                 "left out on this page", v$conclusion)),
             stringsAsFactors = FALSE, check.names = FALSE)
}

app_voters_ui <- function(res, args) {
  cons <- tryCatch(do.call(consensus_delimitation, c(list(res$delimitations), args)),
                   error = function(e) NULL)
  if (is.null(cons)) {
    voting <- app_voting(res, args$leave_out)
    return(shiny::p(sprintf("Methods that vote: %s.",
                            if (length(voting$voters)) paste(voting$voters, collapse = ", ") else "none")))
  }
  votes <- app_votes_table(cons)
  out <- votes$Method[votes$Votes == "no"]
  shiny::tagList(
    shiny::p(sprintf(paste("%d of %d methods vote, each with its best split: samples are together when",
                           "at least %d of them agree%s. First, is there evidence of more than one species",
                           "at all? %s."),
                     length(cons$methods), nrow(votes), cons$min_agree,
                     if (length(out)) sprintf("; %s did not vote", paste(out, collapse = ", ")) else "",
                     sentence_case(consensus_evidence_text(cons))), id = "consensus_rule"),
    shiny::tags$table(class = "table table-condensed", id = "votes_table",
      shiny::tags$thead(shiny::tags$tr(lapply(names(votes), shiny::tags$th))),
      shiny::tags$tbody(lapply(seq_len(nrow(votes)), function(i) {
        shiny::tags$tr(lapply(votes[i, ], function(cell) shiny::tags$td(cell)))
      }))))
}

# The table of consensus species under plain names, whole numbers as such.
app_consensus_table <- function(cons) {
  t <- cons$species_table
  data.frame(Species = as.integer(t$species), Samples = as.integer(t$size),
             "Methods that delimit it exactly" = as.integer(t$methods_exact),
             "Which" = t$methods,
             "Support" = ifelse(is.na(t$support), "", sprintf("%.2f", t$support)),
             stringsAsFactors = FALSE, check.names = FALSE)
}

# The consensus arguments as R code, for the script and the methods text:
# ", min_agree = 3, leave_out = c(\"ASAP\")"; nothing for the defaults.
app_consensus_code <- function(args) {
  parts <- c(if (!is.null(args$min_agree)) sprintf("min_agree = %d", as.integer(args$min_agree)),
             if (length(args$leave_out)) sprintf("leave_out = %s",
                                                 paste(deparse(as.character(args$leave_out)), collapse = "")))
  if (length(parts)) paste0(", ", paste(parts, collapse = ", ")) else ""
}
