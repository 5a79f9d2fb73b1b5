// Generator, label table, fatal exit and the test statistics of PTP.
#include "check.h"
#include "host/host.h"
#include "ptp/ptp.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

TEST_CASE("ptp: random_init and mptp_nrand48 follow srand48 and lrand48") {
  // The seeds lie around the 16-bit word boundary and at the ends of int, where a wrong split into
  // words or a wrong sign extension would show.
  const long seeds[] = {0, 1, 42, 12345, 65535, 65536, INT_MAX, -1, INT_MIN};
  for (long seed : seeds) {
    unsigned short state[3];
    random_init(state, static_cast<int>(seed));
    srand48(seed);
    bool same = true;
    // After the first mismatch `same` stays false and neither generator is stepped again, so each
    // seed reports one result.
    for (int i = 0; i < 2000; ++i) same = same && (mptp_nrand48(state) == lrand48());
    CHECK(same);
  }
}

TEST_CASE("ptp: mptp_erand48 and mptp_nrand48 follow erand48 and nrand48 on a shared state") {
  unsigned short mine[3], libc[3];
  random_init(mine, 987654321);
  srand48(987654321);
  // seed48 hands back the state srand48 made
  unsigned short* seeded = seed48(mine);
  for (int i = 0; i < 3; ++i) libc[i] = seeded[i];
  CHECK(libc[0] == 0x330E && libc[1] == (987654321 & 0xffff) && libc[2] == (987654321 >> 16));
  bool same = true;
  for (int i = 0; i < 5000; ++i) {
    // Mixing the two calls shows that both advance the same 48-bit state by one step, whichever
    // kind of number is drawn.
    if (i % 3 == 0)
      same = same && (mptp_nrand48(mine) == nrand48(libc));
    else
      same = same && (mptp_erand48(mine) == erand48(libc));
  }
  CHECK(same);
  CHECK(mine[0] == libc[0] && mine[1] == libc[1] && mine[2] == libc[2]);
}

TEST_CASE("ptp: hash table sizes, duplicates and lookups") {
  CHECK_EQ(hash_fnv(""), 0x84222325u);
  CHECK(hashtable_create(0) == nullptr);
  hashtable_t* one = hashtable_create(1);
  CHECK_EQ(one->table_size, 2u);
  hashtable_destroy(one, nullptr);
  hashtable_t* table = hashtable_create(5);
  // Five entries get 16 slots, not 8, so the table keeps more room than the next power of two.
  CHECK_EQ(table->table_size, 16u);

  pair_t pairs[] = {{"alpha", 0}, {"beta", 1}, {"alpha", 2}};
  CHECK_EQ(hashtable_insert(table, &pairs[0], hash_fnv("alpha"), hashtable_paircmp), 1);
  CHECK_EQ(hashtable_insert(table, &pairs[1], hash_fnv("beta"), hashtable_paircmp), 1);
  // A second "alpha" is turned away with 0 although its position differs: only the label decides,
  // and the count stays at 2.
  CHECK_EQ(hashtable_insert(table, &pairs[2], hash_fnv("alpha"), hashtable_paircmp), 0);
  CHECK_EQ(table->entries_count, 2);
  // The lookup is given the bare label, not a pair_t.
  pair_t* found = static_cast<pair_t*>(hashtable_find(table, (void*)"beta", hash_fnv("beta"), hashtable_paircmp));
  CHECK(found && found->position == 1);
  CHECK(hashtable_find(table, (void*)"gamma", hash_fnv("gamma"), hashtable_paircmp) == nullptr);
  // The pairs live on the stack, so no release function is passed for them.
  hashtable_destroy(table, nullptr);
}

// The limit covers the formatted text only; the prefix comes on top of the 511 characters.
TEST_CASE("ptp: fatal cuts its message to 511 characters") {
  std::string long_text(700, 'x');
  std::string message;
  try {
    fatal("%s", long_text.c_str());
  } catch (const host::Error& e) {
    message = e.what();
  }
  CHECK(message == "mPTP error: " + std::string(511, 'x'));
  try {
    fatal("Duplicate taxon (%s)\n", "t1");
  } catch (const host::Error& e) {
    message = e.what();
  }
  CHECK(message == "mPTP error: Duplicate taxon (t1)\n");
}

