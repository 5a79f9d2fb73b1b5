// PTP and mPTP: process-wide options, the 48-bit generator, the label hash
// table, allocation wrappers and the fatal exit, and the declarations of the
// likelihood, the dynamic programme, the sampler and the repeated runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct rtree_s;
typedef struct rtree_s rtree_t;

// ---------------------------------------------------------------- options
// Every PTP routine sets all of them at the start of each call.
extern const char* opt_treefile;
extern const char* opt_outgroup;
extern int opt_crop;
extern int opt_method;
extern double opt_minbr;
extern double opt_pvalue;
extern int opt_quiet;
extern int opt_seed;
extern int opt_mcmc_steps;
extern int opt_mcmc_sample;
extern int opt_mcmc_burnin;
extern int opt_mcmc_runs;
extern double opt_mcmc_credible;
extern int opt_mcmc_startnull;
extern int opt_mcmc_startrandom;
extern int opt_mcmc_startml;

// Resets every option to the values of a plain maximum-likelihood call.
void ptp_options_reset();

// ---------------------------------------------------------------- generator
// The linear congruential generator of erand48/nrand48: three 16-bit words,
// least significant first.
extern unsigned short global_xsubi[3];
void random_init(unsigned short* state, int seed);
double mptp_erand48(unsigned short* state);
long mptp_nrand48(unsigned short* state);

// ---------------------------------------------------------------- hash table
uint32_t hash_fnv(const char* text);

struct pair_t {
  const char* label;
  long position;
};

struct hashtable_t {
  struct entry_t {
    uint32_t hash;
    void* data;
  };
  uint32_t table_size = 0;
  int entries_count = 0;
  std::vector<std::vector<entry_t>> buckets;
};

typedef int (*hashtable_cmp_t)(void* data, void* key);

hashtable_t* hashtable_create(uint64_t n);
void* hashtable_find(hashtable_t* table, void* key, uint32_t hash, hashtable_cmp_t cmp);
int hashtable_insert(hashtable_t* table, void* data, uint32_t hash, hashtable_cmp_t cmp);
void hashtable_destroy(hashtable_t* table, void (*release)(void*));
int hashtable_paircmp(void* pair, void* text);

// ---------------------------------------------------------------- allocation
void* xmalloc(size_t size);
void* xcalloc(size_t count, size_t size);
char* xstrdup(const char* text);
char* xstrndup(const char* text, size_t n);

// Ends the call with "mPTP error: " and the formatted text (cut to 511
// characters).
[[noreturn]] void fatal(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// ---------------------------------------------------------------- likelihood
double loglikelihood(int n, double x);
double aic(double logl, int k, int n);
int lrt(double nullmodel_logl, double ptp_logl, unsigned int df, double* pvalue);
double IncompleteGamma(double x, double alpha, double ln_gamma_alpha);

// ---------------------------------------------------------------- dynamic programme
#define EVENT_SPECIATION 0
#define EVENT_COALESCENT 1

struct dp_entry_t {
  double spec_length;
  double coal_sum;
  double score_multi;
  double score_single;
  int left_index;
  int right_index;
  int species_count;
  int filled;
};

// What a node keeps of an entry once its parent's vector is computed: only
// the way back down. The full entries of a node are needed only until then
// (and at the root), and a caterpillar-shaped tree has a quadratic number of
// them.
struct dp_link_t {
  int left_index;
  int right_index;
};

extern int delimited_species;
extern int coal_param_count;

void dp_init(rtree_t* root);
void dp_free(rtree_t* root);
void dp_set_pernode_spec_edges(rtree_t* root);
void dp_recurse(rtree_t* root, int method);
dp_link_t dp_link(const rtree_t* node, int entry);
void dp_ptp(rtree_t* root, int method);
void dp_get_stats(rtree_t* root, int method, double* best_logl, double* pvalue, int* lrt_passed,
                  int* species_count);
int multi_coalpopedgecount(rtree_t* node);
void multi_getcoalparamscount(rtree_t* node, int entry);

// ---------------------------------------------------------------- MCMC
void aic_mcmc(rtree_t* root, int method, unsigned short* state, double* min_logl, double* max_logl);
double random_delimitation(rtree_t* root, int* species, int* coal_edge_count, double* coal_length,
                           int* spec_edge_count, double* spec_length, double* coal_logl_sum,
                           unsigned short* state);
void multirun(rtree_t* root, int method);
