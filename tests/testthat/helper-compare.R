# Shared fixtures of the comparison tests.

# A fitted result in the common shape, as the five methods return it.
fake_result <- function(method, labels, species, class = tolower(method), coassignment = NULL) {
  d <- data.frame(label = labels, species = match(species, unique(species)))
  structure(list(method = method, n_species = length(unique(species)), delimitation = d,
                 coassignment = coassignment), class = class)
}

# A delimitation frame from species named by label.
frame_of <- function(species) data.frame(label = names(species), species = unname(species))

# Two partitions are the same when numbering groups in order of first
# appearance makes them equal.
same_groups <- function(a, b) identical(match(a, unique(a)), match(b, unique(b)))

# The bundled example: its tree and true species.
example_tree <- function() {
  ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
}

example_truth <- function() {
  utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
}
