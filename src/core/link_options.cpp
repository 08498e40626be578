/*
 * Turns the query of a peer URI into a linkOptions: pinned keys from hexadecimal text, a back-off
 * cap from duration text, and a TLS server name. parseLinkOptions drives it, with decodeHex for
 * the keys, parseDuration for the cap and isIPLiteral to keep addresses out of the server name. A
 * bad key or cap fails the whole parse with a link error, while an unusable server name is merely
 * passed over.
 */
#include "src/core/link_options.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <limits>

#include "src/core/link_error.hpp"

namespace ostrelld::core {

using corbel::types::Result;

namespace {

constexpr auto kMinimumBackoff = std::chrono::seconds(5);

bool isIPLiteral(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

// Hexadecimal in pairs of digits, either case; nothing on any other character or an odd count.
std::optional<std::string> decodeHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  std::size_t len = 0;
  // With no characters to ignore and no end pointer, sodium_hex2bin fails unless it consumes the
  // whole text, so a stray character is refused rather than ending the key early.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                     text.size(), nullptr, &len, nullptr) != 0 ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  struct unit {
    std::string_view name;
    double nanoseconds;
  };
  // Longest names first, so that "ms" is not read as "m".
  static constexpr std::array<unit, 8> kUnits{{{"ns", 1},
                                               {"us", 1e3},
                                               {"\xC2\xB5s", 1e3},  // µs
                                               {"\xCE\xBCs", 1e3},  // μs
                                               {"ms", 1e6},
                                               {"s", 1e9},
                                               {"m", 60e9},
                                               {"h", 3600e9}}};
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number taken without a unit, also after a sign; a sign alone gives nothing.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  long double total = 0;
  // Each round takes one number with its unit and adds it to the total: "1h30m" gives 3600e9, then
  // 30 * 60e9, together 5400e9 ns.
  while (!text.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i++] - '0');
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += (text[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, "." and "s" do not.
    if (!digits) return std::nullopt;
    text.remove_prefix(i);
    const auto* found = std::find_if(kUnits.begin(), kUnits.end(),
                                     [&](const unit& u) { return text.starts_with(u.name); });
    if (found == kUnits.end()) return std::nullopt;
    text.remove_prefix(found->name.size());
    total += value * found->nanoseconds;
    // Checked in long double before the conversion, since llround has no defined result for a
    // value beyond 64 bits.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
  }
  const auto ns = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

Result<linkOptions> parseLinkOptions(const URI& uri) {
  linkOptions options;
  const auto query = uri.Query();
  if (const auto keys = query.find("key"); keys != query.end()) {
    for (const auto& text : keys->second) {
      const auto bytes = decodeHex(text);
      if (!bytes) return linkError(linkErrorKind::pinnedKeyInvalid);
      keyArray key{};
      std::copy_n(bytes->begin(), std::min(bytes->size(), key.size()), key.begin());
      options.pinnedEd25519Keys.insert(key);
    }
  }
  if (const std::string text = uri.QueryValue("maxbackoff"); !text.empty()) {
    const auto backoff = parseDuration(text);
    // A negative duration is refused here as well, being under five seconds.
    if (!backoff || *backoff < kMinimumBackoff) {
      return linkError(linkErrorKind::maxBackoffInvalid);
    }
    options.maxBackoff = *backoff;
  }
  if (const std::string sni = uri.QueryValue("sni"); !sni.empty() && !isIPLiteral(sni)) {
    options.tlsSNI = sni;
  }
  // Reached also when `sni` was an address, so such a value falls back to the host.
  if (options.tlsSNI.empty()) {
    // The host counts only when the authority has a port.
    if (const auto split = SplitHostPort(uri.host); split && !isIPLiteral(split->host)) {
      options.tlsSNI = split->host;
    }
  }
  return options;
}

}  // namespace ostrelld::core
