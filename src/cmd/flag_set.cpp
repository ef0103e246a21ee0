// Typed flags and their parsing. Value syntax follows the conventions users of Go command lines
// know (number literals, durations with units, CSV lists); the error texts say what the value
// should have been, in plain words.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"
#include "cmd/command.h"

namespace qelt::cmd {

namespace {

using std::chrono::nanoseconds;

// ---- number parsing with Go's strconv rules ----

// Why a value was refused, in the words of the one who typed it.
Error NumError(std::string_view func, std::string_view, std::string_view what) {
  // The range test comes first because it applies whatever the kind of number; after that the
  // parser's name picks the wording. The refused text is not repeated here, since SetFlag puts it
  // in front of this message.
  if (what == "value out of range") return Error::New("the number is out of range");
  if (func == "ParseBool") return Error::New("want true or false");
  if (func == "ParseFloat") return Error::New("want a number");
  return Error::New("want a whole number");
}

// Sets bit 0x20, which folds ASCII capitals to small letters and leaves digits alone. Other
// characters may change, '[' into '{' for one, but none becomes a letter, so comparing the result
// with letters is sound.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Allows an underscore only between digits or between a base prefix and a digit. saw holds the
// kind of the previous character: '^' for the start, '0' for a digit or prefix, '_' for an
// underscore, '!' for anything else. "1_000" and "0x_ff" pass; "_1", "1__0" and "1_" do not.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets an underscore follow it directly.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= Lower(c) && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, so "1_.5" is refused here.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(s, 0, bits).
Result<int64_t> ParseInt(std::string_view s0, int bits) {
  const std::string_view fn = "ParseInt";
  std::string_view s = s0;
  if (s.empty()) return Fail(NumError(fn, s0, "invalid syntax"));
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::string_view us = s;  // what the unsigned parse sees
  // A sign with nothing after it.
  if (s.empty()) return Fail(NumError(fn, s0, "invalid syntax"));
  unsigned base = 10;
  // A leading zero selects the base: "0b101" is 5, "0x1f" is 31, and a bare zero means octal, so
  // "017" is 15 and "08" is refused. A prefix needs something after it: "0x" drops to the octal
  // case, where the x is no valid digit. A lone "0" leaves nothing for the loop and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The 64-bit case is separate because shifting a 64-bit value by 64 is undefined. For 32 bits
  // this is 4294967295, a first bound; the signed limits are applied after the loop.
  const uint64_t max_val = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = ~uint64_t{0} / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ('a' <= Lower(c) && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(NumError(fn, s0, "invalid syntax"));
    }
    // Letters were mapped to 10 through 35 whatever the base, so this is the test that refuses 'g'
    // in hexadecimal or '9' in octal.
    if (d >= base) return Fail(NumError(fn, s0, "invalid syntax"));
    // Has to come before the multiplication, which would otherwise wrap unnoticed. The test on n1
    // then catches a wrap in the addition and values above max_val.
    if (n >= cutoff) return Fail(NumError(fn, s0, "value out of range"));
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n || n1 > max_val) return Fail(NumError(fn, s0, "value out of range"));
    n = n1;
  }
  // Checked on us and not on s, which has lost its base prefix: in "0x_ff" the underscore would
  // then look like a leading one.
  if (underscores && !UnderscoreOK(us)) return Fail(NumError(fn, s0, "invalid syntax"));
  // The negative range reaches one further than the positive. With 32 bits the limit is
  // 2147483648, so -2147483648 is accepted and 2147483648 is not.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  if (!neg && n >= limit) return Fail(NumError(fn, s0, "value out of range"));
  if (neg && n > limit) return Fail(NumError(fn, s0, "value out of range"));
  // Negating while still unsigned avoids signed overflow for the lowest value, whose magnitude has
  // no positive counterpart in int64_t.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// strconv.ParseFloat(s, 64): decimal or hexadecimal literals, inf/infinity/nan, "_" separators.
Result<double> ParseFloat(std::string_view s0) {
  const std::string_view fn = "ParseFloat";
  auto syntax = [&] { return Fail(NumError(fn, s0, "invalid syntax")); };
  if (s0.empty()) return syntax();
  std::string s;
  // strtod does not know underscores, so it is given a copy without them. Whether they stood in
  // allowed places is judged on the original text, and only if some were removed.
  for (char c : s0) {
    if (c == '_') continue;
    s.push_back(c);
  }
  if (s.size() != s0.size() && !UnderscoreOK(s0)) return syntax();
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::string lower;
  for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  bool special = lower == "inf" || lower == "infinity" || lower == "nan";
  if (!special) {
    // Only the characters of a numeric literal: strtod also takes "nan(...)" and leading spaces.
    if (body.empty()) return syntax();
    // This only limits the characters; isxdigit covers the 'e' of an exponent as well. Whether
    // they form a number is left to strtod and the check that it used the whole text.
    for (char c : lower) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'x' || c == 'p' || c == '+' ||
            c == '-'))
        return syntax();
    }
    // A hexadecimal literal needs a binary exponent: strtod would read "0x10" as 16, but here it
    // is refused, while "0x1p4" gives 16.
    if (lower.starts_with("0x") && lower.find('p') == std::string::npos) return syntax();
  } else if (lower == "nan" && body.size() != s.size()) {
    return syntax();  // no sign on NaN
  }
  // strtod sets errno on a range error but does not clear it on success, so an old value has to be
  // wiped first.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Parsing must reach the end of the text: "1.5.2" stops at the second point and is refused.
  if (end != s.c_str() + s.size()) return syntax();
  // ERANGE can also signal a result too small to represent, so infinity is required too: "1e400"
  // is refused, while "1e-400" returns the tiny or zero value strtod gives. A typed "inf" raises
  // no ERANGE and passes.
  if (errno == ERANGE && std::isinf(v)) return Fail(NumError(fn, s0, "value out of range"));
  return v;
}

