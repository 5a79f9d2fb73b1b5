// Registration of the .Call routines. The table order is fixed; each method
// adds its routines at its place in it.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
SEXP abgd_run_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

static const R_CallMethodDef call_routines[] = {
    {"abgd_run_call", (DL_FUNC)&abgd_run_call, 7},
    {nullptr, nullptr, 0}};

extern "C" void R_init_sorvaten(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
