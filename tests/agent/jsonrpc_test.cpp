/*
 * Checks the JSON-RPC message layer on plain strings, without a server. ScanValue finds where one
 * value ends in a buffer that may still grow, DecodeRequest splits such a value into its members,
 * and Response builds the reply text. Ids, params, results and error data stay raw JSON text
 * throughout, so a client gets its id back exactly as it wrote it. CompactJSON works on raw text
 * in the same way.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace qelt::mcp {
namespace {

TEST(ScanValue, FindsTheEndOfOneValueOrSaysWhatIsMissing) {
  struct Case {
    std::string buf;
    bool atEOF;
    ScanState want;
    size_t end;  // for Complete
  };
  // The end is an offset from the start of the buffer, leading spaces included: in the second row
  // two spaces and the six characters of the string give 8. The brace inside the string "}" in the
  // first row must not close an object. The same cut-off text is Incomplete while more may come
  // and Invalid at the end of input.
  const Case cases[] = {
      {R"({"a":[1,2,{"b":"}"}]} {"next":1})", false, ScanState::Complete, 21},
      {"  \"x\\\"y\" rest", false, ScanState::Complete, 8},
      {R"({"id":1,"method":"pi)", false, ScanState::Incomplete, 0},
      {R"({"id":1,"method":"pi)", true, ScanState::Invalid, 0},
      {"123", false, ScanState::Incomplete, 0},  // the number may go on
      {"123", true, ScanState::Complete, 3},
      {"-1.5e+3\n", false, ScanState::Complete, 7},
      {"nul", false, ScanState::Incomplete, 0},
      {"nope", false, ScanState::Invalid, 0},
      {R"({"a" 1})", false, ScanState::Invalid, 0},
      {R"({"a":1,})", false, ScanState::Invalid, 0},
      {"[1 2]", false, ScanState::Invalid, 0},
      {"\"tab\there\"", false, ScanState::Invalid, 0},
      {R"("\q")", false, ScanState::Invalid, 0},
      {"01", false, ScanState::Complete, 1},  // a value ends at the 0; what follows is the next value
  };
  for (const auto& c : cases) {
    ScanResult r = ScanValue(c.buf, 0, c.atEOF);
    EXPECT_EQ(r.state, c.want) << c.buf;
    if (c.want == ScanState::Complete) { EXPECT_EQ(r.end, c.end) << c.buf; }
    if (c.want == ScanState::Invalid) { EXPECT_FALSE(r.err.empty()) << c.buf; }
  }
  EXPECT_EQ(ScanValue("x", 0, false).err, "invalid character 'x' looking for beginning of value");
  EXPECT_EQ(ScanValue("{", 0, true).err, "unexpected EOF");
}

TEST(DecodeRequest, KeepsIdAndParamsRawAndReadsMethod) {
  auto r = DecodeRequest(R"({"jsonrpc":"2.0","id":1.50,"method":"tools/call","params":{ "name" : "x" }})");
  ASSERT_TRUE(r) << r.error().Message();
  // The id keeps its trailing zero and the params keep their inner spaces.
  EXPECT_EQ(r->ID, "1.50");
  EXPECT_EQ(r->Method, "tools/call");
  EXPECT_EQ(r->Params, R"({ "name" : "x" })");
  EXPECT_FALSE(r->IsNotification());

  struct Case {
    std::string text;
    bool notification;
  };
  // An absent id and a null id both mean a notification. The number 0 is a real id, so a test for
  // a zero value would be wrong.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping"})", true},
      {R"({"id":null,"method":"ping"})", true},
      {R"({"id":"7","method":"ping"})", false},
      {R"({"id":0,"method":"ping"})", false},
  };
  for (const auto& c : cases) {
    auto d = DecodeRequest(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->IsNotification(), c.notification) << c.text;
  }
}

TEST(DecodeRequest, MatchesMemberNamesWithoutCaseAndRefusesWrongKinds) {
  auto r = DecodeRequest(R"({"ID":3,"Method":"ping","method":"tools/list"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "3");
  EXPECT_EQ(r->Method, "tools/list");  // an exact name wins

  for (std::string bad : {R"([{"id":1,"method":"ping"}])", R"("ping")", R"({"id":1,"method":5})",
                          R"({"id":1,"jsonrpc":2,"method":"ping"})"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
  // A null method decodes to an empty string, whereas the number 5 above is an error.
  auto nul = DecodeRequest(R"({"id":1,"method":null})");
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->Method, "");
}

TEST(CompactJSON, DropsSpaceOutsideStringsAndEscapesHTMLCharacters) {
  EXPECT_EQ(CompactJSON(" [ 1 , \"a b\" ,{ \"k\" : null } ] "), R"([1,"a b",{"k":null}])");
  EXPECT_EQ(CompactJSON(R"("<a>&\"b\"")"), R"("\u003ca\u003e\u0026\"b\"")");
  // The bytes E2 80 A8 are U+2028 in UTF-8, which is written as an escape like the HTML
  // characters.
  EXPECT_EQ(CompactJSON("\"x\xE2\x80\xA8y\""), R"("x\u2028y")");
  EXPECT_EQ(CompactJSON("1.50"), "1.50");
}

TEST(Response, EncodesMembersInOrderAndLeavesOutWhatIsAbsent) {
  EXPECT_EQ((Response{"1.50", "{}", std::nullopt}).Encode(), R"({"jsonrpc":"2.0","id":1.50,"result":{}})");
  // The id and the data are passed in already encoded, with their quotes, while the message is
  // plain text that Encode quotes.
  EXPECT_EQ((Response{"\"a\"", "", RPCError{-32601, "method not found", "\"x\""}}).Encode(),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found","data":"x"}})");
  // An empty ID leaves the member out, so a caller that wants "id":null has to pass the text null.
  EXPECT_EQ((Response{"", "", RPCError{-32602, "bad request", ""}}).Encode(),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad request"}})");
}

}  // namespace
}  // namespace qelt::mcp
