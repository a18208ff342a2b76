// Micro-benchmarks of the per-message bookkeeping around a reply: a log
// entry gathered as a worker gathers it, the printed envelope's entry as the
// read loop logs it, and the drawing and formatting of a random ID.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "models/data_object.hpp"
#include "models/printed.hpp"

namespace {

using namespace cardtable;

// Entries flushed together, as a worker flushes those of one turn of its
// event loop.
constexpr int entriesPerFlush = 32;

// For the benchmark's life the calling thread gathers its log with a flush
// hook, as a worker does, and its lines go to /dev/null.
class GatheredToNull {
 public:
  GatheredToNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    log::setDescriptorForTesting(fd_);
    log::gather({[](void* calls) { ++*static_cast<int*>(calls); }, nullptr, &hookCalls_});
  }
  ~GatheredToNull() {
    log::stopGathering();
    log::setDescriptorForTesting(STDERR_FILENO);
    if (fd_ >= 0) ::close(fd_);
  }
  GatheredToNull(const GatheredToNull&) = delete;
  GatheredToNull& operator=(const GatheredToNull&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Flushes every entriesPerFlush calls.
  void tick() {
    if (++entries_ % entriesPerFlush == 0) log::flush();
  }

 private:
  int fd_;
  int hookCalls_ = 0;
  int entries_ = 0;
};

// One plain entry, the read loop's second of a game.init.
void logEntry(benchmark::State& state) {
  GatheredToNull gathered;
  if (!gathered.ok()) {
    state.SkipWithError("/dev/null did not open");
    return;
  }
  for (auto _ : state) {
    log::print("Initializing game");
    gathered.tick();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(logEntry);

// The printed envelope's entry, printed first into a string of the thread's
// and then copied into the log.
void printedEntryCopied(benchmark::State& state) {
  GatheredToNull gathered;
  auto envelope = models::decodeDataObject(R"({"type":"game.init"})");
  if (!gathered.ok() || !envelope) {
    state.SkipWithError("no envelope or no /dev/null");
    return;
  }
  std::string line;
  for (auto _ : state) {
    line.clear();
    models::appendPrinted(line, *envelope);
    log::print(line);
    gathered.tick();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(printedEntryCopied);

// The same entry printed in place, as the read loop logs it.
void printedEntryInPlace(benchmark::State& state) {
  GatheredToNull gathered;
  auto envelope = models::decodeDataObject(R"({"type":"game.init"})");
  if (!gathered.ok() || !envelope) {
    state.SkipWithError("no envelope or no /dev/null");
    return;
  }
  for (auto _ : state) {
    log::printInPlace([&envelope](std::string& out) { models::appendPrinted(out, *envelope); });
    gathered.tick();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(printedEntryInPlace);

void uuidFormat(benchmark::State& state) {
  uuid::Bytes bytes = uuid::newBytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    uuid::Text text = uuid::format(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uuidFormat);

// The text a byte at a time, as on machines without SSE2.
void uuidFormatScalar(benchmark::State& state) {
  uuid::Bytes bytes = uuid::newBytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    uuid::Text text = uuid::formatScalar(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uuidFormatScalar);

void uuidNewBytes(benchmark::State& state) {
  for (auto _ : state) {
    uuid::Bytes bytes = uuid::newBytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uuidNewBytes);

}  // namespace
