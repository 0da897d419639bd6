/*
 * Pins down the JSON form of Message in both directions. The encoding tests compare exact text,
 * which fixes key order, number format and the omission of empty fields; the decoding tests run
 * tables of accepted and refused input. FullMessage supplies the filled-in value shared by the
 * key-order and round-trip tests, while Typed starts the smaller ones.
 */
#include "proto/message.h"

#include <gtest/gtest.h>

#include <limits>

namespace quendo::proto {
namespace {

Message Typed(std::string type) {
  Message m;
  m.Type = std::move(type);
  return m;
}

// The fields get non-empty values, since an empty one would vanish from the JSON and go untested.
// Several sit at an edge: VK at its upper limit, Size at 2^40 = 1099511627776 to exceed 32 bits,
// Path with a backslash and a quote that need escaping.
Message FullMessage() {
  Message m;
  m.Type = "t";
  m.X = 0.5;
  m.Y = 0.25;
  m.Button = "left";
  m.Down = true;
  m.Delta = -120;
  m.VK = 65535;
  m.Ext = true;
  m.Text = "Grüße";
  m.Mon = 2;
  m.Width = 1920;
  // The all-zero monitor shows that items of this list keep their zeros, unlike the first of the
  // entries below, which shrinks to its name alone.
  m.Monitors = {{0, 0, 0, 0}, {-1920, -8, 1920, 1080}};
  m.ID = 7;
  m.Path = "C:\\a\"b";
  m.Size = 1LL << 40;
  m.Err = "e";
  m.Entries = {{"a", false, 0, 0}, {"b", true, 5, 1700000000}};
  return m;
}

TEST(MessageTest, FullMessageKeepsKeyOrder) {
  EXPECT_EQ(EncodeMessage(FullMessage()),
            R"({"type":"t","x":0.5,"y":0.25,"button":"left","down":true,"delta":-120,)"
            R"("vk":65535,"ext":true,"text":"Grüße","mon":2,"width":1920,)"
            R"("monitors":[{"X":0,"Y":0,"W":0,"H":0},{"X":-1920,"Y":-8,"W":1920,"H":1080}],)"
            R"("id":7,"path":"C:\\a\"b","size":1099511627776,"err":"e",)"
            R"("entries":[{"name":"a"},{"name":"b","dir":true,"size":5,"time":1700000000}]})");
}

TEST(MessageTest, EncodeLeavesOutEmptyFields) {
  struct Case {
    const char* name;
    Message message;
    std::string_view want;
  };
  // X, Y and Mon stay 0 and are left out, so a click at the top-left corner of monitor 0 carries
  // no position; the decoder's defaults restore it.
  Message click = Typed("mouse");
  click.Button = "left";
  click.Down = true;
  Message move = Typed("mouse");
  move.X = 0.1;
  move.Y = 1;
  move.Mon = 1;
  Message negative_zero = Typed("mouse");
  negative_zero.X = -0.0;
  Message bad_utf8 = Typed("clip");
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  bad_utf8.Text =
      "a\xFF"
      "b";
  Message no_number = Typed("mouse");
  // JSON has no NaN, so the field becomes null, which the decoder treats as if the key were
  // absent.
  no_number.X = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"mouse at top-left of monitor 0", click, R"({"type":"mouse","button":"left","down":true})"},
      {"move", move, R"({"type":"mouse","x":0.1,"y":1.0,"mon":1})"},
      {"negative zero is empty", negative_zero, R"({"type":"mouse"})"},
      {"watch stop of monitor 0", Typed("watch"), R"({"type":"watch"})"},
      {"type is always written", Typed(""), R"({"type":""})"},
      {"invalid UTF-8 replaced", bad_utf8,
       "{\"type\":\"clip\",\"text\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"NaN written as null", no_number, R"({"type":"mouse","x":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeMessage(c.message), c.want) << c.name;
}

TEST(MessageTest, RoundTripKeepsEveryField) {
  const Message full = FullMessage();
  Result<Message> back = DecodeMessage(EncodeMessage(full));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);

  Message extremes = Typed("x");
  extremes.X = 0.1 + 0.2;  // needs all 17 digits
  extremes.Y = -1e-300;
  extremes.Delta = std::numeric_limits<std::int64_t>::min();
  extremes.Size = std::numeric_limits<std::int64_t>::max();
  back = DecodeMessage(EncodeMessage(extremes));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, extremes);
}

