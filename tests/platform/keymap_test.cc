#include "platform/keymap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quendo::platform::keymap {
namespace {

// The level-0 keysym of every key of a 105-key PC keyboard.
std::set<Keysym> CommonKeys() {
  std::set<Keysym> keys = {
      0xff1b,                                  // Escape
      0xff08, 0xff09, 0xff0d, 0xffe5, 0x0020,  // BackSpace Tab Return Caps_Lock space
      0xffe1, 0xffe2, 0xffe3, 0xffe4, 0xffe9,  // Shift_L Shift_R Control_L Control_R Alt_L
      0xffeb, 0xffec, 0xff67,                  // Super_L Super_R Menu
      0xff61, 0xff14, 0xff13,                  // Print Scroll_Lock Pause
      0xff63, 0xff50, 0xff55, 0xffff, 0xff57,
      0xff56,                          // Insert Home Prior Delete End Next
      0xff51, 0xff52, 0xff53, 0xff54,  // Left Up Right Down
      0xff7f, 0xffaf, 0xffaa, 0xffad, 0xffab,
      0xff8d,  // Num_Lock KP_Divide KP_Multiply KP_Subtract KP_Add KP_Enter
      0xff95, 0xff97, 0xff9a, 0xff96, 0xff9d,
      0xff98,                                  // KP_Home KP_Up KP_Prior KP_Left KP_Begin KP_Right
      0xff9c, 0xff99, 0xff9b, 0xff9e, 0xff9f,  // KP_End KP_Down KP_Next KP_Insert KP_Delete
      0x002c, 0x002e, 0x002d, 0x003c,          // comma period minus less
  };
  for (Keysym f = 0xffbe; f <= 0xffc9; ++f) keys.insert(f);  // F1..F12
  for (Keysym d = '0'; d <= '9'; ++d) keys.insert(d);
  for (Keysym c = 'a'; c <= 'z'; ++c) keys.insert(c);
  return keys;
}

std::set<Keysym> UsKeys() {
  std::set<Keysym> keys = CommonKeys();
  // Alt_R grave equal bracketleft bracketright backslash semicolon apostrophe slash
  keys.insert({0xffea, 0x0060, 0x003d, 0x005b, 0x005d, 0x005c, 0x003b, 0x0027, 0x002f});
  return keys;
}

std::set<Keysym> GermanKeys() {
  std::set<Keysym> keys = CommonKeys();
  // ISO_Level3_Shift dead_circumflex ssharp dead_acute udiaeresis plus
  // odiaeresis adiaeresis numbersign
  keys.insert({0xfe03, 0xfe52, 0x00df, 0xfe51, 0x00fc, 0x002b, 0x00f6, 0x00e4, 0x0023});
  return keys;
}

// What the agent presses on a keyboard whose level-0 keysyms are `layout`:
// the first candidate that is on it.
std::optional<Keysym> Choose(const std::set<Keysym>& layout, VirtualKey key) {
  for (Keysym candidate : KeysymsForVirtualKey(key.vk, key.extended)) {
    if (layout.count(candidate)) return candidate;
  }
  return std::nullopt;
}

void ExpectRoundTrip(const std::set<Keysym>& layout) {
  for (Keysym keysym : layout) {
    SCOPED_TRACE(testing::Message() << "keysym 0x" << std::hex << keysym);
    std::optional<VirtualKey> key = VirtualKeyForKeysym(keysym);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(Choose(layout, *key), keysym);
  }
}

TEST(KeymapTest, EveryUsKeyRoundTrips) { ExpectRoundTrip(UsKeys()); }

TEST(KeymapTest, EveryGermanKeyRoundTrips) { ExpectRoundTrip(GermanKeys()); }

TEST(KeymapTest, VirtualKeysPickTheKeyOfTheLayout) {
  struct Case {
    std::uint16_t vk;
    bool extended;
    Keysym us;
    Keysym german;
  };
  const Case cases[] = {
      {kVkOem7, false, 0x0027, 0x00e4},     // apostrophe / adiaeresis
      {kVkOem3, false, 0x0060, 0x00f6},     // grave / odiaeresis
      {kVkOem1, false, 0x003b, 0x00fc},     // semicolon / udiaeresis
      {kVkOem4, false, 0x005b, 0x00df},     // bracketleft / ssharp
      {kVkOem5, false, 0x005c, 0xfe52},     // backslash / dead_circumflex
      {kVkOem6, false, 0x005d, 0xfe51},     // bracketright / dead_acute
      {kVkOem2, false, 0x002f, 0x0023},     // slash / numbersign
      {kVkOemPlus, false, 0x003d, 0x002b},  // equal / plus
      {kVkOemMinus, false, 0x002d, 0x002d},
      {kVkOem102, false, 0x003c, 0x003c},
      {kVkMenu, true, 0xffea, 0xfe03},  // right Alt / AltGr
      {kVkMenu, false, 0xffe9, 0xffe9},
      {kVkControl, true, 0xffe4, 0xffe4},
      {kVkControl, false, 0xffe3, 0xffe3},
      {kVkReturn, true, 0xff8d, 0xff8d},  // numpad Enter
      {kVkReturn, false, 0xff0d, 0xff0d},
      {0x24, true, 0xff50, 0xff50},   // VK_HOME + ext: Home
      {0x24, false, 0xff95, 0xff95},  // VK_HOME: numpad 7 without NumLock
      {0x2E, true, 0xffff, 0xffff},   // VK_DELETE + ext: Delete
      {0x6F, true, 0xffaf, 0xffaf},   // VK_DIVIDE
      {0x6F, false, 0xffaf, 0xffaf},  // ... also without the flag
      {0x5B, true, 0xffeb, 0xffeb},   // VK_LWIN
      {0x5B, false, 0xffeb, 0xffeb},
      {0x5D, true, 0xff67, 0xff67},  // VK_APPS
      {'Y', false, 'y', 'y'},
      {'7', false, '7', '7'},
      {0x7B, false, 0xffc9, 0xffc9},  // VK_F12
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vk 0x" << std::hex << c.vk << " ext " << c.extended);
    EXPECT_EQ(Choose(UsKeys(), {c.vk, c.extended}), c.us);
    EXPECT_EQ(Choose(GermanKeys(), {c.vk, c.extended}), c.german);
  }
}

TEST(KeymapTest, KeysWithoutAPlaceOnTheseLayoutsStillHaveKeysyms) {
  struct Case {
    std::uint16_t vk;
    bool extended;
    Keysym first;
  };
  const Case cases[] = {
      {0x60, false, 0xffb0},     // VK_NUMPAD0 -> KP_0
      {0x69, false, 0xffb9},     // VK_NUMPAD9 -> KP_9
      {0x6E, false, 0xffae},     // VK_DECIMAL -> KP_Decimal
      {0x87, false, 0xffd5},     // VK_F24 -> F24
      {0xA0, false, 0xffe1},     // VK_LSHIFT
      {0xA1, false, 0xffe2},     // VK_RSHIFT
      {0x10, false, 0xffe1},     // VK_SHIFT
      {0xA3, true, 0xffe4},      // VK_RCONTROL
      {0xAD, true, 0x1008ff12},  // VK_VOLUME_MUTE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vk 0x" << std::hex << c.vk);
    std::vector<Keysym> keysyms = KeysymsForVirtualKey(c.vk, c.extended);
    ASSERT_FALSE(keysyms.empty());
    EXPECT_EQ(keysyms.front(), c.first);
  }
  EXPECT_TRUE(KeysymsForVirtualKey(0xFF, false).empty());
}

TEST(KeymapTest, ShiftedKeysymsFindTheirKey) {
  EXPECT_EQ(VirtualKeyForKeysym('Q'), (VirtualKey{'Q', false}));
  EXPECT_EQ(VirtualKeyForKeysym(0x00c4), (VirtualKey{kVkOem7, false}));  // Adiaeresis
  EXPECT_EQ(VirtualKeyForKeysym(0xffb5), (VirtualKey{0x65, false}));     // KP_5 -> VK_NUMPAD5
  EXPECT_EQ(VirtualKeyForKeysym(0x0021), std::nullopt);  // exclam has no key of its own
}

}  // namespace
}  // namespace quendo::platform::keymap
