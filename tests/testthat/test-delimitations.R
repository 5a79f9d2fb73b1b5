test_that("species numbers are harmonised: one set of samples, one number", {
  # rows follow the first input (a, b, c, d); the second lists its samples in
  # another order and names its species with letters
  first <- data.frame(label = c("a", "b", "c", "d"), species = c(7, 7, 2, 5))
  second <- data.frame(label = c("d", "c", "b", "a"), species = c("x", "y", "y", "z"))
  third <- c(a = "p", b = "p", c = "q", d = "q")
  x <- delimitations(one = first, two = second, three = third)
  expect_identical(as.data.frame(x, numbers = "harmonised"),
                   data.frame(label = c("a", "b", "c", "d"), one = c(1L, 1L, 2L, 3L),
                              two = c(4L, 5L, 5L, 3L), three = c(1L, 1L, 6L, 6L)))
  expect_identical(as.data.frame(x, numbers = "harmonised"), x$table)
  # each column in its own numbers, as the methods' results give them: a
  # delimitation into one species reads 1, whatever its harmonised number
  lumped <- delimitations(x, all = c(a = 9, b = 9, c = 9, d = 9))
  expect_identical(lumped$table$all, rep(7L, 4))
  expect_identical(as.data.frame(lumped),
                   data.frame(label = c("a", "b", "c", "d"), one = c(1L, 1L, 2L, 3L),
                              two = c(1L, 2L, 2L, 3L), three = c(1L, 1L, 2L, 2L), all = rep(1L, 4)))
  expect_identical(x$n_species, c(one = 3L, two = 3L, three = 2L))
  expect_identical(x$methods, c("one", "two", "three"))
})

test_that("results are named by argument, else by method, and repeated names made unique", {
  labels <- c("a", "b", "c")
  gmyc_fit <- fake_result("GMYC", labels, c(1, 1, 2))
  asap_fit <- fake_result("ASAP", labels, c(1, 2, 3))
  x <- delimitations(asap_fit, gmyc_fit, asap_fit, mine = gmyc_fit, asap_fit,
                     label = frame_of(c(a = 1, b = 1, c = 1)))
  expect_identical(x$methods, c("ASAP", "GMYC", "ASAP.2", "mine", "ASAP.3", "label.2"))
  expect_identical(names(as.data.frame(x)), c("label", x$methods))
  # a "delimitations" object contributes all its methods, consensus too
  y <- delimitations(x, consensus_delimitation(x))
  expect_identical(y$methods, c(x$methods, "consensus"))
})

