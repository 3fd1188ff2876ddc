// The WebAssembly side of host_call_bench, built with clang for wasm32-wasi: polls its
// inbox until a message's payload gives the number of calls N, makes 100 storage.get
// round trips through the host functions (a `call` and its `take`) to warm up, then N
// more, timed on the monotonic clock, and prints "calls=N ns=T errors=E". Then it sleeps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

__attribute__((import_module("tarvel"), import_name("call"))) unsigned tarvelCall(const void* ptr, unsigned len);
__attribute__((import_module("tarvel"), import_name("take"))) void tarvelTake(void* ptr);

static char reply[1 << 16];

// One round trip; the reply, cut to the buffer, is in `reply`.
static unsigned ask(const char* request) {
  unsigned n = tarvelCall(request, (unsigned)strlen(request));
  if (n >= sizeof reply) return 0;  // never the case for these operations
  tarvelTake(reply);
  reply[n] = '\0';
  return n;
}

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(void) {
  long n = 0;
  while (n <= 0) {
    ask("{\"op\":\"inbox.poll\",\"args\":{\"max\":1}}");
    const char* at = strstr(reply, "\"payload\":");
    if (at != NULL) {
      n = atol(at + 10);
    } else {
      struct timespec pause = {0, 10000000};
      nanosleep(&pause, NULL);
    }
  }
  const char* get = "{\"op\":\"storage.get\",\"args\":{\"key\":\"k\"}}";
  for (int i = 0; i < 100; i++) ask(get);
  long errors = 0;
  long long start = nowNs();
  for (long i = 0; i < n; i++)
    if (ask(get) == 0 || strncmp(reply, "{\"result\"", 9) != 0) errors++;
  long long took = nowNs() - start;
  printf("calls=%ld ns=%lld errors=%ld\n", n, took, errors);
  fflush(stdout);
  for (;;) sleep(3600);
}
