// A small YAML layer for note frontmatter: a node tree read with libyaml's event parser, the
// decoding rules of the Go YAML reader that notes were written against, and a block-style emitter.
//
// Reading (Parse) keeps what a rewrite needs: mappings with their key order, sequences, scalars with
// their text as read (quotes removed, escapes resolved) and their style, explicit tags, anchors,
// aliases, and 1-based line numbers. Errors read "yaml: line N: <problem>" like the Go reader's.
// Only the first document of a stream is read; a stream without one gives a null root.
//
// Decoding (Decoder) adds what libyaml leaves to its caller: plain scalars are resolved by the YAML
// 1.2 core schema (null, bool, int, float, timestamp, string), duplicate mapping keys are an error,
// and type mismatches are collected as "line N: cannot unmarshal !!seq into string" and reported
// together as "yaml: unmarshal errors:\n  ...".
//
// Emitting (Emit) writes a node tree in block style with 4-space indentation ("key:\n    - item"),
// keeping scalar styles and falling back to quoting where a plain scalar would not read back.
// StringNode builds a scalar the way the Go writer encodes a string: plain, or double-quoted when a
// reader would take it for another type (dates, numbers, true, yes, on, null, ...).
//
// Nodes are plain values owned through shared_ptr; an alias points at its anchored node inside the
// same tree (a raw pointer kept alive by the tree's root). Nothing here holds global state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qelt::vault::yaml {

enum class Kind { Scalar, Sequence, Mapping, Alias };
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  Kind kind = Kind::Scalar;
  // Scalar: the text as read. Alias: the anchor name it refers to.
  std::string value;
  Style style = Style::Plain;  // scalars only
  bool flow = false;           // sequences and mappings written in flow style ([a, b], {a: 1})
  std::string tag;             // explicit tag in short form ("!!str", "!local"), empty when implicit
  std::string anchor;          // "&name" given to this node, without the "&"
  int line = 0;                // 1-based position of the node's start
  int column = 0;
  // Sequence: the items. Mapping: keys and values alternating (key, value, key, value, ...).
  std::vector<NodePtr> content;
  const Node* alias = nullptr;  // Alias: the anchored node

  // The node's resolved short tag as the Go reader sees it: the explicit tag, "!!str" for quoted
  // and block scalars, the core-schema resolution of a plain scalar, "!!seq", "!!map".
  std::string ShortTag() const;
  // A mapping's value for a plain key, or nullptr.
  const Node* Get(std::string_view key) const;
};

// Parses the first document of text. A null root means an empty document (or only comments).
Result<NodePtr> Parse(std::string_view text);

namespace detail {
// The two readers behind Parse, for tests that hold them against each other: a hand reader of the
// plain headers most notes carry (nothing for any other text), and libyaml's events.
std::optional<NodePtr> ParseSimple(std::string_view text);
Result<NodePtr> ParseFull(std::string_view text);
}  // namespace detail

// The result of resolving a plain scalar by the core schema.
struct Resolved {
  std::string tag;  // "!!null", "!!bool", "!!int", "!!float", "!!timestamp", "!!str", "!!merge"
  bool b = false;
  bool is_unsigned = false;  // an integer that only fits in 64 unsigned bits
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};
// Resolves a scalar's text under a tag ("" for a plain scalar's implicit resolution).
Resolved Resolve(std::string_view tag, std::string_view text);

// A decoded value of any kind, as Go's interface{} holds one: maps have string keys, kept sorted.
struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };

  class Map {
   public:
    // nullptr when absent.
    const Value* Find(std::string_view key) const;
    bool contains(std::string_view key) const { return Find(key) != nullptr; }
    // Inserts or replaces, keeping keys sorted.
    void Set(std::string key, Value v);
    // Replaces the whole map with entries (in any order; of equal keys the last one wins).
    void Assign(std::vector<std::pair<std::string, Value>> entries);
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    const std::vector<std::string>& keys() const { return keys_; }
    const std::vector<Value>& values() const { return values_; }
    bool operator==(const Map& o) const;

   private:
    std::vector<std::string> keys_;
    std::vector<Value> values_;
  };

  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Value> list;
  Map map;

  bool IsNull() const { return kind == Kind::Null; }
  bool operator==(const Value& o) const;
};

// The most repeated-key messages one mapping reports; the decode fails the same way beyond it.
inline constexpr size_t maxDuplicateKeyMessages = 100;

// Decodes nodes into typed targets with the Go reader's rules. Type errors are collected and the
// decode goes on; a fatal error (an alias that contains itself, excessive aliasing) stops it.
// Err() reports either. One Decoder per decode; not thread-safe.
class Decoder {
 public:
  // A string target: any non-null scalar gives its text as read (a !!binary scalar its decoded
  // bytes); null leaves out unchanged; a sequence or mapping is a type error naming type_name.
  // Returns whether out was set.
  bool String(const Node& n, std::string& out, std::string_view type_name = "string");
  // A bool target: true/false, and for a typed bool also y/yes/on and n/no/off in their usual cases.
  bool Bool(const Node& n, bool& out);
  // A []string target: a sequence of strings (null items dropped); null leaves out unchanged.
  bool Strings(const Node& n, std::vector<std::string>& out, bool& set);
  // An interface{} target.
  bool Any(const Node& n, Value& out);
  // A map[string]interface{} target.
  bool StringMap(const Node& n, Value::Map& out);

  // Records "line N: mapping key %q already defined at line M" for each repeated key of a mapping
  // (at most maxDuplicateKeyMessages of them); false when any was found (the mapping must then not
  // be decoded further).
  bool CheckUniqueKeys(const Node& mapping);
  // Records a type error for n decoded into type_name.
  void TypeError(const Node& n, std::string_view type_name);
  // Follows aliases (with the recursion and aliasing checks); nullptr after a fatal error.
  const Node* Deref(const Node& n);
  void EndDeref(const Node& n);

  // Takes over the errors of a decoder that decoded a part of this document on its own.
  void Merge(const Decoder& inner);

  bool failed() const { return static_cast<bool>(fatal_); }
  // nil, the fatal error, or "yaml: unmarshal errors:\n  " and the type errors one per line.
  Error Err() const;

 private:
  void Count();
  bool MapBody(const Node& mapping, Value::Map& out);
  std::vector<std::string> terrors_;
  Error fatal_;
  std::vector<const Node*> active_aliases_;
  int64_t decode_count_ = 0;
  int64_t alias_count_ = 0;
  int alias_depth_ = 0;
};

// Emits node (normally a mapping) in block style with 4-space indentation; the text ends with one
// line break.
Result<std::string> Emit(const Node& node);

// Builders for emitted trees.
// A scalar holding s, styled as the Go writer styles a string value: plain when safe, double-quoted
// when a reader would resolve it to another type, literal when it spans lines; !!binary for
// invalid UTF-8.
NodePtr StringNode(std::string_view s);
// A block sequence of StringNode items.
NodePtr StringSequenceNode(const std::vector<std::string>& items);
NodePtr MappingNode();
// A plain scalar key (written as the emitter finds safe).
NodePtr KeyNode(std::string_view key);

}  // namespace qelt::vault::yaml
