# Under AddressSanitizer (make sanitize), freed memory waits in a quarantine,
# so the resident size says nothing about leaks (the sanitizer reports those
# itself), and an address-space limit cannot hold its shadow memory.
under_address_sanitizer <- function() grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
