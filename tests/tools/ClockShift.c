/* Preloaded into a test process (LD_PRELOAD) to move its wall clock by
 * VANTRO_CLOCK_OFFSET seconds (signed, with a fraction when given: a clock
 * half a second on rounds its seconds the other way); the monotonic clocks
 * stay as they are.
 * Covers clock_gettime, gettimeofday and time. The real clock is read with the
 * system call itself, so nothing here depends on which library comes next in
 * the lookup order (a sanitizer runtime may sit there). */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static const long long kNanoseconds = 1000000000LL;
static long long g_offset; /* nanoseconds */

__attribute__((constructor)) static void ReadOffset(void) {
  const char* v = getenv("VANTRO_CLOCK_OFFSET");
  if (v) g_offset = (long long)(strtod(v, NULL) * (double)kNanoseconds);
}

static int IsWallClock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int r = (int)syscall(SYS_clock_gettime, id, ts);
  if (r == 0 && IsWallClock(id)) {
    long long ns = (long long)ts->tv_nsec + g_offset % kNanoseconds;
    long long sec = (long long)ts->tv_sec + g_offset / kNanoseconds;
    if (ns < 0) {
      ns += kNanoseconds;
      sec--;
    } else if (ns >= kNanoseconds) {
      ns -= kNanoseconds;
      sec++;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)ns;
  }
  return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  (void)tz;
  struct timespec ts;
  int r = clock_gettime(CLOCK_REALTIME, &ts);
  if (r == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return r;
}

time_t time(time_t* t) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (t) *t = ts.tv_sec;
  return ts.tv_sec;
}
