#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Error is a cheap, immutable error value: a message, an optional wrapped cause and
// an identity. An empty Error means "no error", so functions that only fail return
// an Error and callers test it with `if (err)`.
//
// Sentinel errors are compared by identity, not by text: two errors made by two
// calls of New with the same text are different errors; copies of one are the same.
class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message) { return Error(std::make_shared<Node>(std::move(message), nullptr)); }

  // Wraps cause with context; the text reads "context: cause". Is() still finds
  // the cause. Wrapping an empty error gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause) {
    if (!cause) return Error();
    return Error(std::make_shared<Node>(fmt::format("{}: {}", context, cause.message()), cause.node_));
  }

  // An error whose text embeds cause's text in a format; cause is kept for Is().
  // Use for formats such as "validate config: %w" where the context is not a prefix.
  static Error WithCause(std::string message, const Error& cause) {
    return Error(std::make_shared<Node>(std::move(message), cause.node_));
  }

  // Several errors as one, with the given text: Is() finds any member and what
  // each member wraps. Empty members are left out.
  static Error Join(std::string message, const std::vector<Error>& members) {
    std::vector<std::shared_ptr<const Node>> joined;
    for (const auto& m : members) {
      if (m) joined.push_back(m.node_);
    }
    return Error(std::make_shared<Node>(std::move(message), nullptr, std::move(joined)));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, including the texts of wrapped causes.
  const std::string& message() const {
    static const std::string kEmpty;
    return node_ ? node_->message : kEmpty;
  }

  // The wrapped cause, empty if none.
  Error cause() const { return node_ ? Error(node_->cause) : Error(); }

  // True when this error or one of its causes is target (identity comparison).
  bool Is(const Error& target) const {
    if (!target.node_) return !node_;
    return Matches(node_.get(), target.node_.get());
  }

 private:
  struct Node {
    Node(std::string m, std::shared_ptr<const Node> c, std::vector<std::shared_ptr<const Node>> j = {})
        : message(std::move(m)), cause(std::move(c)), joined(std::move(j)) {}
    std::string message;
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> joined;  // members of a joined error
  };
  static bool Matches(const Node* n, const Node* target) {
    for (; n != nullptr; n = n->cause.get()) {
      if (n == target) return true;
      for (const auto& j : n->joined) {
        if (Matches(j.get(), target)) return true;
      }
    }
    return false;
  }
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

// Errorf builds a new error from a fmt-style format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
