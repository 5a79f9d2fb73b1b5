# Shared helpers of the ASAP tests.

asap_dist <- function(seqs) {
  L <- nchar(seqs[1])
  codes <- unlist(lapply(seqs, utf8ToInt))
  .Call(sorvaten:::asap_dist_call, as.integer(codes), length(seqs), as.integer(L))
}

asap_run <- function(d, n, L = 100L, threshold = 0.01, window = 0.5, weight = 0.5, carried = 0L) {
  .Call(sorvaten:::asap_run_call, as.double(d), as.integer(n), as.integer(L), carried,
        threshold, window, weight)
}

# Row-order pair vector (d10, d20, d21, ...) from a symmetric matrix.
pair_vector <- function(m) m[upper.tri(m)]

# A symmetric distance matrix with exact values set pair by pair.
distance_matrix <- function(n, pairs, default) {
  m <- matrix(default, n, n)
  diag(m) <- 0
  for (p in pairs) m[p[1] + 1, p[2] + 1] <- m[p[2] + 1, p[1] + 1] <- p[3]
  m
}
