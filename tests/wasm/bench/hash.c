// FNV-1a over a 64 KiB buffer, many rounds.
#define EXPORT(name) __attribute__((export_name(name)))
static unsigned char buf[65536];

EXPORT("run") unsigned run(void) {
  // The fill is fixed, so each run hashes the same data: byte i is (i*31+7) mod 256, and i=1 gives
  // 38.
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(i * 31 + 7);
  unsigned h = 2166136261u;
  for (int round = 0; round < 150; ++round)
    for (unsigned i = 0; i < sizeof buf; ++i) h = (h ^ buf[i]) * 16777619u;
  // Returning h keeps the loop's work observable.
  return h;
}
