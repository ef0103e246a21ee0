// The JSON-RPC 2.0 layer of the agent server: one incoming message (Request), one outgoing message
// (Response), the error object, and the raw-JSON scanning that both transports share.
//
// Ids and params stay raw JSON text: an id is echoed exactly as sent (a number keeps its digits,
// `1.50` stays `1.50`); only insignificant white space is dropped and `<` `>` `&` U+2028 U+2029
// inside strings are escaped when it is written back, as every JSON text this program writes.
// Member names of a request match without regard to ASCII letter case, an exact match winning.
// Everything here is a pure function of its input and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qelt::mcp {

inline constexpr int codeParseError = -32700;      // a line of standard input that is not JSON
inline constexpr int codeInvalidRequest = -32600;  // valid JSON that is not a request object
inline constexpr int codeMethodNotFound = -32601;
inline constexpr int codeInvalidParams = -32602;
inline constexpr int codeInternalError = -32603;

// A JSON-RPC error object; Data is raw JSON text, empty when absent.
struct RPCError {
  int Code = 0;
  std::string Message;
  std::string Data;
};

// One incoming message.
struct Request {
  std::string JSONRPC;  // read, never examined
  std::string ID;       // raw JSON text of "id"; empty when absent
  std::string Method;
  std::string Params;   // raw JSON text of "params"; empty when absent
  // An absent id or a literal null: a notification, which is never run nor answered.
  bool IsNotification() const { return ID.empty() || ID == "null"; }
};

// One outgoing message: the raw id (left out when empty) and either a result (raw JSON) or an error.
struct Response {
  std::string ID;
  std::string Result;
  std::optional<RPCError> Error;
  // {"jsonrpc":"2.0","id":...,"result":...} or with "error"; compact, without a line break.
  std::string Encode() const;
};

// What one method call gives back: a raw JSON result or an error object.
struct Reply {
  std::string result;
  std::optional<RPCError> error;
  static Reply Ok(std::string raw) { return Reply{std::move(raw), std::nullopt}; }
  static Reply Err(RPCError e) { return Reply{std::string(), std::move(e)}; }
};

// The outcome of scanning one JSON value at the front of a buffer.
enum class ScanState {
  Complete,    // a whole value ends at `end`
  Incomplete,  // the buffer ends inside the value and more input may follow
  Invalid,     // a syntax error (`err`), or the input ended inside the value
};
struct ScanResult {
  ScanState state = ScanState::Invalid;
  size_t end = 0;
  std::string err;
};

// Scans one JSON value starting at pos (leading white space allowed). With atEOF, a value cut off
// by the end of the buffer is Invalid ("unexpected EOF") instead of Incomplete.
ScanResult ScanValue(std::string_view buf, size_t pos, bool atEOF);

// The index of the first byte at or after pos that is not JSON white space.
size_t SkipSpace(std::string_view buf, size_t pos);

// The members of one JSON object as raw texts, in document order.
using RawMembers = std::vector<std::pair<std::string, std::string_view>>;

// Splits a whole JSON text that is an object into its members (keys decoded). nullopt for the
// literal null; an error for anything else (invalid JSON or another kind of value).
Result<std::optional<RawMembers>> DecodeObject(std::string_view text);

// The raw value of the member called name: an exact match first, else one that differs only in
// ASCII letter case; the last of several equal matches wins. Empty when there is none.
std::string_view FindMember(const RawMembers& members, std::string_view name);

// The text of a raw member that should be a string: a string literal is decoded, null or an absent
// member (empty raw) give "". False, and out empty, for any other kind of value.
bool DecodeStringValue(std::string_view raw, std::string& out);

// Decodes one JSON text (a whole value) as a request: it must be an object; "jsonrpc" and
// "method" must be strings (or null); "id" and "params" are kept raw.
Result<Request> DecodeRequest(std::string_view text);

// JSON text without insignificant white space and with `<` `>` `&` U+2028 U+2029 inside strings
// escaped. The text must be valid JSON.
std::string CompactJSON(std::string_view raw);

// The kind word of a JSON value's text ("object", "array", "string", "number", "bool", "null").
std::string_view KindOf(std::string_view raw);

}  // namespace qelt::mcp
