#' sorvaten: species delimitation from DNA sequences and trees
#'
#' One package for five species-delimitation methods:
#' [abgd()] (Automatic Barcode Gap Discovery), [asap()] (Assemble Species by
#' Automatic Partitioning), [gmyc()] and [bgmyc()] (the generalized mixed
#' Yule-coalescent model and its Bayesian form) and [ptp()] (the Poisson tree
#' processes PTP and mPTP). Every method returns an object whose
#' `as.data.frame()` gives one row per sample with the columns `label` and
#' `species`.
#'
#' @keywords internal
#' @useDynLib sorvaten, .registration = TRUE
"_PACKAGE"
