// What the memory load's burst sends and never finishes, so that the server
// holds the bytes for as long as the connection lasts: a text message whose
// first JSON value never completes, {"type":"x","data":"aaaa... , in one of
// two forms of masked client frame; or, before any upgrade, a request head
// that never ends. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cardtable::bench {

enum class UnfinishedForm : std::uint8_t {
  Fragment,  // a whole text frame with FIN clear: a message's first fragment, its rest never sent
  Partial,   // a final text frame that declares one byte more than is sent
  Head,      // an upgrade request whose head never ends: its last header's value runs on
};

std::string_view unfinishedFormName(UnfinishedForm form);
std::optional<UnfinishedForm> unfinishedFormNamed(std::string_view name);

// The first `bytes` bytes of the value: {"type":"x","data":" and then
// 'a' up to the size. It is never valid JSON: the string stays open.
std::string unfinishedValue(std::size_t bytes);

// The bytes to send of a Fragment or a Partial: the frame's header and the
// value's `bytes` bytes, masked with `mask`. Only a Fragment may be followed
// by a control frame (a close); a Partial ends with its connection.
std::string unfinishedValueFrame(UnfinishedForm form, std::size_t bytes, std::uint32_t mask);

// The first `bytes` bytes of an upgrade request to host:port (host as in a
// URI) whose last header, X-Pad, runs on with 'a' up to the size; no line
// of it after the request line ends.
std::string unfinishedHead(std::string_view hostForUri, std::uint16_t port, std::size_t bytes);

}  // namespace cardtable::bench
