// An executor over another (a stream's strand) on which a post is a defer. Composed operations (a
// WebSocket frame, a TLS record) post the completion of a step that finished at once; a post wakes
// another loop thread, often another CPU, for work that the posting thread is about to be free
// for, while a defer queues it on that thread. Blocking, outstanding-work and allocator
// requirements pass through.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <type_traits>
#include <utility>

namespace corbel::actor {

namespace detail {
template <typename Property, typename Executor>
concept queryableOn = boost::asio::can_query<const Executor&, Property>::value;
// Every requirement but the relationship, which stays a continuation: `prefer` of a fork then
// leaves the executor as it is.
template <typename Property, typename Executor>
concept requirableOn = boost::asio::can_require<const Executor&, Property>::value &&
    !std::is_convertible_v<Property, boost::asio::execution::relationship_t>;
}  // namespace detail

template <typename Inner>
class DeferringExecutor {
  using continuing = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const Inner&>(), boost::asio::execution::relationship.continuation))>;

 public:
  explicit DeferringExecutor(const Inner& inner)
      : inner_(boost::asio::prefer(inner, boost::asio::execution::relationship.continuation)) {}

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <detail::queryableOn<continuing> Property>
  decltype(auto) query(const Property& p) const {
    return boost::asio::query(inner_, p);
  }

  template <detail::requirableOn<continuing> Property>
  auto require(const Property& p) const {
    using required = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return DeferringExecutor<required>(boost::asio::require(inner_, p));
  }

  friend bool operator==(const DeferringExecutor& a, const DeferringExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }

 private:
  continuing inner_;
};

}  // namespace corbel::actor
