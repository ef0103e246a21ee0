// Stored node attributes read back: the text of the attrs column becomes the same map whichever
// way it is decoded (the quick reading of plain text objects, or the general JSON decoder for
// everything else).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "index/load_graph.h"
#include "index/rows.h"

namespace qelt::index {
namespace {

using namespace std::string_literals;
using graph::AttrMap;
using graph::AttrValue;

TEST(LoadGraph, DecodeAttrs) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<AttrMap> want;
  };
  const Case cases[] = {
      {"empty text", "", std::nullopt},
      {"null", "null", std::nullopt},
      {"a list", "[1,2]", std::nullopt},
      {"a string", "\"x\"", std::nullopt},
      {"broken object", "{\"a\":\"b\"", std::nullopt},
      {"garbage after the object", "{\"a\":\"b\"}x", std::nullopt},
      {"empty object", "{}", AttrMap{}},
      {"text values", "{\"scope\":\"dev,ops\",\"type\":\"decision\"}",
       AttrMap{{"scope", "dev,ops"}, {"type", "decision"}}},
      {"escapes", R"({"do":"a \"q\" \\ \/ \b\f\n\r\t \u003cb\u003e \u0026 \u00e9 \u2028 \u0000"})",
       AttrMap{{"do", "a \"q\" \\ / \b\f\n\r\t <b> & \xc3\xa9 \xe2\x80\xa8 \0"s}}},
      {"surrogate pair", R"({"why":"\ud83d\ude00"})", AttrMap{{"why", "\xf0\x9f\x98\x80"}}},
      {"raw UTF-8", "{\"why\":\"caf\xc3\xa9 \xe2\x80\x94 ok\"}", AttrMap{{"why", "caf\xc3\xa9 \xe2\x80\x94 ok"}}},
      {"keys out of order", "{\"type\":\"x\",\"scope\":\"y\"}", AttrMap{{"scope", "y"}, {"type", "x"}}},
      {"repeated key: the last wins", "{\"a\":\"1\",\"a\":\"2\"}", AttrMap{{"a", "2"}}},
      {"white space", "{ \"a\" : \"1\" ,\n\"b\":\"2\" }", AttrMap{{"a", "1"}, {"b", "2"}}},
      {"numbers come back as floats", "{\"n\":3,\"t\":\"x\"}", AttrMap{{"n", AttrValue::FromJSON("3")}, {"t", "x"}}},
      {"other JSON values", "{\"b\":true,\"l\":[1,\"x\"],\"z\":null}",
       AttrMap{{"b", AttrValue::FromJSON("true")}, {"l", AttrValue::FromJSON("[1,\"x\"]")},
               {"z", AttrValue::FromJSON("null")}}},
      {"control character in a string", "{\"a\":\"x\ny\"}", std::nullopt},
      {"bad escape", "{\"a\":\"\\q\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeAttrs(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, *c.want);
    // What the pipeline writes reads back as it was.
    EXPECT_EQ(decodeAttrs(encodeAttrs(got)), got);
  }
}

}  // namespace
}  // namespace qelt::index
