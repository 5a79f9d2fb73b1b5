# Under AddressSanitizer (make sanitize), freed memory waits in a quarantine,
# so the resident size says nothing about leaks (the sanitizer reports those
# itself), and an address-space limit cannot hold its shadow memory.
under_address_sanitizer <- function() grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# R's heap in use (MB, after a full collection) and the resident size of this
# process (MB; NA where /proc is missing or under the sanitizer).
memory_in_use <- function() {
  heap <- sum(gc(full = TRUE)[, 2])
  statm <- "/proc/self/statm"
  rss <- if (file.exists(statm) && !under_address_sanitizer()) as.numeric(strsplit(readLines(statm), " ")[[1]][2]) * 4096 / 2^20 else NA
  c(heap = heap, rss = rss)
}
