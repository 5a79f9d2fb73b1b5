# The XML form of SPART is written as text and parsed once; it must give the
# document that adding the nodes one by one gives, and in seconds for
# thousands of samples.

test_that("SPART XML written as text is the document built node by node, also for many samples", {
  skip_if_not_installed("xml2")
  labels <- c("a&b", "c<d>", "e\"f", "plain", sprintf("s%04d", 1:1996))
  x <- delimitations(one = stats::setNames(rep(1:3, length.out = 2000), labels),
                     two = stats::setNames(rep(1:50, length.out = 2000), labels))
  p <- sorvaten:::spart_partitions(x)
  by_nodes <- tempfile(fileext = ".xml")
  xml2::write_xml(sorvaten:::spart_xml_nodes(p[], "Study & <co>", "2026-01-02"), by_nodes)
  by_text <- tempfile(fileext = ".xml")
  seconds <- system.time(sorvaten:::spart_write_xml(p, by_text, "Study & <co>", "2026-01-02"))[["elapsed"]]
  expect_identical(readLines(by_text), readLines(by_nodes))
  expect_lt(seconds, 5)
  back <- read_spart(by_text)
  expect_equal(back$table$label, labels)
})
