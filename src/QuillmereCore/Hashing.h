#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Unicode.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// Mixes one more value into a running hash (the boost recipe, widened for 64-bit sizes).
template <typename T>
void hashCombine(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Texts that compare by canonical equivalence must hash equally, so they are hashed composed.
inline void hashCombineText(std::size_t& seed, std::string_view text) {
    hashCombine(seed, unicode::nfc(text));
}

inline void hashCombineBytes(std::size_t& seed, const Bytes& bytes) {
    hashCombine(seed, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace quillmere
