/*
 * Keeps tokens in a list of origins ordered by use, with an index from origin to list node. An
 * origin that gains or gives a token moves to the front, and one left without tokens leaves both.
 */
#include "src/core/quic_tokens.hpp"

namespace ostrelld::core {

void quicTokenStore::put(const std::string& origin, Token token) {
  std::lock_guard lock(mu_);
  auto found = index_.find(origin);
  if (found == index_.end()) {
    if (byUse_.size() >= origins_) {
      // The index entry goes first, while the list node still holds its key.
      index_.erase(byUse_.back().first);
      byUse_.pop_back();
    }
    byUse_.emplace_front(origin, std::deque<Token>{});
    found = index_.emplace(origin, byUse_.begin()).first;
  } else {
    // Splicing relinks the node, so the iterator in index_ stays valid.
    byUse_.splice(byUse_.begin(), byUse_, found->second);
  }
  auto& tokens = found->second->second;
  tokens.push_back(std::move(token));
  if (tokens.size() > tokensPerOrigin_) tokens.pop_front();
}

quicTokenStore::Token quicTokenStore::pop(const std::string& origin) {
  std::lock_guard lock(mu_);
  const auto found = index_.find(origin);
  if (found == index_.end()) return {};
  auto& tokens = found->second->second;
  Token token = std::move(tokens.back());
  tokens.pop_back();
  if (tokens.empty()) {
    byUse_.erase(found->second);
    index_.erase(found);
  } else {
    byUse_.splice(byUse_.begin(), byUse_, found->second);
  }
  return token;
}

}  // namespace ostrelld::core