TEST_CASE("ptp: log-likelihood and corrected criterion") {
  // No edges or a zero sum gives 0, which keeps the logarithm of n divided by the sum away from
  // zero and from a division by zero.
  CHECK_EQ(loglikelihood(0, 5), 0.0);
  CHECK_EQ(loglikelihood(3, 0), 0.0);
  CHECK_EQ(loglikelihood(1, 1), -1.0);
  CHECK(std::fabs(loglikelihood(4, 2) - 4 * (std::log(2.0) - 1)) < 1e-12);
  // one species: one parameter; two species: two rates and the speciation rate
  CHECK(std::fabs(aic(-10, 1, 12) - (2 + 20 + 4.0 / 10)) < 1e-12);
  CHECK(std::fabs(aic(-10, 2, 12) - (6 + 20 + 24.0 / 8)) < 1e-12);
  // Two species mean three parameters, so the divisor is 4 - 3 - 1 = 0 and the criterion is
  // infinite.
  CHECK(std::isinf(aic(-10, 2, 4)));
  // From 32767 species on, 2k'(k' + 1) no longer fits 32 bits; the criterion
  // must go on growing with k as the formula does.
  for (int k : {32766, 32767, 40000, 1000000}) {
    const double kk = k + 1.0;
    // This sample size keeps the divisor n - kk - 1 positive, at k + 8. For k = 32767 the product
    // 2 x 32768 x 32769 is 2147549184, just above the largest 32-bit int.
    const int n = 2 * k + 10;
    const double expected = 2 * kk + 20 + 2 * kk * (kk + 1) / (n - kk - 1);
    CHECK(std::fabs(aic(-10, k, n) - expected) <= 1e-12 * expected);
  }
  CHECK(aic(-10, 32767, 70000) > aic(-10, 32766, 70000));
}

TEST_CASE("ptp: likelihood-ratio test and incomplete gamma") {
  double p = -1;
  // At this level a p just below 1 would already be significant, so the zeros below show the
  // special cases at work. A p of 2 marks a test that can't be made: the richer model fits worse,
  // or there are no degrees of freedom.
  opt_pvalue = 0.999;
  CHECK_EQ(lrt(-5, -5, 1, &p), 0);
  CHECK_EQ(p, 1.0);
  CHECK_EQ(lrt(-5, -6, 1, &p), 0);
  CHECK_EQ(p, 2.0);
  CHECK_EQ(lrt(-5, -1, 0, &p), 0);
  CHECK_EQ(p, 2.0);

  opt_pvalue = 0.05;
  // 2x at the 95% point of chi-square with one degree of freedom
  lrt(0, 3.841458820694124 / 2, 1, &p);
  CHECK(std::fabs(p - 0.05) < 1e-9);
  // two degrees of freedom: the upper tail at 2x is exp(-x)
  const double xs[] = {0.01, 0.3, 0.9, 1.5, 4.0, 12.0, 40.0};
  for (double x : xs) {
    lrt(0, x, 2, &p);
    CHECK(std::fabs(p - std::exp(-x)) < 1e-9);
  }
  opt_pvalue = 0.001;
  // A gain of 1 gives a statistic of 2 and p near 0.16, above the 0.001 level; a gain of 20 gives
  // 40 and a p far below it.
  CHECK_EQ(lrt(0, 1, 1, &p), 0);
  CHECK_EQ(lrt(0, 20, 1, &p), 1);

  // The third argument is the log-gamma of the second, which the caller must supply. A negative x
  // or a zero shape returns -1.
  CHECK_EQ(IncompleteGamma(0, 2, std::lgamma(2.0)), 0.0);
  CHECK_EQ(IncompleteGamma(-1, 2, std::lgamma(2.0)), -1.0);
  CHECK_EQ(IncompleteGamma(1, 0, 0), -1.0);
  // P(1, x) = 1 - exp(-x), on both sides of the series / fraction switch
  CHECK(std::fabs(IncompleteGamma(0.5, 1, 0) - (1 - std::exp(-0.5))) < 1e-9);
  CHECK(std::fabs(IncompleteGamma(3, 1, 0) - (1 - std::exp(-3.0))) < 1e-9);
  opt_pvalue = 0.001;
}
