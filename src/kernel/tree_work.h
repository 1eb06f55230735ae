// The CPU work charged for each node an operation on a whole tree handles, besides what its path
// lookups pay: walking to an entry (listing it and reading its metadata), and changing one node
// (moving, copying or removing it, or setting its mode or owner). The host spends a few ordered
// map and hash index updates on each, so a loop of tree operations costs the host what it is
// charged however large the tree.
#pragma once

#include <cstdint>

namespace tw {

inline constexpr std::uint64_t kTreeEntryWalkWork = 16;
inline constexpr std::uint64_t kTreeNodeChangeWork = 48;
// A node moved or copied along with the tree it is in: reached by the walk, then changed.
inline constexpr std::uint64_t kTreeNodeMoveWork = kTreeEntryWalkWork + kTreeNodeChangeWork;

}  // namespace tw
