// The kernel's random bytes, as this machine's kernel gives them (from its
// vDSO where it has getrandom there): requests of every size come back
// filled, no two draws alike, from every thread; and where the kernel is
// new enough to have it, the vDSO's generator is the one in use.
#include "base/random.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace random = cardtable::random;

// Linux 6.11 put getrandom in the vDSO of x86-64.
bool kernelHasVdsoGetrandom() {
#if defined(__x86_64__)
  utsname name{};
  if (::uname(&name) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 11);
#else
  return false;
#endif
}

TEST(Random, FillsRequestsOfEverySizeWithFreshBytes) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{256}, std::size_t{4096},
                                 std::size_t{4097}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> a(size + 1, 0xA5);
    std::vector<std::uint8_t> b(size + 1, 0xA5);
    ASSERT_EQ(random::fill(a.data(), size), 0);
    ASSERT_EQ(random::fill(b.data(), size), 0);
    EXPECT_EQ(a[size], 0xA5) << "wrote past the request";
    if (size >= 16) {
      EXPECT_NE(a, b) << "two draws alike";
      // Every byte value turns up in a large draw; a missing fill would not.
      if (size >= (std::size_t{1} << 20)) {
        EXPECT_EQ(std::set<std::uint8_t>(a.begin(), a.end() - 1).size(), 256u);
      }
    }
  }
}

TEST(Random, ThreadsDrawApart) {
  constexpr int threads = 8;
  std::vector<std::array<std::uint8_t, 32>> drawn(threads);
  std::vector<int> errors(threads, -1);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] { errors[t] = random::fill(drawn[t].data(), drawn[t].size()); });
  for (auto& thread : running) thread.join();
  std::set<std::array<std::uint8_t, 32>> distinct;
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(errors[t], 0);
    distinct.insert(drawn[t]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads));
}

TEST(Random, TheVdsoGeneratorIsUsedWhereTheKernelHasIt) {
  if (!kernelHasVdsoGetrandom()) GTEST_SKIP() << "this kernel has no getrandom in its vDSO";
  EXPECT_TRUE(random::inProcess()) << "the vDSO's getrandom was not found or would not start";
}

}  // namespace
