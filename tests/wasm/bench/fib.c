// Naive recursion: calls and returns.
#define EXPORT(name) __attribute__((export_name(name)))

__attribute__((noinline)) static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

EXPORT("run") int run(void) { return fib(32); }
