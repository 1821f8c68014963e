// Hostile input: the byte stream a crashed, confused or compromised child process (or its parent) writes on a pipe, in
// any chunking.
#include "formats/pipe_framing.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace kelp::bridge;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

uint64_t seedFrom(const uint8_t* p, size_t n) {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) s = (s ^ p[i]) * 0x100000001B3ull;
  return s | 1;
}

// Feeds `stream` in chunks of random size, draining after each one as every
// pipe owner does, hands each message to `take` and checks what must hold at
// every step. `error` ends up with the reader's verdict.
void readInChunks(const std::vector<uint8_t>& stream, Rng& rng, std::string& error,
                  const std::function<void(const PipeMessage&)>& take) {
  PipeReader reader;
  size_t at = 0;
  size_t handedOutBytes = 0;
  while (at < stream.size()) {
    const uint64_t r = rng.next();
    size_t chunk = r % 4 == 0 ? 65536 : r % 4 == 1 ? 1 + (r >> 8) % 8 : 1 + (r >> 8) % 4096;
    chunk = std::min(chunk, stream.size() - at);
    reader.feed(stream.data() + at, chunk);
    at += chunk;
    while (auto m = reader.next(error)) {
      check(error.empty());
      check(m->first == PipeKind::Json || m->first == PipeKind::Audio);
      check(m->second.size() < kMaxPipeLength);
      handedOutBytes += kPipeHeaderBytes + m->second.size();
      take(*m);
    }
    if (!error.empty()) {
      check(error == "pipe message length out of range" || error == "unknown pipe message kind");
      // A damaged stream stays damaged, whatever follows.
      std::string again;
      const uint8_t more[8] = {1, 0, 0, 0, 1, 1, 0, 0};
      reader.feed(more, sizeof more);
      check(!reader.next(again) && again == error);
      return;
    }
    // Nothing is lost or invented: every byte fed was handed out or waits.
    check(handedOutBytes + reader.pending() == at);
    // Only an incomplete message waits after draining.
    check(reader.pending() < static_cast<size_t>(kMaxPipeLength) + 4);
    // Handed-out bytes kept in the buffer stay under the compaction bound.
    check(reader.buffered() - reader.pending() <= std::max<size_t>(1048576, reader.pending()));
  }
}

// One scripted message: its payload is `length` copies of `fill`, except
// that the first and last bytes carry the message's index, so that a
// message cut or shifted cannot pass for the one sent.
struct Script {
  PipeKind kind;
  size_t length;
  uint8_t fill;
  uint8_t byteAt(size_t index, size_t k) const {
    if (k == 0) return static_cast<uint8_t>(index);
    if (k + 1 == length) return static_cast<uint8_t>(index >> 8);
    return fill;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  Rng rng{seedFrom(data + 7, 4)};
  std::string error;

  if (data[0] % 2 == 0) {
    // Raw bytes: whatever they say, the reader must neither crash nor lose
    // its count of them.
    readInChunks(std::vector<uint8_t>(data + 11, data + size), rng, error, [](const PipeMessage&) {});
    return 0;
  }

  // A script of messages, three bytes each: kind and size class, size, fill.
  // Big ones (up to 1 MiB) make the reader compact; the total is capped so
  // that a run stays quick.
  std::vector<Script> sent;
  // Kept across runs: big streams would otherwise cost fresh pages each time.
  static std::vector<uint8_t> stream;
  stream.clear();
  std::vector<size_t> ends;  // stream offset just past each message
  for (size_t i = 11; i + 3 <= size && stream.size() < 2u * 1048576; i += 3) {
    const uint8_t head = data[i];
    size_t length = data[i + 1];
    if ((head >> 1) % 4 == 2) length *= 16;
    if ((head >> 1) % 4 == 3) length *= 4096;
    const Script m{head % 2 ? PipeKind::Audio : PipeKind::Json, length, data[i + 2]};
    appendPipeHeader(m.kind, length, stream);
    const size_t start = stream.size();
    stream.resize(start + length, m.fill);
    for (size_t k : {size_t{0}, length - 1}) {
      if (k < length) stream[start + k] = m.byteAt(sent.size(), k);
    }
    ends.push_back(stream.size());
    sent.push_back(m);
  }
  if (stream.empty()) return 0;

  const bool damaged = data[1] & 1;
  size_t damageAt = stream.size();
  if (damaged) {
    damageAt = (static_cast<size_t>(data[2]) | data[3] << 8 | data[4] << 16 | static_cast<size_t>(data[5]) << 24) %
               stream.size();
    if (data[1] & 2) {
      stream.resize(damageAt);  // cut short
    } else {
      stream[damageAt] ^= static_cast<uint8_t>(data[6] | 1);
    }
  }

  // Every message that lies wholly before the damage comes out unchanged and
  // in order; with no damage that is all of them, and nothing else.
  size_t intact = 0;
  while (intact < ends.size() && ends[intact] <= damageAt) ++intact;
  size_t got = 0;
  readInChunks(stream, rng, error, [&](const PipeMessage& m) {
    if (got < intact) {
      const Script& want = sent[got];
      check(m.first == want.kind && m.second.size() == want.length);
      const uint8_t* p = m.second.data();
      const size_t n = want.length;
      if (n > 0) check(p[0] == want.byteAt(got, 0) && p[n - 1] == want.byteAt(got, n - 1));
      // The middle is all `fill`: equal to itself shifted by one byte.
      if (n > 2) check(p[1] == want.fill && std::memcmp(p + 1, p + 2, n - 3) == 0);
    }
    ++got;
  });
  check(got >= intact);
  if (!damaged) {
    check(error.empty());
    check(got == sent.size());
  }
  return 0;
}
