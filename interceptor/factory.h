#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "interceptor/interceptor.h"

namespace interceptor {

// OptionFactory makes stages of type T (constructed from the connection's
// scheduler): the defaults first, then the options in list order; the first
// option that fails aborts the creation with its error. A stage that checks its
// settings as a whole afterwards has `base::Error Init()`.
template <typename T>
class OptionFactory final : public Factory {
 public:
  using Option = std::function<base::Error(T&)>;

  explicit OptionFactory(std::vector<Option> opts) : opts_(std::move(opts)) {}

  base::Result<std::shared_ptr<Interceptor>> NewInterceptor(std::string_view, base::Scheduler& scheduler) override {
    auto stage = std::make_shared<T>(scheduler);
    for (const auto& opt : opts_) {
      if (auto err = opt(*stage); err) return err;
    }
    if constexpr (requires { stage->Init(); }) {
      if (auto err = stage->Init(); err) return err;
    }
    return std::shared_ptr<Interceptor>(std::move(stage));
  }

 private:
  std::vector<Option> opts_;
};

// A periodic timer needs a positive period.
inline base::Error CheckInterval(base::Duration interval, std::string_view what) {
  if (interval > base::Duration::zero()) return {};
  return base::Errorf("invalid {} interval: {}ns", what, interval.count());
}

}  // namespace interceptor
