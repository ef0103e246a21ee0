// The one JSON encoder for everything we write. It matches Go's encoding/json byte for byte:
// HTML-sensitive characters and U+2028/U+2029 escaped (`\u003c`), invalid UTF-8 replaced by U+FFFD,
// floats in Go's shortest form (1, 0.00001, 1e-7, 1e+21), object keys in the order they are written
// (structs) or sorted by bytes (maps, via the tree overload in json_tree.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelt::json {

// A JSON string literal, quoted, with Go's escaping (escape_html as Go's default encoder).
std::string Quote(std::string_view s, bool escape_html = true);
// The same, appended to dst.
void AppendQuote(std::string& dst, std::string_view s, bool escape_html = true);
// A float as encoding/json writes it (finite values only; callers reject NaN/Inf, which are
// written as null rather than producing invalid JSON).
std::string Float(double f);
std::string Float32(float f);

// A streaming writer producing compact JSON. Use Indent() afterwards for MarshalIndent output.
// Commas and colons are inserted automatically.
class Writer {
 public:
  explicit Writer(bool escape_html = true) : escape_html_(escape_html) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Float32(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // Pre-encoded JSON value, written as is.
  Writer& Raw(std::string_view json);
  // String lists: null for an absent (nil) list when nil_as_null, else [] / ["a",...].
  Writer& StringList(const std::vector<std::string>& v, bool empty_as_null = false);

  // Room for n more bytes of output, for callers that know a large reply's size ahead.
  Writer& Reserve(size_t n) {
    out_.reserve(out_.size() + n);
    return *this;
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element yet
  bool after_key_ = false;
  bool escape_html_;
};

// json.Indent / MarshalIndent layout of JSON text: each element on its own line with
// prefix + indent repeated per depth; empty objects and arrays stay "{}" / "[]". The first line
// gets no prefix; leading space is dropped and trailing space kept. Text that is not valid JSON is
// returned unchanged.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

// Whether s is valid JSON text (json.Valid). Like the standard library, bytes inside strings are
// not checked for UTF-8 validity.
bool Valid(std::string_view s);

}  // namespace qelt::json
