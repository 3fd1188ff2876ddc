// The sieve of Eratosthenes up to a million, twice.
#define EXPORT(name) __attribute__((export_name(name)))
#define N 1000000
static unsigned char composite[N + 1];

EXPORT("run") int run(void) {
  int count = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i <= N; ++i) composite[i] = 0;
    count = 0;
    for (int i = 2; i <= N; ++i) {
      if (composite[i]) continue;
      ++count;
      // Marking starts at i*i because smaller multiples were already marked by smaller primes; the
      // long long product avoids int overflow once i passes 46340.
      for (long long j = (long long)i * i; j <= N; j += i) composite[j] = 1;
    }
  }
  return count;
}
