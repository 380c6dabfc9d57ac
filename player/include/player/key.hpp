#pragma once
// The keys the player acts on; every other key is Other.

namespace player {

enum class Key { ArrowLeft, ArrowRight, Escape, F5, Other };

}  // namespace player
