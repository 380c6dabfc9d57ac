#pragma once
// Identifiers of the animation document: node ids and scene-local frame
// numbers. Distinct types so that messages can show each in its own form
// (NodeId(7), FrameId(7)) and the two cannot be mixed up.

#include <compare>
#include <cstdint>
#include <functional>

namespace engine {

struct NodeId {
    std::uint32_t value = 0;
    friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

struct FrameId {
    std::uint32_t value = 0;
    friend auto operator<=>(const FrameId&, const FrameId&) = default;
};

}  // namespace engine

template <>
struct std::hash<engine::NodeId> {
    std::size_t operator()(engine::NodeId id) const noexcept { return std::hash<std::uint32_t>{}(id.value); }
};

template <>
struct std::hash<engine::FrameId> {
    std::size_t operator()(engine::FrameId id) const noexcept { return std::hash<std::uint32_t>{}(id.value); }
};
