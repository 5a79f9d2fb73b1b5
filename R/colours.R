# Colours for species: every plot of the package that fills species draws
# them from here, so one species reads the same everywhere.

# Up to eight species take the palette of Okabe and Ito (2008), made to stay
# apart for readers with any common colour-vision deficiency (its black is
# left out: borders and text are black); Tableau's palette, used before, has
# pairs that a deuteranope cannot tell apart (green #59A14F against red
# #E15759). Past eight no fixed palette stays distinct, so hues step by the golden angle (each new hue falls
# in the widest gap left by the earlier ones) while luminance and chroma cycle.
# Golden-angle hues nearly repeat after 8, 13 and 21 steps; cycles of 3
# luminances and 2 chromas make those near repeats differ in lightness or
# colourfulness, and consecutive species differ in all three.
species_colours <- function(n) {
  n <- check_count(n, "n")
  if (n <= 8L) {
    return(unname(grDevices::palette.colors(9L, "Okabe-Ito"))[-1L][seq_len(n)])
  }
  i <- seq_len(n) - 1L
  hue <- (20 + i * 137.50776) %% 360
  luminance <- c(72, 52, 62)[i %% 3L + 1L]
  # colours six apart share luminance and chroma, and their hues come close
  # again over hundreds of species: a small, well spread shift of luminance
  # keeps them apart
  luminance <- luminance + 8 * (((i %/% 6L) * 0.618034) %% 1 - 0.5)
  chroma <- c(55, 38)[i %% 2L + 1L]
  grDevices::hcl(hue, chroma, luminance, fixup = TRUE)
}

# Black or white, whichever reads better on each fill.
text_colour_on <- function(fill) {
  rgb <- grDevices::col2rgb(fill) / 255
  linear <- ifelse(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055)^2.4)
  luminance <- colSums(linear * c(0.2126, 0.7152, 0.0722))
  ifelse(luminance > 0.2, "black", "white")
}

# Colours darkened, where they are light, until text in them reads on white
# (relative luminance at most 0.3, about a 3:1 contrast); hue is kept.
readable_on_white <- function(colours) {
  rgb <- grDevices::col2rgb(colours) / 255
  linear <- ifelse(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055)^2.4)
  luminance <- colSums(linear * c(0.2126, 0.7152, 0.0722))
  scale <- pmin(1, 0.3 / pmax(luminance, 1e-9))
  linear <- sweep(linear, 2L, scale, `*`)
  rgb <- ifelse(linear <= 0.0031308, 12.92 * linear, 1.055 * linear^(1 / 2.4) - 0.055)
  grDevices::rgb(rgb[1L, ], rgb[2L, ], rgb[3L, ])
}