// Exact spellings only; "yes", "on" and "tRUE" are refused.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumError("ParseBool", s, "invalid syntax"));
}

// ---- CSV, as list flags read and show their values ----

Result<std::vector<std::string>> ReadCSV(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t i = 0;
  auto parse_error = [](size_t col, std::string_view what) {
    return Fail(Error::New(fmt::format("parse error on line 1, column {}: {}", col, what)));
  };
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      size_t j = i + 1;
      while (true) {
        if (j >= s.size()) return parse_error(j + 1, "extraneous or missing \" in quoted-field");
        if (s[j] == '"') {
          // Inside quotes a doubled quote stands for one, so "a""b" with its outer quotes reads as
          // a"b. A single quote ends the field.
          if (j + 1 < s.size() && s[j + 1] == '"') {
            field.push_back('"');
            j += 2;
            continue;
          }
          j++;
          break;
        }
        field.push_back(s[j++]);
      }
      i = j;
      // After the closing quote only a comma, a line break or the end may follow.
      if (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r')
        return parse_error(i + 1, "extraneous or missing \" in quoted-field");
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n') {
        if (s[i] == '"') return parse_error(i + 1, "bare \" in non-quoted field");
        field.push_back(s[i++]);
      }
      // Takes off the carriage return of a CRLF line end, or one at the very end of the text;
      // elsewhere in a field it is kept.
      if (!field.empty() && field.back() == '\r' && (i == s.size() || s[i] == '\n')) field.pop_back();
    }
    out.push_back(std::move(field));
    if (i < s.size() && s[i] == ',') {
      // Going round again even at the end of the text is what turns a trailing comma into a last
      // empty field.
      i++;
      continue;
    }
    break;  // end of input or of the first record
  }
  return out;
}

