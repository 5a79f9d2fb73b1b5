// Registration of the .Call routines, in their fixed table order. (This file
// sits at the top of src/, where R's package checks look for sources; the
// methods live in the subfolders.)
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
SEXP abgd_run_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP asap_run_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP asap_dist_call(SEXP, SEXP, SEXP);
SEXP C_gmyc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP C_gmyc_setup(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP C_gmyc_loglik(SEXP, SEXP, SEXP);
SEXP C_gmyc_loglik_params(SEXP, SEXP, SEXP);
SEXP C_gmyc_clusters(SEXP, SEXP);
SEXP C_gmyc_threshold_data(SEXP, SEXP);
SEXP C_bgmyc_mcmc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rmptp_ml(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rmptp_mcmc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

// The R classes of the routines' results that read compact native data.
void abgd_register_classes(DllInfo* dll);

static const R_CallMethodDef call_routines[] = {
    {"abgd_run_call", (DL_FUNC)&abgd_run_call, 7},
    {"asap_run_call", (DL_FUNC)&asap_run_call, 7},
    {"asap_dist_call", (DL_FUNC)&asap_dist_call, 3},
    {"C_gmyc", (DL_FUNC)&C_gmyc, 6},
    {"C_gmyc_setup", (DL_FUNC)&C_gmyc_setup, 6},
    {"C_gmyc_loglik", (DL_FUNC)&C_gmyc_loglik, 3},
    {"C_gmyc_loglik_params", (DL_FUNC)&C_gmyc_loglik_params, 3},
    {"C_gmyc_clusters", (DL_FUNC)&C_gmyc_clusters, 2},
    {"C_gmyc_threshold_data", (DL_FUNC)&C_gmyc_threshold_data, 2},
    {"C_bgmyc_mcmc", (DL_FUNC)&C_bgmyc_mcmc, 8},
    {"rmptp_ml", (DL_FUNC)&rmptp_ml, 9},
    {"rmptp_mcmc", (DL_FUNC)&rmptp_mcmc, 17},
    {nullptr, nullptr, 0}};

extern "C" void R_init_sorvaten(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  abgd_register_classes(dll);
}
