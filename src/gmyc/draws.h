// The gamma proposal draws and densities of the bGMYC sampler, from R's
// generator. (The host interface's rgamma and dgamma are not usable yet: the
// R math header renames their definitions.) Call only inside host::RngScope.
#pragma once

namespace gmyc {

double gamma_draw(double shape, double scale);
double gamma_log_density(double x, double shape, double scale);

}  // namespace gmyc
