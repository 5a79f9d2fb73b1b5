# The MCMC sampler against a transcription in R of the published algorithm,
# written from its description with naive data structures: same generator
# (erand48/nrand48 in 16-bit words), same moves, same weights. Branch lengths
# are multiples of 1/1024, so that both sides read and sum them exactly and
# the supports must agree to the last bits.

lcg_env <- function(seed) {
  seed <- if (seed < 0) seed + 2^32 else seed
  env <- new.env()
  env$s <- c(0x330E, seed %% 65536, seed %/% 65536)
  env
}
lcg_step <- function(env) {
  s <- env$s
  r0 <- 0xE66D * s[1] + 0xB
  r1 <- 0xE66D * s[2] + 0xDEEC * s[1] + r0 %/% 65536
  r2 <- 0xE66D * s[3] + 0xDEEC * s[2] + 0x5 * s[1] + r1 %/% 65536
  env$s <- c(r0 %% 65536, r1 %% 65536, r2 %% 65536)
}
erand <- function(env) {
  lcg_step(env)
  sum(env$s * 2^c(-48, -32, -16))
}
nrand <- function(env) {
  lcg_step(env)
  env$s[3] * 32768 + env$s[2] %/% 2
}

mc_ll <- function(n, x) if (n == 0 || x < .Machine$double.xmin) 0 else n * (log(n) - 1 - log(x))
mc_aic <- function(logl, k, n) {
  kk <- if (k > 1) k + 1 else k
  2 * kk - 2 * logl + (2 * kk * (kk + 1)) / (n - kk - 1)
}

# The tree as node arrays, children in text order, counts as the reader makes them.
mc_tree <- function(phy, minbr) {
  nt <- ape::Ntip(phy)
  n <- nt + phy$Nnode
  t <- list(n = n, root = nt + 1L, left = integer(n), right = integer(n), parent = integer(n),
            len = numeric(n), minbr = minbr)
  for (v in (nt + 1L):n) {
    rows <- which(phy$edge[, 1] == v)
    t$left[v] <- phy$edge[rows[1], 2]
    t$right[v] <- phy$edge[rows[2], 2]
  }
  t$parent[phy$edge[, 2]] <- phy$edge[, 1]
  t$len[phy$edge[, 2]] <- phy$edge.length
  post <- integer()
  visit <- function(v) {
    if (t$left[v]) {
      visit(t$left[v])
      visit(t$right[v])
    }
    post <<- c(post, v)
  }
  visit(t$root)
  t$post <- post
  t$ec <- integer(n); t$el <- numeric(n); t$leaves <- integer(n); t$maxsp <- integer(n)
  for (v in post) {
    if (!t$left[v]) {
      t$leaves[v] <- 1L; t$maxsp[v] <- 1L
      next
    }
    l <- t$left[v]; r <- t$right[v]
    t$leaves[v] <- t$leaves[l] + t$leaves[r]
    t$ec[v] <- t$ec[l] + t$ec[r]; t$el[v] <- t$el[l] + t$el[r]
    if (t$len[l] > minbr) { t$ec[v] <- t$ec[v] + 1L; t$el[v] <- t$el[v] + t$len[l] }
    if (t$len[r] > minbr) { t$ec[v] <- t$ec[v] + 1L; t$el[v] <- t$el[v] + t$len[r] }
    t$maxsp[v] <- if (t$ec[v] == 0) 1L else t$maxsp[l] + t$maxsp[r]
  }
  t$coal <- mapply(mc_ll, t$ec, t$el)
  t$sec <- integer(n); t$sel <- numeric(n)
  for (v in rev(post)) {
    if (!t$left[v]) next
    cnt <- t$sec[v]; len <- t$sel[v]
    for (c in c(t$left[v], t$right[v])) if (t$len[c] > minbr) { cnt <- cnt + 1L; len <- len + t$len[c] }
    t$sec[c(t$left[v], t$right[v])] <- cnt
    t$sel[c(t$left[v], t$right[v])] <- len
  }
  t
}

