#include "hooks/json_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/path.h"

namespace qelt::hooks {

namespace {

// Numbers kept as their literal text ride in the tree as binary values of this subtype; nothing
// else in a parsed file is binary.
constexpr std::uint8_t kLiteralNumber = 0x4e;

// A decimal number reduced to sign, significant digits and exponent, so that two spellings of one
// value compare equal ("1.50" and "1.5e0" and "15e-1").
struct Decimal {
  bool neg = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  long long exp = 0;   // value = digits * 10^exp
  bool operator==(const Decimal&) const = default;
};

bool parseDecimal(std::string_view s, Decimal& d) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.neg = true;
    i++;
  }
  std::string digits;
  long long fracLen = 0;
  bool seenDot = false;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (seenDot) fracLen++;
    } else if (c == '.' && !seenDot) {
      seenDot = true;
    } else {
      break;
    }
  }
  long long e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    for (; i < s.size(); i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      if (e < 1'000'000'000'000LL) e = e * 10 + (s[i] - '0');
    }
    if (eneg) e = -e;
  }
  if (i != s.size()) return false;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    d.digits.clear();  // zero: only the sign is left to tell -0 from 0
    d.exp = 0;
    return true;
  }
  digits.erase(0, lead);
  long long exp = e - fracLen;
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    exp++;
  }
  d.digits = std::move(digits);
  d.exp = exp;
  return true;
}

// The tree value for a number the parser read as a float: the double when it holds the literal's
// exact value, else the literal itself.
nlohmann::json floatValue(double v, const std::string& literal) {
  // A negative zero keeps its literal: written as "-0" it would read back as the integer 0.
  if (std::isfinite(v) && !(v == 0 && std::signbit(v))) {
    Decimal lit, dbl;
    if (parseDecimal(literal, lit) && parseDecimal(json::Float(v), dbl)) {
      if (lit == dbl) return v;
    }
  }
  return nlohmann::json::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()), kLiteralNumber);
}

// Builds the tree from the parser's events, so that each float's literal text is at hand.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  nlohmann::json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& s) override { return put(floatValue(v, s)); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    nlohmann::json* p = place(nlohmann::json::object());
    stack_.push_back(p);
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    nlohmann::json* p = place(nlohmann::json::array());
    stack_.push_back(p);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed id helps nobody.
    if (!error.empty() && error[0] == '[') {
      if (size_t close = error.find("] "); close != std::string::npos) error.erase(0, close + 2);
    }
    return false;
  }

 private:
  bool put(nlohmann::json v) {
    place(std::move(v));
    return true;
  }
  nlohmann::json* place(nlohmann::json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    nlohmann::json& slot = top[key_];  // a repeated key: the last one wins
    slot = std::move(v);
    return &slot;
  }

  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

void encode(json::Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: byte order of the keys
        w.Key(it.key());
        encode(w, it.value());
      }
      w.EndObject();
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) encode(w, e);
      w.EndArray();
      return;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      if (b.has_subtype() && b.subtype() == kLiteralNumber) {
        w.Raw(std::string(b.begin(), b.end()));
        return;
      }
      w.Null();
      return;
    }
    default:
      w.Null();
      return;
  }
}

// The file a path names once its symbolic links are followed (the path itself when it is none, or
// when it does not exist).
std::string followLinks(const std::string& p) {
  std::string cur = p;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return cur;
    target.resize(static_cast<size_t>(n));
    cur = path::IsAbs(target) ? path::Clean(target) : path::Join({path::Dir(cur), target});
  }
  return cur;
}

}  // namespace

Result<nlohmann::json> ParseObject(std::string_view text) {
  Builder b;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return Fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  if (b.root.is_null()) return nlohmann::json::object();
  if (!b.root.is_object()) {
    const std::string kind = b.root.type_name();
    return Fail("the top level is " + std::string(kind == "array" ? "an " : "a ") + kind + ", not an object");
  }
  return std::move(b.root);
}

std::string EncodeCompact(const nlohmann::json& v) {
  json::Writer w;
  encode(w, v);
  return w.Take();
}

std::string EncodeFile(const nlohmann::json& v) { return json::Indent(EncodeCompact(v), "", "  ") + "\n"; }

Status ReplaceFile(const std::string& p, std::string_view text) {
  const std::string target = followLinks(p);
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return fileutil::WriteFileAtomic(target, text, mode);
}

}  // namespace qelt::hooks
