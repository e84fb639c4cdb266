#include "keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kolvek_engine {

namespace {

bool fill_random(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return true;
  // A kernel or a sandbox without getrandom: the device instead.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r > 0)
      got += static_cast<std::size_t>(r);
    else if (r == 0 || errno != EINTR)
      break;
  }
  ::close(fd);
  return got == n;
}

HashKey draw() {
  HashKey key;
  if (fill_random(&key, sizeof key)) return key;
  // Nothing random to be had: what differs from start to start (the
  // clock, the process, where the loader put this) is still no key a
  // client could know.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const HashKey mix{static_cast<std::uint64_t>(ts.tv_nsec) ^ reinterpret_cast<std::uintptr_t>(&ts),
                    static_cast<std::uint64_t>(ts.tv_sec) ^ static_cast<std::uint64_t>(::getpid())};
  key.k0 = siphash_word<2, 4>(mix, reinterpret_cast<std::uintptr_t>(&draw));
  key.k1 = siphash_word<2, 4>(mix, key.k0);
  return key;
}

}  // namespace

const HashKey process_hash_key = draw();

}  // namespace kolvek_engine