// Joins fields with commas and quotes only those that need it: ones holding a comma, quote or line
// break, ones starting with white space, and a field that is just a backslash and a dot. Quotes
// inside a quoted field are doubled, as ReadCSV expects.
std::string WriteCSV(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t k = 0; k < fields.size(); k++) {
    if (k) out.push_back(',');
    const std::string& f = fields[k];
    bool quote = false;
    if (f == "\\.") {
      quote = true;
    } else if (!f.empty()) {
      quote = f.find_first_of("\n\r\",") != std::string::npos || utf8::IsSpace(utf8::DecodeRune(f).rune);
    }
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// ---- typed values ----

template <class T>
struct TypedValue : Flag::Value {
  // p is not owned. It points to storage held in the flag set's owned_ list or supplied by the
  // caller of a Var method, and must stay valid as long as the flag is used.
  explicit TypedValue(T* p) : p(p) {}
  T* p;
};

struct BoolValue : TypedValue<bool> {
  using TypedValue::TypedValue;
  Status Set(std::string_view text) override {
    QELT_ASSIGN_OR_RETURN(*p, ParseBool(text));
    return Ok();
  }
  std::string String() const override { return *p ? "true" : "false"; }
};

struct StringValue : TypedValue<std::string> {
  using TypedValue::TypedValue;
  Status Set(std::string_view text) override {
    *p = std::string(text);
    return Ok();
  }
  std::string String() const override { return *p; }
};

struct IntValue : TypedValue<int> {
  using TypedValue::TypedValue;
  Status Set(std::string_view text) override {
    // Parsing with 32 bits already refuses anything outside the int range, so the narrowing that
    // follows loses nothing.
    QELT_ASSIGN_OR_RETURN(int64_t v, ParseInt(text, 32));
    *p = static_cast<int>(v);
    return Ok();
  }
  std::string String() const override { return std::to_string(*p); }
};

struct Int64Value : TypedValue<int64_t> {
  using TypedValue::TypedValue;
  Status Set(std::string_view text) override {
    QELT_ASSIGN_OR_RETURN(*p, ParseInt(text, 64));
    return Ok();
  }
  std::string String() const override { return std::to_string(*p); }
};

struct Float64Value : TypedValue<double> {
  using TypedValue::TypedValue;
  Status Set(std::string_view text) override {
    QELT_ASSIGN_OR_RETURN(*p, ParseFloat(text));
    return Ok();
  }
  std::string String() const override { return fmtx::FormatFloat(*p, 'g', -1); }
};

struct DurationValue : TypedValue<nanoseconds> {
  using TypedValue::TypedValue;
  Status Set(std::string_view text) override {
    QELT_ASSIGN_OR_RETURN(*p, detail::ParseDuration(text));
    return Ok();
  }
  std::string String() const override { return fmtx::Duration(*p); }
};

// The first use replaces the default and later uses append, so with default [x], "--f a,b --f c"
// gives a, b, c. Each text is split as CSV.
struct StringSliceValue : TypedValue<std::vector<std::string>> {
  using TypedValue::TypedValue;
  bool set_once = false;
  Status Set(std::string_view text) override {
    // Parsed before the list is cleared, so malformed text leaves the default in place.
    QELT_ASSIGN_OR_RETURN(auto items, ReadCSV(text));
    if (!set_once) p->clear();
    p->insert(p->end(), items.begin(), items.end());
    set_once = true;
    return Ok();
  }
  std::string String() const override { return "[" + WriteCSV(*p) + "]"; }
};

// Accumulates like StringSliceValue but takes each text whole: "a,b" stays one element with its
// comma.
struct StringArrayValue : TypedValue<std::vector<std::string>> {
  using TypedValue::TypedValue;
  bool set_once = false;
  Status Set(std::string_view text) override {
    if (!set_once) p->clear();
    p->emplace_back(text);
    set_once = true;
    return Ok();
  }
  std::string String() const override { return "[" + WriteCSV(*p) + "]"; }
};

// The value's name in help: a `word` in back-quotes in the usage, else one from the type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  std::string usage = f.usage;
  size_t i = usage.find('`');
  // For the usage "write to `file` now" the name is "file" and the text becomes "write to file
  // now". With a lone back-quote the search falls through to the name taken from the type.
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  std::string name = f.type;
  // A bool gets an empty name, and FlagUsages then prints no value word after the flag.
  if (name == "bool") name = "";
  else if (name == "float64") name = "float";
  else if (name == "int64") name = "int";
  else if (name == "stringSlice") name = "strings";
  return {name, usage};
}

