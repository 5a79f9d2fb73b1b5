# The browser tests drive Debian's Chromium. Run as root, Chromium starts only
# without its sandbox; otherwise chromote reports a misleading "Cannot find an
# available port".
if (requireNamespace("chromote", quietly = TRUE)) {
  if (!nzchar(Sys.getenv("CHROMOTE_CHROME")) && file.exists("/usr/bin/chromium")) {
    Sys.setenv(CHROMOTE_CHROME = "/usr/bin/chromium")
  }
  chromote::set_chrome_args(c(chromote::default_chrome_args(), "--no-sandbox"))
}
