// A link's byte stream: frames are split as the link reader splits them, classified, and the
// bodies of the tree messages decoded.
#include "corbel/network/router_messages.hpp"
#include "message_fuzz.hpp"

namespace {

using namespace corbel::network;

// What the node program sets.
constexpr std::uint64_t kMaxMessageSize = 131070;

// The length as the link reads it, one byte at a time; wireChopUint must agree.
bool readLength(std::span<const std::uint8_t>& stream, std::uint64_t& length) {
  wireUintReader reader;
  std::size_t fed = 0;
  auto step = wireUintReader::step::more;
  while (step == wireUintReader::step::more && fed < stream.size()) {
    step = reader.feed(stream[fed++]);
  }
  std::span<const std::uint8_t> probe = stream;
  std::uint64_t chopped = 0;
  const bool ok = wireChopUint(chopped, probe);
  FUZZ_CHECK(ok == (step == wireUintReader::step::done));
  if (!ok) return false;
  FUZZ_CHECK(chopped == reader.value());
  FUZZ_CHECK(stream.size() - probe.size() == fed);
  length = chopped;
  stream = probe;
  return true;
}

routerSigRes sentinelRes() {
  routerSigRes res{{7, 7}, 7, {}};
  res.psig.fill(7);
  return res;
}

routerAnnounce sentinelAnnounce() {
  routerAnnounce ann{sentinelRes(), {}, {}, {}};
  ann.key.fill(7);
  ann.parent.fill(7);
  ann.sig.fill(7);
  return ann;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> stream(data, size);
  // Every error ends the link, as do a short read and the end of the stream.
  while (!stream.empty()) {
    std::uint64_t length = 0;
    if (!readLength(stream, length)) break;
    if (const auto status = wireCheckFrameLength(length, kMaxMessageSize); !status.ok()) {
      FUZZ_CHECK(length > kMaxMessageSize);
      FUZZ_CHECK(status.is(corbel::types::Error::ErrOversizedMessage));
      break;
    }
    if (stream.size() < length) break;
    const auto frame = stream.first(length);
    stream = stream.subspan(length);

    const auto split = wireSplitFrame(frame);
    if (!split.ok()) {
      FUZZ_CHECK(frame.empty()
                     ? split.error().is(corbel::types::Error::ErrEmptyMessage)
                     : frame[0] >= kWireTypeCount &&
                           split.error().is(corbel::types::Error::ErrUnrecognizedMessage));
      break;
    }
    const auto& [type, body] = split.value();
    FUZZ_CHECK(body.size() + 1 == frame.size());
    switch (type) {
      case wirePacketType::typeSigReq:
        fuzz::checkBody(body, routerSigReq{7, 7});
        break;
      case wirePacketType::typeSigRes:
        fuzz::checkBody(body, sentinelRes());
        break;
      case wirePacketType::typeAnnounce:
        fuzz::checkBody(body, sentinelAnnounce());
        break;
      default:
        break;
    }
  }
  return 0;
}