// Decides whether help leaves out the "(default ...)" note. It compares the text from the value's
// String method, so a change in how a type prints its zero has to be matched here.
bool DefaultIsZero(const Flag& f) {
  if (f.type == "bool") return f.def_value == "false";
  if (f.type == "duration") return f.def_value == "0" || f.def_value == "0s";
  if (f.type == "int" || f.type == "int64" || f.type == "float64") return f.def_value == "0";
  if (f.type == "string") return f.def_value.empty();
  if (f.type == "stringSlice" || f.type == "stringArray") return f.def_value == "[]";
  return f.def_value.empty() || f.def_value == "false" || f.def_value == "0" || f.def_value == "<nil>";
}

// %q of a single byte as a character literal ('x').
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
  }
  if (utf8::IsPrint(c)) return "'" + utf8::EncodeRune(c) + "'";
  if (c < 0x80) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'\\u{:04x}'", c);
}

}  // namespace

// ---- definition ----

Flag& FlagSet::Add(std::string name, std::string shorthand, std::string usage, std::string type,
                   std::unique_ptr<Flag::Value> value) {
  // Clashing names are mistakes in the program and not in what the user typed, hence exceptions
  // where parsing returns an error.
  if (Lookup(name)) throw std::logic_error("flag redefined: " + name);
  if (shorthand.size() > 1)
    throw std::logic_error(fmtx::Quote(shorthand) + " shorthand is more than one ASCII character");
  if (!shorthand.empty() && ShorthandLookup(shorthand))
    throw std::logic_error("unable to redefine " + fmtx::Quote(shorthand) + " shorthand: " + name);
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->type = std::move(type);
  // The value must hold its default by now, which the Var methods see to before calling. This copy
  // of the text is what help shows, even after parsing has changed the value.
  f->def_value = value->String();
  // Lets a bool stand alone as true. It also means Parse will not take the next argument as its
  // value: in "--json false" the word false becomes positional, and "--json=false" is the way to
  // turn it off.
  if (f->type == "bool") f->no_opt_def_val = "true";
  f->value = std::move(value);
  // Flags are held by pointer, so the reference returned stays good when the vector grows.
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// Defines two methods per kind. The VarP form writes the default into the caller's storage and
// then registers the flag, in that order because Add reads the default back. The P form first
// creates the storage and keeps it in owned_, so the pointer it returns lasts as long as that
// list.
#define QELT_FLAG_KINDS(Name, T, ValueT, TypeName)                                                         \
  void FlagSet::Name##VarP(T* p, std::string name, std::string shorthand, T def, std::string usage) {       \
    *p = std::move(def);                                                                                    \
    Add(std::move(name), std::move(shorthand), std::move(usage), TypeName, std::make_unique<ValueT>(p));   \
  }                                                                                                         \
  T* FlagSet::Name##P(std::string name, std::string shorthand, T def, std::string usage) {                  \
    auto store = std::make_shared<T>();                                                                     \
    owned_.push_back(store);                                                                                \
    Name##VarP(store.get(), std::move(name), std::move(shorthand), std::move(def), std::move(usage));      \
    return store.get();                                                                                     \
  }