# The dynamic programme, entry k of node v at vec[[v]][k + 1, ].
mc_dp <- function(t, method) {
  vec <- vector("list", t$n)
  for (v in t$post) {
    m <- matrix(NA_real_, t$ec[v] + 1, 7,
                dimnames = list(NULL, c("sl", "cs", "sm", "ss", "li", "ri", "sc")))
    m[1, ] <- c(0, t$coal[v], rep(mc_ll(t$sec[v], t$sel[v]) + t$coal[v], 2), -1, -1, 1)
    if (t$left[v]) {
      l <- t$left[v]; r <- t$right[v]
      cl <- t$len[l] > t$minbr; cr <- t$len[r] > t$minbr
      o <- (if (cl) t$len[l] else 0) + (if (cr) t$len[r] else 0)
      for (i in which(!is.na(vec[[l]][, "sc"])) - 1) for (j in which(!is.na(vec[[r]][, "sc"])) - 1) {
        a <- vec[[l]][i + 1, ]; b <- vec[[r]][j + 1, ]
        k <- i + j + cl + cr
        sl <- a[["sl"]] + b[["sl"]] + o
        cs <- a[["cs"]] + b[["cs"]]
        u <- mc_ll(k + t$sec[v], t$sel[v] + sl)
        tt <- mc_ll(t$ec[v] - k, t$el[v] - sl)
        cand <- c(sl, cs, cs + u, u + tt, i, j, a[["sc"]] + b[["sc"]])
        old <- m[k + 1, ]
        key <- if (method) "sm" else "ss"
        if (is.na(old[["sc"]]) || cand[match(key, colnames(m))] > old[[key]]) m[k + 1, ] <- cand
      }
    }
    vec[[v]] <- m
  }
  vec
}

