// The SOCKS5 client's checks of a proxy's answers, on any bytes: the first picks whether a
// password was offered, the next two are the answer to the greeting, two more the answer to the
// password, five the head of the reply to the connect request, and the rest is a target as the
// path of a URI gives it. What is accepted must be what the protocol allows, the reply's length
// must stay within its bound, and a target that parses must encode to a request that carries it.
#include <cstring>
#include <string_view>

#include "message_fuzz.hpp"
#include "src/core/socks5.hpp"

namespace {

using namespace ostrelld::core::socks5;

constexpr std::size_t kFixed = 1 + kChoiceSize + kAuthReplySize + kReplyHeadSize;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kFixed) return 0;
  const std::span<const std::uint8_t> input(data, size);
  const bool offeredPassword = (input[0] & 1) != 0;
  const auto choice = input.subspan<1, kChoiceSize>();
  const auto auth = input.subspan<1 + kChoiceSize, kAuthReplySize>();
  const auto head = input.subspan<1 + kChoiceSize + kAuthReplySize, kReplyHeadSize>();

  if (const auto chosen = parseChoice(choice, offeredPassword)) {
    FUZZ_CHECK(choice[0] == 5);
    FUZZ_CHECK(choice[1] == static_cast<std::uint8_t>(*chosen));
    FUZZ_CHECK(*chosen == method::none || offeredPassword);
  } else {
    FUZZ_CHECK(!chosen.error().message().empty());
  }

  FUZZ_CHECK(parseAuthReply(auth).ok() == (auth[0] == 1 && auth[1] == 0));

  if (const auto length = replyLength(head)) {
    FUZZ_CHECK(head[0] == 5 && head[1] == 0);
    FUZZ_CHECK(*length > kReplyHeadSize && *length <= kMaxReplySize);
    FUZZ_CHECK(*length == (head[3] == 1 ? 10u : head[3] == 4 ? 22u : 7u + head[4]));
  } else {
    FUZZ_CHECK(!length.error().message().empty());
  }

  const std::string_view text(reinterpret_cast<const char*>(data) + kFixed, size - kFixed);
  if (const auto to = parseTarget(text)) {
    const auto request = connectRequest(*to);
    FUZZ_CHECK(request.ok());
    FUZZ_CHECK(request->size() <= 4 + 1 + 255 + 2);
    FUZZ_CHECK((*request)[request->size() - 2] == to->port >> 8);
    FUZZ_CHECK((*request)[request->size() - 1] == (to->port & 0xff));
    if ((*request)[3] == 3) {
      FUZZ_CHECK((*request)[4] == to->host.size());
      FUZZ_CHECK(request->size() == 4 + 1 + to->host.size() + 2);
      FUZZ_CHECK(std::memcmp(to->host.data(), request->data() + 5, to->host.size()) == 0);
    }
  }
  return 0;
}