// The type names here are matched as text by TypedGet, DefaultIsZero and UnquoteUsage, so renaming
// one means changing it there too.
QELT_FLAG_KINDS(Bool, bool, BoolValue, "bool")
QELT_FLAG_KINDS(String, std::string, StringValue, "string")
QELT_FLAG_KINDS(Int, int, IntValue, "int")
QELT_FLAG_KINDS(Int64, int64_t, Int64Value, "int64")
QELT_FLAG_KINDS(Float64, double, Float64Value, "float64")
QELT_FLAG_KINDS(Duration, nanoseconds, DurationValue, "duration")
QELT_FLAG_KINDS(StringSlice, std::vector<std::string>, StringSliceValue, "stringSlice")
QELT_FLAG_KINDS(StringArray, std::vector<std::string>, StringArrayValue, "stringArray")
#undef QELT_FLAG_KINDS

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  // An empty shorthand means none: Add then skips its clash test and ShorthandLookup matches
  // nothing. The forms below without a P pass it in the same way.
  return BoolP(std::move(name), "", def, std::move(usage));
}
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  BoolVarP(p, std::move(name), "", def, std::move(usage));
}
std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  return StringP(std::move(name), "", std::move(def), std::move(usage));
}
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  StringVarP(p, std::move(name), "", std::move(def), std::move(usage));
}
int* FlagSet::Int(std::string name, int def, std::string usage) {
  return IntP(std::move(name), "", def, std::move(usage));
}
void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
  IntVarP(p, std::move(name), "", def, std::move(usage));
}
int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  return Int64P(std::move(name), "", def, std::move(usage));
}
void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  Int64VarP(p, std::move(name), "", def, std::move(usage));
}
double* FlagSet::Float64(std::string name, double def, std::string usage) {
  return Float64P(std::move(name), "", def, std::move(usage));
}
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  Float64VarP(p, std::move(name), "", def, std::move(usage));
}
nanoseconds* FlagSet::Duration(std::string name, nanoseconds def, std::string usage) {
  return DurationP(std::move(name), "", def, std::move(usage));
}
void FlagSet::DurationVar(nanoseconds* p, std::string name, nanoseconds def, std::string usage) {
  DurationVarP(p, std::move(name), "", def, std::move(usage));
}
std::vector<std::string>* FlagSet::StringSlice(std::string name, std::vector<std::string> def, std::string usage) {
  return StringSliceP(std::move(name), "", std::move(def), std::move(usage));
}
void FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                             std::string usage) {
  StringSliceVarP(p, std::move(name), "", std::move(def), std::move(usage));
}
std::vector<std::string>* FlagSet::StringArray(std::string name, std::vector<std::string> def, std::string usage) {
  return StringArrayP(std::move(name), "", std::move(def), std::move(usage));
}
void FlagSet::StringArrayVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                             std::string usage) {
  StringArrayVarP(p, std::move(name), "", std::move(def), std::move(usage));
}

// ---- lookup and typed reads ----

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}
const Flag* FlagSet::Lookup(std::string_view name) const {
  // The cast is harmless because the non-const overload changes nothing; it only returns a pointer
  // that is made const again here.
  return const_cast<FlagSet*>(this)->Lookup(name);
}
const Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  // Flags without a shorthand store an empty one, so without this test an empty query would match
  // the first of them.
  if (shorthand.empty()) return nullptr;
  for (auto& f : flags_)
    if (f->shorthand == shorthand) return f.get();
  return nullptr;
}

bool FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return false;
  f->hidden = true;
  return true;
}

bool FlagSet::Changed(std::string_view name) const {
  // True once a value was accepted, even one equal to the default, which lets a caller tell
  // "given" from "left alone". An unknown name yields false.
  const Flag* f = Lookup(name);
  return f && f->changed;
}

bool FlagSet::NameHasNoOptDefVal(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && !f->no_opt_def_val.empty();
}
bool FlagSet::ShortHasNoOptDefVal(std::string_view shorthand) const {
  const Flag* f = ShorthandLookup(shorthand);
  return f && !f->no_opt_def_val.empty();
}

namespace {
template <class V>
auto TypedGet(const FlagSet& fs, std::string_view name, std::string_view type)
    -> Result<std::remove_pointer_t<decltype(V::p)>> {
  const Flag* f = fs.Lookup(name);
  if (!f) return Fail(Errorf("flag accessed but not defined: {}", name));
  // This comparison is what makes the cast below valid: V has to be the value class registered
  // under that type name, so each getter must pair the two as the flag kinds table does.
  if (f->type != type) return Fail(Errorf("trying to get {} value of flag of type {}", type, f->type));
  return *static_cast<const V*>(f->value.get())->p;
}
}  // namespace

Result<bool> FlagSet::GetBool(std::string_view name) const { return TypedGet<BoolValue>(*this, name, "bool"); }
Result<std::string> FlagSet::GetString(std::string_view name) const {
  return TypedGet<StringValue>(*this, name, "string");
}
Result<int> FlagSet::GetInt(std::string_view name) const { return TypedGet<IntValue>(*this, name, "int"); }
Result<int64_t> FlagSet::GetInt64(std::string_view name) const {
  return TypedGet<Int64Value>(*this, name, "int64");
}
Result<double> FlagSet::GetFloat64(std::string_view name) const {
  return TypedGet<Float64Value>(*this, name, "float64");
}
Result<nanoseconds> FlagSet::GetDuration(std::string_view name) const {
  return TypedGet<DurationValue>(*this, name, "duration");
}
Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  return TypedGet<StringSliceValue>(*this, name, "stringSlice");
}
Result<std::vector<std::string>> FlagSet::GetStringArray(std::string_view name) const {
  return TypedGet<StringArrayValue>(*this, name, "stringArray");
}