# One run of the sampler; returns the support of every inner node (post-order)
# and the extreme log-likelihoods.
mc_run <- function(t, method, seed, steps, burnin, start = c("ml", "null", "random")) {
  start <- match.arg(start)
  g <- lcg_env(seed)
  root <- t$root
  n_aic <- t$leaves[root] + 2L
  vec <- mc_dp(t, method)
  rv <- vec[[root]]
  key <- if (method) "sm" else "ss"
  c0 <- 0
  if (t$ec[root] > 1) for (k in 1:(t$ec[root] - 1)) {
    if (!is.na(rv[k + 1, "sc"]) && rv[k + 1, key] > rv[c0 + 1, key]) c0 <- k
  }
  species <- rv[[c0 + 1, "sc"]]
  aic_ml <- mc_aic(rv[[c0 + 1, key]], species, n_aic)
  event <- rep(1L, t$n); slot <- rep(0L, t$n)
  split <- integer(); merge <- integer()
  sp_app <- function(v) { split[length(split) + 1L] <<- v; slot[v] <<- length(split) - 1L }
  mg_app <- function(v) { merge[length(merge) + 1L] <<- v; slot[v] <<- length(merge) - 1L }
  both_species <- function(p) event[t$left[p]] == 1L && event[t$right[p]] == 1L
  fill <- function(v, entry) {
    slot[v] <<- -1L
    split_here <- if (is.null(entry)) event[v] == 0L else vec[[v]][entry + 1, "li"] != -1
    if (!split_here) {
      event[v] <<- 1L
      if (t$ec[v] > 0) sp_app(v)
      return()
    }
    event[v] <<- 0L
    fill(t$left[v], if (is.null(entry)) NULL else vec[[v]][entry + 1, "li"])
    fill(t$right[v], if (is.null(entry)) NULL else vec[[v]][entry + 1, "ri"])
    if (both_species(v) && t$ec[v] > 0) mg_app(v)
  }
  spec_n <- 0; spec_l <- 0; coal_n <- 0; coal_l <- 0; coal_sum <- 0
  if (start == "null") {
    sp_app(root)
    species <- 1
    coal_n <- t$ec[root]; coal_l <- t$el[root]; coal_sum <- cur <- t$coal[root]
  } else if (start == "random") {
    sofar <- 1; cap <- t$maxsp[root]
    target <- nrand(g) %% (if (t$maxsp[root]) t$maxsp[root] else t$leaves[root]) + 1
    roots <- integer()
    walk <- function(v) {
      go <- if (t$ec[v] == 0) FALSE else {
        cc <- cap - t$maxsp[v] + 1
        if (sofar < target && (cc < target || erand(g) >= 0.5)) {
          event[v] <<- 0L; sofar <<- sofar + 1; TRUE
        } else {
          event[v] <<- 1L; cap <<- cc; FALSE
        }
      }
      if (!go) { roots <<- c(roots, v); return() }
      if (erand(g) >= 0.5) { walk(t$left[v]); walk(t$right[v]) } else { walk(t$right[v]); walk(t$left[v]) }
    }
    walk(root)
    coal_n <- 0; coal_l <- 0; coal_sum <- 0
    for (v in roots) { coal_n <- coal_n + t$ec[v]; coal_l <- coal_l + t$el[v]; coal_sum <- coal_sum + t$coal[v] }
    spec_n <- t$ec[root] - coal_n; spec_l <- t$el[root] - coal_l
    cur <- (if (method == 0) mc_ll(coal_n, coal_l) else coal_sum) + mc_ll(spec_n, spec_l)
    species <- length(roots)
    fill(root, NULL)
  } else {
    fill(root, c0)
    spec_n <- c0; spec_l <- rv[[c0 + 1, "sl"]]
    if (method) {
      cur <- rv[[c0 + 1, "sm"]]; coal_sum <- cur - mc_ll(c0, spec_l)
    } else {
      cur <- rv[[c0 + 1, "ss"]]; coal_n <- t$ec[root] - c0; coal_l <- t$el[root] - spec_l
    }
  }
  lo <- hi <- cur
  weight <- numeric(t$leaves[root] + 1)
  if (burnin == 1) weight[species + 1] <- weight[species + 1] - mc_aic(cur, species, n_aic)
  inner <- t$post[t$left[t$post] > 0]
  mstart <- rep(0, t$n); wstart <- numeric(t$n); ssum <- numeric(t$n)
  mstart[inner] <- ifelse(event[inner] == 1L, -1, burnin - 1)
  W <- 0
  remove_at <- function(list_name, k) {
    lst <- get(list_name, inherits = TRUE)
    last <- lst[length(lst)]
    if (k != length(lst) - 1) { lst[k + 1] <- last; slot[last] <<- k }
    assign(list_name, lst[-length(lst)], inherits = TRUE)
  }
  do_split <- function(k) {
    v <- split[k + 1]; old <- length(split)
    rm_split(k)
    p <- t$parent[v]
    if (p && both_species(p)) { rm_merge(slot[p]); slot[p] <<- -1L }
    mg_app(v)
    event[v] <<- 0L
    if (t$ec[t$left[v]] > 0) { split[old] <<- t$left[v]; slot[t$left[v]] <<- old - 1L }
    if (t$ec[t$right[v]] > 0) sp_app(t$right[v])
  }
  do_merge <- function(k) {
    v <- merge[k + 1]; old_m <- length(merge)
    rm_merge(k)
    old_s <- length(split)
    sp_app(v)
    event[v] <<- 1L
    if (t$ec[t$left[v]] > 0) {
      pos <- slot[t$left[v]]
      split <<- split[seq_len(old_s)]
      split[pos + 1] <<- v; slot[v] <<- pos; slot[t$left[v]] <<- -1L
    }
    if (t$ec[t$right[v]] > 0) { rm_split(slot[t$right[v]]); slot[t$right[v]] <<- -1L }
    p <- t$parent[v]
    if (p && both_species(p)) {
      merge[old_m] <<- p; slot[p] <<- old_m - 1L
    }
  }
  rm_split <- function(k) {
    last <- split[length(split)]
    if (k != length(split) - 1) { split[k + 1] <<- last; slot[last] <<- k }
    split <<- split[-length(split)]
  }
  rm_merge <- function(k) {
    last <- merge[length(merge)]
    if (k != length(merge) - 1) { merge[k + 1] <<- last; slot[last] <<- k }
    merge <<- merge[-length(merge)]
  }
  cur_aic <- mc_aic(cur, species, n_aic)
  if (steps >= 2) for (i in 2:steps) {
    u <- erand(g)
    is_split <- (u >= 0.5 && length(split) > 0) || length(merge) == 0
    if (is_split) {
      F <- length(split); k <- nrand(g) %% F; v <- split[k + 1]; do_split(k); R <- length(merge)
    } else {
      F <- length(merge); k <- nrand(g) %% F; v <- merge[k + 1]; do_merge(k); R <- length(split)
    }
    l <- t$left[v]; r <- t$right[v]
    d <- (t$len[l] > t$minbr) + (t$len[r] > t$minbr)
    o <- 0
    if (t$len[l] > t$minbr) o <- o + t$len[l]
    if (t$len[r] > t$minbr) o <- o + t$len[r]
    sgn <- if (is_split) 1 else -1
    p_spec_n <- spec_n + sgn * d; p_spec_l <- if (is_split) spec_l + o else spec_l - o
    p_coal_n <- coal_n; p_coal_l <- coal_l; p_sum <- coal_sum
    if (method == 0) {
      p_coal_n <- coal_n - sgn * d; p_coal_l <- if (is_split) coal_l - o else coal_l + o
      prop <- if (p_spec_n != 0 && p_coal_n != 0) mc_ll(p_coal_n, p_coal_l) + mc_ll(p_spec_n, p_spec_l) else t$coal[root]
    } else {
      p_sum <- if (is_split) coal_sum - t$coal[v] + t$coal[l] + t$coal[r] else coal_sum - t$coal[l] - t$coal[r] + t$coal[v]
      prop <- if (p_spec_n == 0) t$coal[root] else p_sum + mc_ll(p_spec_n, p_spec_l)
    }
    p_species <- species + sgn
    if (prop > hi) hi <- prop
    if (i < burnin) lo <- hi else if (prop < lo) lo <- prop
    p_aic <- mc_aic(prop, p_species, n_aic)
    ratio <- (F / R) * exp(cur_aic - p_aic)
    if (i >= burnin) weight[p_species + 1] <- weight[p_species + 1] - p_aic
    if (erand(g) <= ratio) {
      if (is_split) {
        if (i < burnin) mstart[v] <- burnin else {
          mstart[v] <- i - 1; W <- W + exp(-0.5 * p_aic / aic_ml); wstart[v] <- W
        }
      } else {
        if (i >= burnin) { W <- W + exp(-0.5 * p_aic / aic_ml); ssum[v] <- ssum[v] + W - wstart[v] }
        mstart[v] <- -1
      }
      species <- p_species; spec_n <- p_spec_n; spec_l <- p_spec_l
      coal_n <- p_coal_n; coal_l <- p_coal_l; coal_sum <- p_sum; cur <- prop; cur_aic <- p_aic
    } else if (is_split) {
      do_merge(slot[v])
    } else {
      do_split(slot[v])
    }
  }
  s <- ssum[inner] + ifelse(mstart[inner] != -1, W - wstart[inner], 0)
  list(support = s / W, min = lo, max = hi)
}