test_that("bad inputs are refused with a message that says what to do", {
  ok <- frame_of(c(a = 1, b = 2))
  cases <- list(
    list(quote(delimitations()), "at least one"),
    list(quote(delimitations(ok)), "argument 1 is a data frame and needs a name"),
    list(quote(delimitations(t = ok, 3:4)), "argument 2 is a vector and needs a name"),
    list(quote(delimitations(t = ok, list(a = 1))), "argument 2 is of class 'list'"),
    list(quote(delimitations(t = 1:2)), "named by sample label"),
    list(quote(delimitations(t = data.frame(label = "a", sp = 1))), "columns `label` and `species`"),
    list(quote(delimitations(t = data.frame(label = c("a", "a"), species = 1:2))),
         "delimitations(): `t` has duplicate labels: 'a' (samples 1 and 2)"),
    list(quote(delimitations(t = data.frame(label = c("a", NA), species = 1:2))),
         "`t` has 1 sample without a label (NA) at position 2"),
    list(quote(delimitations(t = data.frame(label = c("a", ""), species = 1:2))),
         "`t` has 1 sample with an empty label at position 2"),
    list(quote(delimitations(t = data.frame(label = c("a", "b"), species = c(1, NA)))),
         "no species for 'b'"),
    list(quote(delimitations(t = data.frame(label = character(0), species = integer(0)))),
         "holds no samples"),
    list(quote(delimitations(t = ok, support = list(u = diag(2)))), "`support` names 'u'"),
    list(quote(delimitations(t = ok, support = list(diag(2)))), "named list"),
    list(quote(delimitations(t = ok, support = list(t = diag(2)))), "needs the sample labels"),
    list(quote(delimitations(t = ok, support = list(t = matrix(2, 2, 2, dimnames = list(c("a", "b"), c("a", "b")))))),
         "between 0 and 1")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("missing samples are listed for each input, long lists cut short; extra ones are left out", {
  base <- frame_of(stats::setNames(rep(1, 10), letters[1:10]))
  fewer <- base[1:2, ]
  other <- frame_of(c(stats::setNames(rep(1, 9), letters[1:9]), z = 2))
  err <- tryCatch(delimitations(base = base, fewer = fewer, same = base[10:1, ], other = other),
                  error = conditionMessage)
  expect_match(err, "'fewer' lacks 8 of 'base': 'c', 'd', 'e', 'f', 'g' and 3 more", fixed = TRUE)
  expect_match(err, "'other' lacks 1 of 'base': 'j'", fixed = TRUE)
  expect_no_match(err, "'same'|not in")

  # extra labels in a later input (a taxonomy of more specimens) are ignored,
  # the same rule as match_ratio()'s for its reference
  wider <- frame_of(c(stats::setNames(c(1, 1, 2, 2, 2, 3, 3, 3, 3, 3), letters[1:10]), z = 4, y = 4))
  expect_message(x <- delimitations(base = base, wider = wider),
                 "delimitations(): 'wider': 2 labels are not among the samples, so left out: 'z', 'y'", fixed = TRUE)
  expect_identical(x$table$label, letters[1:10])
  expect_identical(x$n_species[["wider"]], 3L)
  expect_message(r <- match_ratio(x, setNames(wider$species, wider$label)),
                 "match_ratio(): `reference`: 2 labels are not among the samples, so left out", fixed = TRUE)
  expect_identical(r$match_ratio, c(0, 1))
  # a sample the reference lacks is unnamed, and left out of the comparison
  expect_message(partial <- match_ratio(x, setNames(wider$species, wider$label)[-1]), "left out")
  expect_identical(partial$unnamed, c(1L, 1L))
})

test_that("co-assignment is kept by method, in the order of the samples", {
  labels <- c("a", "b", "c")
  co <- matrix(c(1, 0.8, 0, 0.8, 1, 0.1, 0, 0.1, 1), 3, dimnames = list(labels, labels))
  fit <- fake_result("bGMYC", labels, c(1, 1, 2), coassignment = co)
  first <- frame_of(c(c = 1, b = 2, a = 2))
  x <- delimitations(first = first, fit)
  expect_identical(names(x$support), "bGMYC")
  expect_identical(x$support$bGMYC, co[c("c", "b", "a"), c("c", "b", "a")])
  # support given by hand, for a data frame input; rows in any order
  y <- delimitations(first = first, fit, support = list(first = co[3:1, 3:1]))
  expect_identical(y$support$first, x$support$bGMYC)
  expect_output(print(y), "With co-assignment support: bGMYC, first")
})

test_that("print shows samples, species per method and the agreement", {
  x <- delimitations(a = c(s1 = 1, s2 = 1, s3 = 2), b = c(s1 = 1, s2 = 2, s3 = 3))
  out <- capture.output(print(x))
  expect_match(out[1], "3 samples by 2 methods")
  expect_true(any(grepl("Match ratio", out)))
  expect_true(any(grepl("Adjusted Rand index", out)))
})

test_that("an error or warning names the function that raised it, not the one it was given to", {
  negative <- ape::read.tree(text = "((a:0.1,b:-0.1):1,(c:0.5,d:0.5):0.5);")
  expect_error(delimitations(G = gmyc(negative)),
               "^gmyc\\(\\): `tree` must have finite, non-negative branch lengths")
  zero <- ape::read.tree(text = "((a:0,b:0):1,(c:0.5,d:0.5):0.5);")
  expect_warning(delimitations(G = gmyc(zero)), "^gmyc\\(\\): `tree` has 2 zero-length tip branches")
  # inside a function of the package the outer name stays
  expect_error(plot(delimitations(a = c(x = 1, y = 2)), ape::read.tree(text = "(x:1,y:1);"),
                    reference = c(z = 1)),
               "^plot.delimitations\\(\\): `reference` names a species for none of the 2 samples")
  # and outside the package's functions nothing is named
  expect_error(sorvaten:::abort("plain"), "^plain$")
  expect_error(plot(delimitations(a = c(x = 1, y = 2))), "give the tree of the samples as `tree`")
})
