// Windows virtual-key codes (the protocol's key language) and X keysyms.
//
// Toolkit-free: keysyms are plain numbers, so the viewer can use the table
// without X11 headers. The viewer maps the level-0 (unshifted) keysym of a
// pressed key to a virtual key; the agent maps a virtual key to its
// candidate keysyms and presses the key whose level-0 keysym is one of them.
// That makes VK_OEM_7 the apostrophe key on a US map and the Ä key on a
// German one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quendo::platform::keymap {

using Keysym = std::uint32_t;

struct VirtualKey {
  std::uint16_t vk = 0;
  bool extended = false;
  friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};

// The keysyms that may stand for vk, best first. When no entry carries the
// given extended flag, the entries of the other flag are returned (a viewer
// that leaves the flag out still reaches the key). Empty for unknown codes.
std::vector<Keysym> KeysymsForVirtualKey(std::uint16_t vk, bool extended);

// The virtual key for a keysym (letters in either case); nothing when the
// keysym has no virtual key.
std::optional<VirtualKey> VirtualKeyForKeysym(Keysym keysym);

// Virtual-key codes named in code outside the table.
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkOem1 = 0xBA;
inline constexpr std::uint16_t kVkOem2 = 0xBF;
inline constexpr std::uint16_t kVkOem3 = 0xC0;
inline constexpr std::uint16_t kVkOem4 = 0xDB;
inline constexpr std::uint16_t kVkOem5 = 0xDC;
inline constexpr std::uint16_t kVkOem6 = 0xDD;
inline constexpr std::uint16_t kVkOem7 = 0xDE;
inline constexpr std::uint16_t kVkOem102 = 0xE2;
inline constexpr std::uint16_t kVkOemPlus = 0xBB;
inline constexpr std::uint16_t kVkOemMinus = 0xBD;

}  // namespace quendo::platform::keymap
