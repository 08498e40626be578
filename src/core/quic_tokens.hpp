// Address-validation tokens that servers gave this node, kept per origin for the next dial there,
// so that a server that validates addresses can skip its extra round trip. The least recently used
// origin goes first once the store is full, and each origin keeps its newest tokens. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrelld::core {

class quicTokenStore {
 public:
  using Token = std::vector<std::uint8_t>;

  explicit quicTokenStore(std::size_t origins = 255, std::size_t tokensPerOrigin = 255)
      : origins_(origins), tokensPerOrigin_(tokensPerOrigin) {}

  void put(const std::string& origin, Token token);
  // The newest token kept for `origin`, taken out of the store (a token serves one dial); empty
  // when there is none.
  Token pop(const std::string& origin);

 private:
  using Entry = std::pair<std::string, std::deque<Token>>;

  const std::size_t origins_, tokensPerOrigin_;
  std::mutex mu_;
  std::list<Entry> byUse_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace ostrelld::core
