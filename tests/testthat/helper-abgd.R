# A literal R transcription of the barcode-gap search (slopes and running
# means as full arrays, 0-based indices written as i + 1), used as an
# independent check of the native search.
abgd_ref_first_peak <- function(d, w, cm, P, X) {
  N <- length(d)
  M <- N - w
  s <- (d[(0:M) + w] - d[(0:M) + 1]) / (w - 1)
  S0 <- function(k) s[k + 1]
  D <- function(k) d[k + 1]
  k <- 1
  while (k < N && !(D(k) > P)) k <- k + 1
  pi <- if (N <= 1) cm[1] else if (k < N) cm[k] else cm[N]
  if (M <= 1) return(c(-1, -1))
  S <- S0(0)
  k <- 1
  while (k < M && D(w + k) <= P) {
    if (isTRUE(S0(k) > S)) S <- S0(k)
    k <- k + 1
  }
  if (k >= M) return(c(-1, -1))
  e <- k
  repeat {
    t <- e
    repeat {
      if (!isTRUE(S0(t + 1) >= S0(t))) break
      if (t + 1 == M) { t <- M; break }
      t <- t + 1
    }
    p <- t
    if (t < M) {
      best <- t
      j <- t
      while (j < M && j - best <= floor(w / 10)) {
        if (isTRUE(S0(j) > S0(best))) best <- j
        j <- j + 1
      }
      p <- best
    }
    l <- p
    if (w > 2) for (k in (w - 1):2) {
      if (l < N - 1 - k && D(l + k) - D(l + 1) > D(l + k - 1) - D(l)) l <- l + 1
    }
    mid <- (D(l) + D(l + 1)) / 2
    if (isTRUE(mid > 5.162 * pi) && isTRUE(S0(p) > X * S)) return(c(mid, l + 0.5))
    if (isTRUE(S0(p) > S) && pi >= cm[l + 1]) S <- S0(p)
    q <- l + 1
    if (q >= M) return(c(-1, -1))
    while (isTRUE(S0(q) >= S0(q + 1))) {
      q <- q + 1
      if (q == M) return(c(-1, -1))
    }
    e <- q
  }
}

abgd_ref_min_ws <- function(N) if (N > 10000) 1000 else if (N < 20) 1 else N %/% 10

abgd_ref_find <- function(d, P, X) {
  N <- length(d)
  wmin <- abgd_ref_min_ws(N)
  wmax <- N - 1
  no_gap <- c(if (N > 0) d[N] else 0, N + 0.5)
  step <- if (wmin <= 10) 1 else wmin %/% 10
  if (wmin > wmax) return(no_gap)
  cm <- numeric(N)
  cm[1] <- d[1]
  if (N > 1) for (k in 1:(N - 1)) cm[k + 1] <- (cm[k] * k + d[k + 1]) / (k + 1)
  last <- -1
  agree <- 0
  w <- wmin
  repeat {
    r <- abgd_ref_first_peak(d, w, cm, P, X)
    if (r[1] != -1 && abs(r[1] - last) < 0.1 * last) {
      agree <- agree + 1
      w <- w + step
      if (w > wmax || agree == 3) break
    } else {
      w <- w + step
      last <- r[1]
      agree <- 1
      if (w > wmax) break
    }
  }
  if (r[1] == -1) no_gap else r
}

# Groups of the graph that links every selected pair closer than `threshold`,
# numbered by their smallest member (0 for samples not selected).
abgd_ref_components <- function(m, threshold, members = seq_len(nrow(m))) {
  label <- integer(nrow(m))
  g <- 0L
  for (k in members) {
    if (label[k] != 0L) next
    g <- g + 1L
    label[k] <- g
    todo <- k
    while (length(todo)) {
      i <- todo[1]
      todo <- todo[-1]
      near <- members[m[i, members] < threshold & label[members] == 0L]
      label[near] <- g
      todo <- c(todo, near)
    }
  }
  label
}

abgd_ref_pairs <- function(m, members) {
  sub <- m[members, members, drop = FALSE]
  sort(t(sub)[lower.tri(sub)])
}

# The whole run, transcribed: gap of all samples, then recursive splitting.
abgd_ref_run <- function(m, priors, X) {
  n <- nrow(m)
  out <- list(initial = list(), recursive = list(), n_init = integer(), n_rec = integer())
  all_pairs <- abgd_ref_pairs(m, seq_len(n))
  for (P in priors) {
    gap <- abgd_ref_find(all_pairs, P, X)
    if (gap[2] == length(all_pairs) + 0.5) {
      out$initial[[length(out$initial) + 1]] <- rep(1L, n)
      out$recursive[[length(out$recursive) + 1]] <- rep(1L, n)
      out$n_init <- c(out$n_init, 1L)
      out$n_rec <- c(out$n_rec, 1L)
      break
    }
    label <- abgd_ref_components(m, gap[1])
    out$initial[[length(out$initial) + 1]] <- label
    out$n_init <- c(out$n_init, max(label))
    repeat {
      changed <- FALSE
      groups <- max(label)
      for (j in seq_len(groups)) {
        members <- which(label == j)
        pairs <- abgd_ref_pairs(m, members)
        if (length(pairs) <= 2) next
        sub_gap <- abgd_ref_find(pairs, P, X)
        if (sub_gap[2] == length(pairs) + 0.5) next
        sub <- abgd_ref_components(m, sub_gap[1], members)
        if (max(sub) <= 1) next
        nc <- max(label)
        for (g in 2:max(sub)) label[sub == g] <- nc + g - 1L
        changed <- TRUE
      }
      if (!changed) break
    }
    out$recursive[[length(out$recursive) + 1]] <- label
    out$n_rec <- c(out$n_rec, max(label))
    if (max(label) == 1) break
  }
  out
}

# Runs the routine on a file; returns the result or the error text, with the
# console and error-stream output.
abgd_routine <- function(path, pmin = 0.001, pmax = 0.1, steps = 10L, model = 1L, X = 1.5,
                         ratio = 2) {
  result <- NULL
  error <- NULL
  messages <- utils::capture.output(type = "message", {
    output <- utils::capture.output({
      result <- tryCatch(.Call(sorvaten:::abgd_run_call, path, pmin, pmax, as.integer(steps),
                               as.integer(model), X, ratio),
                         error = function(e) {
                           error <<- conditionMessage(e)
                           NULL
                         })
    })
  })
  list(result = result, error = error, output = output, messages = messages)
}

abgd_file <- function(lines, ext = ".txt") {
  path <- tempfile(fileext = ext)
  writeLines(lines, path)
  path
}

# A dist object of well separated groups: `sizes` samples per group,
# within-group distances near `within`, between-group near `between`.
abgd_groups_dist <- function(sizes, within = 0.005, between = 0.08, seed = 3) {
  set.seed(seed)
  group <- rep(seq_along(sizes), sizes)
  n <- length(group)
  m <- matrix(0, n, n)
  for (i in seq_len(n - 1)) for (j in (i + 1):n) {
    base <- if (group[i] == group[j]) within else between
    m[i, j] <- m[j, i] <- base * stats::runif(1, 0.9, 1.1)
  }
  dimnames(m) <- list(paste0("g", group, "_", seq_len(n)), paste0("g", group, "_", seq_len(n)))
  list(dist = stats::as.dist(m), group = group)
}
