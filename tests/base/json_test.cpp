/*
 * Covers writing JSON text and reading it back. The first tests fix the exact output of string
 * quoting, numbers, the streaming Writer and Indent, then what Valid accepts. The JsonTree tests
 * go through nlohmann values instead: Encode must produce the same escapes and number forms, and
 * Parse must repair broken text inside strings while still rejecting broken structure.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "base/json_tree.h"

namespace qelt::json {
namespace {

TEST(Json, QuoteEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain/path.md", R"("plain/path.md")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL passes through
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},  // every invalid byte is replaced
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
  EXPECT_EQ(Quote("<&>\n", false), R"("<&>\n")");
}

TEST(Json, Floats) {
  // Plain digits are used from 1e-6 up to just below 1e21, and the exponent form outside that
  // range. Exponents are not padded: 1e-7, not 1e-07.
  const std::pair<double, const char*> cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.00001, "0.00001"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(Float(f), want) << want;
  EXPECT_EQ(Float32(0.1f), "0.1");
  EXPECT_EQ(Float32(1e-7f), "1e-7");
  EXPECT_EQ(Float32(3.4028235e38f), "3.4028235e+38");
  // JSON has no way to write NaN, so null takes its place.
  EXPECT_EQ(Float(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(Json, Writer) {
  Writer w;
  // The caller gives only keys and values; commas and colons come from the writer. An empty
  // StringList gives [], or null when the second argument is true, and Raw inserts its text
  // unescaped. The Uint value is 2^64 - 1, too large for the signed call.
  w.BeginObject()
      .Key("name").String("a<b")
      .Key("n").Int(-3)
      .Key("u").Uint(18446744073709551615ull)
      .Key("score").Double(0.5)
      .Key("f32").Float32(0.1f)
      .Key("ok").Bool(true)
      .Key("none").Null()
      .Key("tags").StringList({"x", "y"})
      .Key("empty").StringList({})
      .Key("nil").StringList({}, true)
      .Key("raw").Raw(R"({"k":[1]})")
      .Key("nested").BeginArray().BeginObject().EndObject().BeginArray().EndArray().Int(1).EndArray()
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"name":"a\u003cb","n":-3,"u":18446744073709551615,"score":0.5,"f32":0.1,"ok":true,"none":null,)"
            R"("tags":["x","y"],"empty":[],"nil":null,"raw":{"k":[1]},"nested":[{},[],1]})");
  EXPECT_TRUE(Valid(w.str()));

  Writer plain(false);
  plain.BeginArray().String("<&>").EndArray();
  EXPECT_EQ(plain.Take(), R"(["<&>"])");
}

TEST(Json, Indent) {
  // The string value contains a comma, a colon and braces, which must not be taken for structure
  // and split over lines.
  const std::string compact = R"({"a":[1,2],"b":{},"c":[],"d":{"e":"x, y: {z}"}})";
  EXPECT_EQ(Indent(compact, "", "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": \"x, y: {z}\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(Indent("[1]", ">", "\t"), "[\n>\t1\n>]");  // no prefix before the first line
  // Spacing in the input is dropped before and between tokens, but the final newline is kept.
  EXPECT_EQ(Indent(" \n{ \"a\" : [ ] }\n", "", "  "), "{\n  \"a\": []\n}\n");
  EXPECT_EQ(Indent(R"("s\"t")", "", "  "), R"("s\"t")");
  EXPECT_EQ(Indent("{}", "", "  "), "{}");
  // Input that is not valid JSON is returned as it came.
  EXPECT_EQ(Indent("{bad", "", "  "), "{bad");
}

TEST(Json, Valid) {
  const char* good[] = {
      "0", "-0", "1.5e+10", "-1E-2", "\"\"", R"("\u00e9\n\/")", "true", " null ", "[]", "{}",
      R"({"a":[1,{"b":null}],"c":"d"})", "\"\xFF\"",  // bytes in strings are not checked
  };
  for (const char* s : good) EXPECT_TRUE(Valid(s)) << s;
  const char* bad[] = {
      "", " ", "01", "1.", ".5", "+1", "1e", "-", "[1,]", "{\"a\":1,}", "{a:1}", "'a'", "\"abc", "\"\\x\"",
      "\"\\u12G4\"", "\"a\nb\"", "tru", "nul", "[1 2]", "{} {}", "[", "NaN",
  };
  for (const char* s : bad) EXPECT_FALSE(Valid(s)) << s;
  // Nesting is accepted up to 10000 levels and refused from 10001.
  EXPECT_TRUE(Valid(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(Valid(std::string(10001, '[') + std::string(10001, ']')));
}

TEST(JsonTree, EncodeSortsMapsAndKeepsRecords) {
  // Keys come out in byte order, whatever the order here: "B" is 0x42 and sorts before "a", and
  // the accented key starts with 0xC3 and comes last. The double 1.0 is written as 1.
  nlohmann::json v = {
      {"b", 1},
      {"a", {true, nullptr, 1.5, "x<y"}},
      {"\xC3\xA9", -5},
      {"B", {{"z", 1.0}, {"y", 1e-7}}},
      {"u", 18446744073709551615ull},
  };
  EXPECT_EQ(Encode(v), R"({"B":{"y":1e-7,"z":1},"a":[true,null,1.5,"x\u003cy"],"b":1,"u":18446744073709551615,)"
                       "\"\xC3\xA9\":-5}");
  EXPECT_EQ(Encode(nlohmann::json::array({"<"}), false), R"(["<"])");

  // ordered_json keeps insertion order, so pid stays ahead of host; a plain json object would have
  // sorted them.
  nlohmann::ordered_json rec;
  rec["pid"] = 42;
  rec["host"] = "h";
  rec["role"] = "owner";
  rec["started_at"] = 1700000000;
  EXPECT_EQ(Encode(rec), R"({"pid":42,"host":"h","role":"owner","started_at":1700000000})");
}

TEST(JsonTree, ParseIsLenientLikeTheStandardDecoder) {
  std::string err;
  auto v = Parse(R"({"a":[1,2.5,"x"],"b":null})", &err);
  ASSERT_FALSE(v.is_discarded());
  EXPECT_EQ(v["a"][1].get<double>(), 2.5);

  // A syntax error gives a discarded value and fills err instead of throwing. The err argument may
  // be left out, as in the call below.
  auto bad = Parse("{\"a\":", &err);
  EXPECT_TRUE(bad.is_discarded());
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(Parse("[1,]").is_discarded());

  const std::pair<std::string, std::string> strings[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& [in, want] : strings) {
    auto s = Parse(in, &err);
    ASSERT_TRUE(s.is_string()) << in << ": " << err;
    EXPECT_EQ(s.get<std::string>(), want) << in;
  }
  // Later duplicate keys win.
  EXPECT_EQ(Parse(R"({"k":1,"k":2})")["k"].get<int>(), 2);
}

}  // namespace
}  // namespace qelt::json