// ---- setting and parsing ----

namespace {
Status SetFlag(Flag& f, std::string_view value) {
  // The message names the flag in full and adds the parser's reason, as in: invalid argument "x"
  // for "-n, --num" flag: want a whole number.
  if (auto st = f.value->Set(value); !st) {
    std::string shown = f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
    return Fail(Errorf("invalid argument {} for {} flag: {}", fmtx::Quote(value), fmtx::Quote(shown),
                       st.error().Message()));
  }
  // Set only after the value was accepted, so a refused one does not mark the flag as given.
  f.changed = true;
  return Ok();
}
}  // namespace

Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Fail(Errorf("no such flag -{}", name));
  return SetFlag(*f, value);
}

// Walks the arguments once, setting flags as they come and returning the rest in order, so flags
// and positional arguments may be mixed. On an error the flags set earlier keep their new values.
Result<Args> FlagSet::Parse(const Args& in) {
  Args positional;
  size_t i = 0;
  while (i < in.size()) {
    const std::string& s = in[i++];
    // A lone "-" and an empty argument count as positional.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        positional.insert(positional.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      // Refuses "---x" and "--=x", where no name follows the dashes.
      if (name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: {}", s));
      std::optional<std::string_view> value;
      // Splits at the first equals sign, so "--a=b=c" has the value "b=c". The optional keeps
      // "--a=", an empty value, apart from "--a", which has none.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = Lookup(name);
      if (!f) return Fail(Errorf("unknown flag: --{}", name));
      if (value) {
        QELT_TRY(SetFlag(*f, *value));
      } else if (!f->no_opt_def_val.empty()) {
        QELT_TRY(SetFlag(*f, f->no_opt_def_val));
      } else if (i < in.size()) {
        // The next argument is taken whatever it looks like, so "--n -5" sets n to -5.
        QELT_TRY(SetFlag(*f, in[i++]));
      } else {
        return Fail(Errorf("flag needs an argument: {}", s));
      }
      continue;
    }
    // One or more shorthands: -abc, -n5, -n=5, -n 5.
    std::string_view shorts = std::string_view(s).substr(1);
    // Each round handles one letter. Flags that need no value drop just that letter and go on; one
    // that needs a value takes the rest. In "-abn5", with a and b bools, both are set and n gets
    // 5.
    while (!shorts.empty()) {
      const unsigned char c = static_cast<unsigned char>(shorts[0]);
      Flag* f = const_cast<Flag*>(ShorthandLookup(shorts.substr(0, 1)));
      if (!f) return Fail(Errorf("unknown shorthand flag: {} in -{}", QuoteChar(c), shorts));
      // Tested before the no-value case, so a bool can be switched off with "-b=false".
      if (shorts.size() > 2 && shorts[1] == '=') {
        QELT_TRY(SetFlag(*f, shorts.substr(2)));
        shorts = {};
      } else if (!f->no_opt_def_val.empty()) {
        QELT_TRY(SetFlag(*f, f->no_opt_def_val));
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        QELT_TRY(SetFlag(*f, shorts.substr(1)));
        shorts = {};
      } else if (i < in.size()) {
        QELT_TRY(SetFlag(*f, in[i++]));
        shorts = {};
      } else {
        return Fail(Errorf("flag needs an argument: {} in -{}", QuoteChar(c), shorts));
      }
    }
  }
  return positional;
}

// ---- help ----

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  // Add refuses duplicate names, so the order is fully determined.
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

bool FlagSet::HasAvailableFlags() const {
  return std::any_of(flags_.begin(), flags_.end(), [](auto& f) { return !f->hidden; });
}