TEST(MessageTest, DecodeAcceptsAndAppliesKeys) {
  struct Case {
    const char* name;
    std::string_view json;
    Message want;
  };
  Message mouse = Typed("mouse");
  Message monitors = Typed("monitors");
  // The second list replaces the first, with its X of 9, instead of adding to it. Its null item
  // becomes a default monitor, and the third item keeps X = 5 while the unknown zz is skipped.
  monitors.Monitors = {{1, 2, 3, 4}, {}, {5, 0, 0, 0}};
  Message key = Typed("key");
  key.VK = 13;
  Message limits = Typed("l");
  limits.VK = 65535;
  limits.Delta = std::numeric_limits<std::int64_t>::min();
  limits.X = 1;
  limits.Y = -2.5e3;
  Message listing = Typed("fs_list");
  listing.Entries = {{"x", true, 3, 0}};
  const Case cases[] = {
      {"zero values left out", R"({"type":"mouse"})", mouse},
      {"watch stop", R"({"type":"watch"})", Typed("watch")},
      {"later key overwrites earlier", R"({"Type":"a","type":"b"})", Typed("b")},
      {"last key wins whatever its case", R"({"type":"b","Type":"a"})", Typed("a")},
      {"exact duplicates: last wins", R"({"type":"a","TYPE":"b","type":"c"})", Typed("c")},
      {"upper-case key", R"({"TYPE":"x"})", Typed("x")},
      {"null leaves the default", R"({"type":"mouse","text":null,"x":null,"monitors":null})",
       mouse},
      {"null does not clear an earlier value", R"({"type":"a","type":null})", Typed("a")},
      {"monitor keys in any case, null item, later list replaces",
       R"({"type":"monitors","monitors":[{"X":9}],)"
       R"("Monitors":[{"x":1,"y":2,"w":3,"h":4},null,{"X":5,"zz":[1]}]})",
       monitors},
      {"unknown keys of any shape ignored",
       R"({"type":"key","foo":{"bar":[1,{"x":[[[]]]}]},"vk":13,"zzz":null,"q":"\u0000"})", key},
      {"range limits and plain numbers as coordinates",
       R"({"type":"l","vk":65535,"delta":-9223372036854775808,"x":1,"y":-2.5e3})", limits},
      {"entries", R"({"type":"fs_list","entries":[{"NAME":"x","dir":true,"size":3,"time":0}]})",
       listing},
      {"white space around", " \n{\"type\" : \"mouse\"}\t", mouse},
  };
  for (const Case& c : cases) {
    Result<Message> got = DecodeMessage(c.json);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(MessageTest, DecodeRefusesWrongTypesAndRanges) {
  // Besides broken JSON and wrong types, the rows pin the number rules. Integer fields refuse a
  // fraction or exponent even when the value is whole, as in 1.0 and 1e2; 65536 and
  // 9223372036854775808 lie one past their limits, and 1e400 exceeds a double. In the last row a
  // later valid key does not excuse the bad vk before it.
  const std::string_view cases[] = {
      "",
      R"({"type":)",
      R"({"type":"a"} x)",
      R"({"type":"a",})",
      "[]",
      "null",
      R"("mouse")",
      "{\"type\":\"\xFF\"}",
      R"({"type":1})",
      R"({"vk":65536})",
      R"({"vk":-1})",
      R"({"vk":1.0})",
      R"({"delta":1.5})",
      R"({"delta":1e2})",
      R"({"delta":9223372036854775808})",
      R"({"down":1})",
      R"({"ext":"true"})",
      R"({"x":"0.5"})",
      R"({"x":1e400})",
      R"({"x":true})",
      R"({"monitors":{}})",
      R"({"monitors":[1]})",
      R"({"monitors":[[]]})",
      R"({"monitors":[{"X":[]}]})",
      R"({"monitors":[{"W":0.5}]})",
      R"({"entries":[{"name":5}]})",
      R"({"entries":[{"time":-1.5}]})",
      R"({"type":"a","vk":70000,"type":"b"})",
  };
  for (std::string_view json : cases) {
    EXPECT_FALSE(DecodeMessage(json).ok()) << json;
  }
}

TEST(MessageTest, DeepNestingIsHandledWithoutRecursion) {
  // 100000 levels would be likely to exhaust the stack of a parser that calls itself for each one.
  // Under an unknown key the value is skipped and the type after it still read; in place of a
  // monitor coordinate it is refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Result<Message> ignored = DecodeMessage(R"({"zzz":)" + deep + R"(,"type":"a"})");
  ASSERT_TRUE(ignored.ok()) << ignored.error().message();
  EXPECT_EQ(ignored->Type, "a");
  EXPECT_FALSE(DecodeMessage(R"({"monitors":[{"X":)" + deep + "}]}").ok());
}

TEST(MessageTest, ErrorTextDoesNotEchoPeerBytes) {
  // The stray word stands where a comma or closing brace is required, so parsing fails right
  // there, where an error quoting its input would show it.
  Result<Message> got = DecodeMessage("{\"type\":\"secret-ish\" garbage");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().find("garbage"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace quendo::proto
