// Purpose: the instruction counts of the jsonShape micro-benchmarks' `scan`
// and `message` stages on a machine without hardware counters. Does the
// work of one such benchmark (as hostileShape in micro.cpp does it: one
// FirstValue reused, the payload fed in 64 KiB pieces) a fixed number of
// times between two callgrind client requests, so that each benchmark gets
// a dump of its own; shape_ir.sh runs it under callgrind and prints the
// instructions per iteration. Outside valgrind the requests do nothing.
//
// Usage: cardtable-shape-ir [FILTER [ITERATIONS]]: the benchmarks whose name
// (jsonShape/<shape>/<stage>/<KiB>) contains FILTER, each ITERATIONS (3) times.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/scanner.hpp"
#include "json_shapes.hpp"
#include "models/data_object.hpp"
#include "models/printed.hpp"

namespace {

using namespace cardtable;

// One iteration of the stage, its result kept from the optimiser.
[[gnu::noinline]] void iteration(bool messageStage, json::FirstValue& value, std::string_view message,
                                 std::string& line) {
  if (!messageStage) {
    const bool ok = bench::scanInPieces(value, message);
    asm volatile("" : : "r"(ok) : "memory");
    return;
  }
  bench::scanInPieces(value, message);
  auto decoded = models::decodeDataObject(value.text());
  if (decoded) {
    line.clear();
    models::appendPrinted(line, *decoded);
  }
  asm volatile("" : : "r"(line.data()) : "memory");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view filter = argc > 1 ? argv[1] : "";
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 3;
  for (const bench::JsonShape& shape : bench::jsonShapes()) {
    for (const bool messageStage : {true, false}) {
      for (const std::size_t kib : {64, 1024}) {
        const std::string name =
            "jsonShape/" + std::string(shape.name) + (messageStage ? "/message/" : "/scan/") + std::to_string(kib);
        if (name.find(filter) == std::string::npos) continue;
        const std::string message = shape.make(kib * 1024);
        json::FirstValue value;
        std::string line;
        if (!bench::scanInPieces(value, message) || value.text().size() != message.size()) {
          std::fprintf(stderr, "%s: the message did not scan whole\n", name.c_str());
          return 1;
        }
        iteration(messageStage, value, message, line);  // warm
        CALLGRIND_ZERO_STATS;
        for (int i = 0; i < iterations; ++i) iteration(messageStage, value, message, line);
        CALLGRIND_DUMP_STATS_AT(name.c_str());
        std::printf("%s\n", name.c_str());
      }
    }
  }
  return 0;
}