std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : Sorted()) {
    if (f->hidden) continue;
    // The six blanks take the width of "  -x, ", which puts the long names in one column with or
    // without a shorthand.
    std::string head = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [varname, usage] = UnquoteUsage(*f);
    if (!varname.empty()) head += " " + varname;
    // Bools get "true" from Add and need no remark; any other implied value is shown in brackets.
    if (f->type == "bool" && f->no_opt_def_val != "true") head += "[=" + f->no_opt_def_val + "]";
    maxlen = std::max(maxlen, head.size());
    if (!DefaultIsZero(*f)) {
      usage += f->type == "string" ? " (default " + fmtx::Quote(f->def_value) + ")" : " (default " + f->def_value + ")";
    }
    lines.push_back({std::move(head), std::move(usage)});
  }
  std::string out;
  for (auto& l : lines) {
    out += l.head;
    // Descriptions start three blanks after the widest head: with a widest head of 20, one of 12
    // gets 11 blanks. That is why the lines are collected first and joined in a second pass.
    out.append(maxlen - l.head.size() + 3, ' ');
    out += l.usage;
    out.push_back('\n');
  }
  return out;
}

// ---- durations ----

namespace detail {

namespace {
// time's own quoting in duration errors: ASCII kept, other bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // Works byte by byte, so a micro sign in UTF-8 comes out as \xc2\xb5.
    if (c >= 0x80 || c < ' ') {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}
}  // namespace

// Reads a series of numbers, each with its unit, and adds them up in nanoseconds: "1h30m" is 3600
// s plus 1800 s.
Result<nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return Fail(Error::New(TimeQuote(orig) + " is not a duration: write it like 500ms, 30s, 15m or 1h"));
  };
  // One more than the largest int64_t, because the lowest negative duration has exactly this
  // magnitude. The positive case is narrowed at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes as
  // well.
  if (s == "0") return nanoseconds{0};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || ('0' <= s[0] && s[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t before = s.size();
    while (!s.empty() && '0' <= s[0] && s[0] <= '9') {
      // Tested before multiplying, so v * 10 plus a digit still fits in 64 bits and can be
      // compared with the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[0] - '0');
      if (v > kLimit) return invalid();
      s.remove_prefix(1);
    }
    bool pre = before != s.size();
    // Fraction.
    uint64_t f = 0;
    // The fraction is kept as f divided by scale: ".25" gives f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      bool overflow = false;
      while (!s.empty() && '0' <= s[0] && s[0] <= '9') {
        // Digits beyond what f can hold are skipped but still consumed, so a very long fraction
        // loses precision and is not refused.
        if (!overflow) {
          if (f > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            uint64_t y = f * 10 + static_cast<uint64_t>(s[0] - '0');
            if (y > kLimit) {
              overflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        s.remove_prefix(1);
      }
      post = pl != s.size();
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" are fine, ".s" is not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || ('0' <= s[i] && s[i] <= '9'))) i++;
    // The unit runs up to the next digit or point, so nothing was found when the text ends after
    // the number, as in "30".
    if (i == 0) {
      return Fail(Error::New("the duration " + TimeQuote(orig) + " has no unit: add one, like 30s, 15m or 1h"));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    // Nanoseconds per unit. Microseconds may be written with u, the micro sign U+00B5 or the Greek
    // mu U+03BC.
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ull * 1000000000;
    else if (u == "h") unit = 3600ull * 1000000000;
    else
      return Fail(Error::New("unknown unit " + TimeQuote(u) + " in the duration " + TimeQuote(orig) +
                             ": use ns, us, ms, s, m or h"));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" v is 3.6e12 and this adds 5 * (3.6e12 / 10) = 1.8e12. The cast cuts off
      // anything below a nanosecond, so "0.5ns" is zero.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negated while unsigned, so a magnitude of exactly 2^63 becomes the lowest int64_t without
  // signed overflow.
  if (neg) return nanoseconds{static_cast<int64_t>(0 - d)};
  // Without a minus sign 2^63 itself does not fit, so it is refused here though the loop allowed
  // it.
  if (d > kLimit - 1) return invalid();
  return nanoseconds{static_cast<int64_t>(d)};
}

}  // namespace detail

}  // namespace qelt::cmd
