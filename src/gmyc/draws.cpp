/*
 * Forwards gamma draws and log densities to Rmath, whose macros stay here.
 */
#include "gmyc/draws.h"

#include <Rmath.h>

namespace gmyc {

double gamma_draw(double shape, double scale) { return ::Rf_rgamma(shape, scale); }
double gamma_log_density(double x, double shape, double scale) { return ::Rf_dgamma(x, shape, scale, 1); }

}  // namespace gmyc
