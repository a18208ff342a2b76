// Micro-benchmarks of the layers on the road of a game.init exchange: the
// HTTP upgrade head, the client's masked frames, the first JSON value of a
// message, the envelope decoder, the printed form for the log and the reply
// frame; the skipping of refused requests' chunked bodies; and the whole
// work of one message for each hostile shape of json_shapes.hpp, at two
// sizes so that the growth with size shows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.hpp"
#include "http/request.hpp"
#include "json/scanner.hpp"
#include "json_shapes.hpp"
#include "models/data_object.hpp"
#include "models/printed.hpp"
#include "websocket/frame.hpp"

namespace {

using namespace cardtable;

// A browser-like upgrade request of about 200 bytes.
constexpr std::string_view upgradeHead =
    "GET /play HTTP/1.1\r\n"
    "Host: 127.0.0.1:8000\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Origin: http://127.0.0.1:8000\r\n"
    "User-Agent: cardtable\r\n"
    "\r\n";

constexpr std::string_view initMessage = R"({"type":"game.init"})";
constexpr std::string_view initNullMessage = R"({"type":"game.init","data":null})";
constexpr std::string_view dataMessage = R"({"type":"x","data":{"b":1,"a":"s","list":[true,null,2.5]}})";
constexpr std::string_view replyPayload =
    "{\"type\":\"game.init.result\",\"data\":{\"gameID\":\"123e4567-e89b-42d3-a456-426614174000\"}}\n";

void headFinderAndParse(benchmark::State& state) {
  for (auto _ : state) {
    http::HeadFinder finder;
    if (finder.feed(upgradeHead) != http::HeadFinder::Status::Done) {
      state.SkipWithError("the head was not found");
      break;
    }
    auto request = http::parseHead(upgradeHead.substr(0, finder.length()));
    if (!request || request->headers.size() != 7) {
      state.SkipWithError("the head did not parse");
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upgradeHead.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(headFinderAndParse);

// Chunked bodies that a refused request leaves to skip: one-byte chunks (as
// the hostile "chunks" client sends them), and chunks with extensions, bare
// line feeds and a trailer section, so that every step of the chunked coding
// is taken.
std::string oneByteChunks() {
  std::string body;
  for (int i = 0; i < 1024; ++i) body += "1\r\nx\r\n";
  return body + "0\r\n\r\n";
}

std::string chunksWithExtensionsAndTrailers() {
  std::string body;
  for (int i = 0; i < 64; ++i)
    body += i % 2 == 0 ? "1a ; name=value;flag\r\n0123456789abcdefghijklmnop\r\n" : "3\nabc\n";
  return body + "0;last\r\nX-Checksum: 1234\r\nX-Other: \tvalue\n\r\n";
}

void bodySkipper(benchmark::State& state, std::string (*make)()) {
  const std::string body = make();
  http::Request request;
  request.body = http::BodyKind::Chunked;
  for (auto _ : state) {
    http::BodySkipper skipper(request);
    std::size_t used = 0;
    if (skipper.feed(body, used) != http::BodySkipper::Status::Done || used != body.size()) {
      state.SkipWithError("the body was not skipped whole");
      break;
    }
    benchmark::DoNotOptimize(used);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(bodySkipper, oneByteChunks, oneByteChunks);
BENCHMARK_CAPTURE(bodySkipper, extensionsAndTrailers, chunksWithExtensionsAndTrailers);

// 16 masked text frames of {"type":"game.init"}, each with its own key.
std::vector<std::uint8_t> maskedInitFrames() {
  std::vector<std::uint8_t> bytes;
  for (std::uint8_t i = 0; i < 16; ++i) {
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(0x37 + i), 0xfa, 0x21, static_cast<std::uint8_t>(0x3d ^ i)};
    bytes.push_back(0x81);
    bytes.push_back(static_cast<std::uint8_t>(0x80 | initMessage.size()));
    bytes.insert(bytes.end(), key, key + 4);
    for (std::size_t j = 0; j < initMessage.size(); ++j) {
      bytes.push_back(static_cast<std::uint8_t>(initMessage[j]) ^ key[j & 3]);
    }
  }
  return bytes;
}

// Reads every frame of `bytes`; returns the whole messages seen.
int readFrames(websocket::FrameReader& reader, std::span<std::uint8_t> bytes) {
  int messages = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t consumed = 0;
    const websocket::FrameEvent event = reader.next(bytes.subspan(at), consumed);
    at += consumed;
    if (event.kind == websocket::FrameEvent::Kind::Data) {
      messages += event.messageEnd ? 1 : 0;
    } else if (consumed == 0) {
      return -1;
    }
  }
  return messages;
}

void frameReader16(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = maskedInitFrames();
  websocket::FrameReader reader;
  {
    // Unmasking is done in place: check the payload once, then mask it back
    // by reading again (XOR with the same keys), so every iteration sees the
    // frames as a client sent them.
    std::vector<std::uint8_t> copy = bytes;
    std::size_t consumed = 0;
    const websocket::FrameEvent event = reader.next(copy, consumed);
    const std::string_view payload(reinterpret_cast<const char*>(event.payload.data()), event.payload.size());
    if (payload != initMessage || readFrames(reader, std::span(copy).subspan(consumed)) != 15) {
      state.SkipWithError("the frames did not read back");
      return;
    }
  }
  for (auto _ : state) {
    if (readFrames(reader, bytes) != 16) {
      state.SkipWithError("wrong number of messages");
      break;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(frameReader16);

void firstValue(benchmark::State& state, std::string_view message) {
  json::FirstValue value;
  for (auto _ : state) {
    value.reset();
    if (value.feed(message) != json::FirstValue::Status::Done) {
      state.SkipWithError("the value did not complete");
      break;
    }
    benchmark::DoNotOptimize(value.text());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK_CAPTURE(firstValue, gameInit, initMessage);
BENCHMARK_CAPTURE(firstValue, nullData, initNullMessage);
BENCHMARK_CAPTURE(firstValue, withData, dataMessage);

void decodeEnvelope(benchmark::State& state, std::string_view message) {
  for (auto _ : state) {
    auto envelope = models::decodeDataObject(message);
    if (!envelope) {
      state.SkipWithError("the envelope did not decode");
      break;
    }
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK_CAPTURE(decodeEnvelope, gameInit, initMessage);
BENCHMARK_CAPTURE(decodeEnvelope, nullData, initNullMessage);
BENCHMARK_CAPTURE(decodeEnvelope, withData, dataMessage);

void printedForm(benchmark::State& state, std::string_view message, std::string_view expected) {
  auto envelope = models::decodeDataObject(message);
  std::string line;
  if (envelope) models::appendPrinted(line, *envelope);
  if (line != expected) {
    state.SkipWithError("unexpected printed form");
    return;
  }
  for (auto _ : state) {
    line.clear();
    models::appendPrinted(line, *envelope);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK_CAPTURE(printedForm, gameInit, initMessage, "{game.init <nil>}");
BENCHMARK_CAPTURE(printedForm, withData, dataMessage, "{x map[a:s b:1 list:[true <nil> 2.5]]}");

// What the server does with each message: first value, envelope, log line.
void wholeMessage(benchmark::State& state) {
  json::FirstValue value;
  std::string line;
  for (auto _ : state) {
    value.reset();
    if (value.feed(initMessage) != json::FirstValue::Status::Done) {
      state.SkipWithError("the value did not complete");
      break;
    }
    auto envelope = models::decodeDataObject(value.text());
    if (!envelope) {
      state.SkipWithError("the envelope did not decode");
      break;
    }
    line.clear();
    models::appendPrinted(line, *envelope);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(wholeMessage);

void replyFrame(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    websocket::appendFrame(out, websocket::Opcode::Text, replyPayload);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != 2 + replyPayload.size()) state.SkipWithError("unexpected frame size");
}
BENCHMARK(replyFrame);

// The stages of one message in the read loop.
enum class Stage { Scan, Decode, Print, Message };

void hostileShape(benchmark::State& state, const bench::JsonShape& shape, std::size_t bytes, Stage stage) {
  const std::string message = shape.make(bytes);
  json::FirstValue value;
  if (message.size() > bytes || !bench::scanInPieces(value, message) || value.text().size() != message.size()) {
    state.SkipWithError("the message did not scan whole");
    return;
  }
  auto envelope = models::decodeDataObject(value.text());
  if (envelope.has_value() != shape.decodes) {
    state.SkipWithError(envelope ? "the message decoded" : envelope.error().substr(0, 200).c_str());
    return;
  }
  std::string line;
  for (auto _ : state) {
    switch (stage) {
      case Stage::Scan: benchmark::DoNotOptimize(bench::scanInPieces(value, message)); break;
      case Stage::Decode: benchmark::DoNotOptimize(models::decodeDataObject(message)); break;
      case Stage::Print:
        line.clear();
        models::appendPrinted(line, *envelope);
        benchmark::DoNotOptimize(line.data());
        break;
      case Stage::Message: {
        // As the read loop: scan, decode, print, then let the value go.
        bench::scanInPieces(value, message);
        auto decoded = models::decodeDataObject(value.text());
        if (decoded) {
          line.clear();
          models::appendPrinted(line, *decoded);
        }
        benchmark::DoNotOptimize(line.data());
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

// jsonShape/<shape>/<stage>/<KiB>: a printed form only for shapes that decode.
const int registerHostileShapes = [] {
  constexpr std::pair<Stage, std::string_view> stages[] = {
      {Stage::Message, "message"}, {Stage::Scan, "scan"}, {Stage::Decode, "decode"}, {Stage::Print, "print"}};
  for (const bench::JsonShape& shape : bench::jsonShapes()) {
    for (const auto& [stage, stageName] : stages) {
      if (stage == Stage::Print && !shape.decodes) continue;
      for (const std::size_t kib : {64, 1024}) {
        const std::string name =
            "jsonShape/" + std::string(shape.name) + "/" + std::string(stageName) + "/" + std::to_string(kib);
        benchmark::RegisterBenchmark(name.c_str(), hostileShape, shape, kib * 1024, stage)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
