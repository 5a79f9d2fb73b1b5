// Registration of the .Call routines. The table order is fixed; each method
// adds its routines at its place in it.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
SEXP rmptp_ml(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rmptp_mcmc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

static const R_CallMethodDef call_routines[] = {
    {"rmptp_ml", (DL_FUNC)&rmptp_ml, 9},
    {"rmptp_mcmc", (DL_FUNC)&rmptp_mcmc, 17},
    {nullptr, nullptr, 0}};

extern "C" void R_init_sorvaten(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
