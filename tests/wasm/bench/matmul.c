// Dense matrix multiply of doubles.
#define EXPORT(name) __attribute__((export_name(name)))
#define N 160
static double a[N][N], b[N][N], c[N][N];

EXPORT("run") int run(void) {
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) a[i][j] = (i + j) % 7 * 0.5, b[i][j] = (i * j) % 5 * 0.25, c[i][j] = 0;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < N; ++i)
      for (int k = 0; k < N; ++k) {
        double x = a[i][k];
        for (int j = 0; j < N; ++j) c[i][j] += x * b[k][j];
      }
  double sum = 0;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) sum += c[i][j];
  // The sum is cut to an int so that the result can be returned as the export's value.
  return (int)sum;
}