mc_random_tree <- function(n) {
  phy <- ape::rtree(n, tip.label = paste0("t", seq_len(n)))
  phy$edge.length <- sample(c(0, 1, 2, 5, 10, 30, 60, 100, 200), nrow(phy$edge), replace = TRUE,
                            prob = c(1, 1, 2, 2, 3, 3, 2, 2, 1)) / 1024
  phy
}

test_that("supports and extremes of one run equal the transcription", {
  set.seed(77)
  for (case in 1:12) {
    phy <- mc_random_tree(sample(3:9, 1))
    path <- tempfile(fileext = ".nwk")
    ape::write.tree(phy, path, digits = 17)
    minbr <- if (case %% 3 == 0) 2.5 / 1024 else 1e-4
    method <- case %% 2
    start <- c("ml", "null", "random")[case %% 3 + 1]
    seed <- sample.int(1e6, 1) * (if (case %% 4 == 0) -1 else 1)
    steps <- 3000; burnin <- c(1, 0, 500)[case %% 3 + 1]
    out <- utils::capture.output(
      res <- .Call(sorvaten:::rmptp_mcmc, path, "", NULL, method, minbr, 1e-3, 0L, seed, 0L,
                   steps, 100000L, burnin, 1L, 0.95, as.integer(start == "null"),
                   as.integer(start == "random"), 0L))
    t <- mc_tree(phy, minbr)
    if (t$ec[t$root] == 0) next
    want <- mc_run(t, method, seed, steps, burnin, start)
    info <- paste(case, start, method, ape::write.tree(phy))
    expect_equal(res$support$support, want$support, tolerance = 1e-12, info = info)
    extremes <- sprintf(c("Minimum log-likelihood observed in mcmc run: %f",
                          "Maximum log-likelihood observed in mcmc run: %f"), c(want$min, want$max))
    expect_true(all(extremes %in% out), info = info)
  }
})
