// A preloaded library that moves the wall clock of one process, and of nothing else, by
// an amount a test may change while the process runs: the machine's clock stays as it is.
//
// MURKELER_WALL_SHIFT_FILE names a file whose first 8 bytes are the shift in seconds (a
// signed 64-bit integer in the machine's byte order). The file is mapped once and read at
// every call, so a test that rewrites those bytes moves the clock at once. Only the wall
// clock moves (time, gettimeofday, clock_gettime and timespec_get for CLOCK_REALTIME and
// its coarse twin); the monotonic clocks are left alone, as a real clock step leaves them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

std::atomic<const volatile int64_t*> g_shift{nullptr};
std::atomic<bool> g_tried{false};

int64_t ShiftSeconds() {
  const volatile int64_t* shift = g_shift.load(std::memory_order_acquire);
  if (!shift && !g_tried.exchange(true)) {
    const char* path = std::getenv("MURKELER_WALL_SHIFT_FILE");
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      void* mapped = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
      close(fd);  // the mapping stays; the descriptor is not the process's to keep
      if (mapped != MAP_FAILED) {
        shift = static_cast<const volatile int64_t*>(mapped);
        g_shift.store(shift, std::memory_order_release);
      }
    }
  }
  return shift ? *shift : 0;
}

using ClockGettime = int (*)(clockid_t, timespec*);

int RealClockGettime(clockid_t clock, timespec* ts) {
  static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real(clock, ts);
}

bool IsWall(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* ts) noexcept {
  int rc = RealClockGettime(clock, ts);
  if (rc == 0 && IsWall(clock)) ts->tv_sec += ShiftSeconds();
  return rc;
}

int gettimeofday(struct timeval* tv, void* /*tz*/) noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

int timespec_get(timespec* ts, int base) noexcept {
  if (base != TIME_UTC || clock_gettime(CLOCK_REALTIME, ts) != 0) return 0;
  return base;
}

}  // extern "C"
