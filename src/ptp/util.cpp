// Options, generator, label table, allocation and the fatal exit.
#include "ptp/ptp.h"

#include "host/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each initialiser has a twin in ptp_options_reset below; an option added here needs its line
// there too, or a reset leaves the last run's value.
const char* opt_treefile = nullptr;
const char* opt_outgroup = nullptr;
int opt_crop = 0;
int opt_method = 0;
double opt_minbr = 0.0001;
double opt_pvalue = 0.001;
int opt_quiet = 0;
int opt_seed = 0;
int opt_mcmc_steps = 0;
int opt_mcmc_sample = 0;
int opt_mcmc_burnin = 0;
int opt_mcmc_runs = 1;
double opt_mcmc_credible = 0.95;
int opt_mcmc_startnull = 0;
int opt_mcmc_startrandom = 0;
int opt_mcmc_startml = 0;

void ptp_options_reset() {
  opt_treefile = nullptr;
  opt_outgroup = nullptr;
  opt_crop = 0;
  opt_method = 0;
  opt_minbr = 0.0001;
  opt_pvalue = 0.001;
  opt_quiet = 0;
  opt_seed = 0;
  opt_mcmc_steps = 0;
  opt_mcmc_sample = 0;
  opt_mcmc_burnin = 0;
  opt_mcmc_runs = 1;
  opt_mcmc_credible = 0.95;
  opt_mcmc_startnull = 0;
  opt_mcmc_startrandom = 0;
  opt_mcmc_startml = 0;
}

// ---------------------------------------------------------------- generator

unsigned short global_xsubi[3];

// With these constants each step is x = a * x + c modulo 2^48, the recurrence of the POSIX drand48
// family.
static const uint64_t lcg_a = 0x5DEECE66DULL;
static const uint64_t lcg_c = 0xB;
static const uint64_t lcg_mask = (1ULL << 48) - 1;

static uint64_t lcg_advance(unsigned short* state) {
  uint64_t x = static_cast<uint64_t>(state[0]) | (static_cast<uint64_t>(state[1]) << 16) |
               (static_cast<uint64_t>(state[2]) << 32);
  // The product may pass 64 bits; unsigned arithmetic then drops multiples of 2^64, which the
  // 48-bit mask would drop anyway.
  x = (lcg_a * x + lcg_c) & lcg_mask;
  state[0] = static_cast<unsigned short>(x & 0xffff);
  state[1] = static_cast<unsigned short>((x >> 16) & 0xffff);
  state[2] = static_cast<unsigned short>((x >> 32) & 0xffff);
  return x;
}

void random_init(unsigned short* state, int seed) {
  uint32_t s = static_cast<uint32_t>(seed);
  // The seed fills the 32 bits above a fixed low word: seed 1 gives {0x330E, 1, 0}, and seed -1
  // gives 0xffff in both upper words.
  state[0] = 0x330E;
  state[1] = static_cast<unsigned short>(s & 0xffff);
  state[2] = static_cast<unsigned short>(s >> 16);
}

// The largest state, 2^48 - 1, still maps below 1, so the result lies in [0, 1).
double mptp_erand48(unsigned short* state) {
  uint64_t x = lcg_advance(state);
  // exact: x has 48 bits
  return static_cast<double>(x) * (1.0 / 281474976710656.0);
}

long mptp_nrand48(unsigned short* state) {
  uint64_t x = lcg_advance(state);
  // Keeps the upper 31 of the 48 bits, a value from 0 to 2^31 - 1.
  return static_cast<long>(x >> 17);
}

// ---------------------------------------------------------------- hash table

uint32_t hash_fnv(const char* text) {
  // FNV-1a in 64 bits, of which the low 32 are returned. Reading unsigned bytes keeps characters
  // above 127 from being sign-extended into the hash.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    hash ^= *p;
    hash *= 0x100000001b3ULL;
  }
  return static_cast<uint32_t>(hash);
}

hashtable_t* hashtable_create(uint64_t n) {
  if (n == 0) return nullptr;
  // The size is a power of two, so that a mask can pick the bucket, and at least twice n: n = 5
  // gives 16.
  uint64_t size = 1;
  while (size < 2 * n) size <<= 1;
  hashtable_t* table = new hashtable_t;
  table->table_size = static_cast<uint32_t>(size);
  table->buckets.resize(static_cast<size_t>(size));
  return table;
}

void* hashtable_find(hashtable_t* table, void* key, uint32_t hash, hashtable_cmp_t cmp) {
  for (const hashtable_t::entry_t& e : table->buckets[hash & (table->table_size - 1)])
    if (e.hash == hash && cmp(e.data, key)) return e.data;
  return nullptr;
}

int hashtable_insert(hashtable_t* table, void* data, uint32_t hash, hashtable_cmp_t cmp) {
  // the key of a stored pair is its label
  void* key = const_cast<char*>(static_cast<pair_t*>(data)->label);
  // A label already present leaves the table unchanged and returns 0; the new data is then not
  // stored, and hashtable_destroy will not release it.
  if (hashtable_find(table, key, hash, cmp)) return 0;
  table->buckets[hash & (table->table_size - 1)].push_back({hash, data});
  ++table->entries_count;
  return 1;
}

void hashtable_destroy(hashtable_t* table, void (*release)(void*)) {
  if (!table) return;
  if (release)
    for (auto& bucket : table->buckets)
      for (auto& e : bucket) release(e.data);
  delete table;
}

// Nonzero means equal, the reverse of strcmp, as hashtable_find expects of its cmp.
int hashtable_paircmp(void* pair, void* text) {
  return std::strcmp(static_cast<pair_t*>(pair)->label, static_cast<const char*>(text)) == 0;
}

// ---------------------------------------------------------------- allocation

void* xmalloc(size_t size) {
  // A zero size asks for one byte, so that a null result means failure and nothing else.
  void* p = std::malloc(size ? size : 1);
  if (!p) fatal("Unable to allocate enough memory.");
  return p;
}

void* xcalloc(size_t count, size_t size) {
  void* p = std::calloc(count ? count : 1, size ? size : 1);
  if (!p) fatal("Unable to allocate enough memory.");
  return p;
}

char* xstrdup(const char* text) {
  size_t n = std::strlen(text);
  char* p = static_cast<char*>(xmalloc(n + 1));
  std::memcpy(p, text, n + 1);
  return p;
}

char* xstrndup(const char* text, size_t n) {
  char* p = static_cast<char*>(xmalloc(n + 1));
  std::strncpy(p, text, n);
  p[n] = '\0';
  return p;
}

void fatal(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // A longer message is cut to 511 characters and its terminator.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  throw host::Error(std::string("mPTP error: ") + buffer);
}
