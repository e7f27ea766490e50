#pragma once

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace svc {

// Highest spatial and temporal index the forwarding handles; higher indices
// from a publisher are clamped to it.
inline constexpr uint8_t kMaxLayerIndex = 2;

// One scalable layer: spatial index Sid, temporal index Tid.
struct Layer {
  uint8_t Sid = 0;
  uint8_t Tid = 0;
  friend bool operator==(const Layer&, const Layer&) = default;
};

// Cumulative layer bitrates in bit/s, indexed [spatial][temporal]: entry (s, t)
// is what a subscriber receives when forwarded spatial layers 0..s and
// temporal layers 0..t.
struct Matrix {
  std::array<std::array<int64_t, kMaxLayerIndex + 1>, kMaxLayerIndex + 1> v{};

  // Both indices must be at most kMaxLayerIndex.
  int64_t LayerValue(Layer l) const { return v[l.Sid][l.Tid]; }
  friend bool operator==(const Matrix&, const Matrix&) = default;
};

// A step between two layers on a matrix; BitrateDelta is value(To) - value(From),
// negative for a step down.
struct Transition {
  Layer From;
  Layer To;
  int64_t BitrateDelta = 0;
  friend bool operator==(const Transition&, const Transition&) = default;
};

}  // namespace svc

// Printed as the two numbers in braces, "{1 2}", as error texts show layers.
template <>
struct fmt::formatter<svc::Layer> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const svc::Layer& l, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {}}}", l.Sid, l.Tid);
  }
};
