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
