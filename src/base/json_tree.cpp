/*
 * Converts between JSON text and nlohmann trees. Encode walks a tree recursively and feeds a
 * Writer, which does the escaping and number formatting; the tree's type decides whether keys are
 * sorted or keep their order. Parse scans the text first and, when a string might hold something
 * the parser refuses, rewrites it through Lenient before parsing. Parser exceptions stop at Parse,
 * so callers must test the result for the discarded value, which Encode would write as null.
 */
#include "base/json_tree.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/utf8.h"

namespace qelt::json {

namespace {

template <class J>
void EncodeTo(Writer& w, const J& v, bool sort_keys) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      w.BeginObject();
      if (sort_keys) {
        // Sorts pointers, so no key or subtree is copied; they stay valid because v is not changed
        // during the walk.
        std::vector<std::pair<const std::string*, const J*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [k, val] : items) {
          w.Key(*k);
          EncodeTo(w, *val, sort_keys);
        }
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) {
          w.Key(it.key());
          EncodeTo(w, it.value(), sort_keys);
        }
      }
      w.EndObject();
      return;
    }
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) EncodeTo(w, e, sort_keys);
      w.EndArray();
      return;
    case nlohmann::json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      // Reading this as int64_t would turn values above its maximum, such as 18446744073709551615,
      // negative.
      w.Uint(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.Double(v.template get<double>());
      return;
    default:  // null, and the parser's discarded or binary values, which have no JSON text
      w.Null();
      return;
  }
}

// Reads four hex digits at i, shifting in four bits for each, so d83d gives 0xD83D. Returns -1
// when fewer than four bytes remain or one is not a hex digit.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int x;
    if (c >= '0' && c <= '9') {
      x = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      x = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      x = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v << 4 | x;
  }
  return v;
}

// Rewrites what the standard library decoder tolerates in strings and the parser rejects: invalid
// UTF-8 bytes and unpaired surrogate escapes both become U+FFFD. Text outside strings is untouched.
std::string Lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (d.size == 1) {
        // Written as an ASCII escape, which the parser then decodes to U+FFFD.
        out += "\\ufffd";
      } else {
        out.append(s.substr(i, static_cast<size_t>(d.size)));
      }
      i += static_cast<size_t>(d.size);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (s[i + 1] != 'u') {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    int r = Hex4(s, i + 2);
    if (r >= 0xD800 && r <= 0xDFFF) {
      int r2 = (r < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? Hex4(s, i + 8) : -1;
      if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
        out.append(s.substr(i, 12));  // a valid pair
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    // Ordinary escapes and malformed ones (r is -1) both come here; the digits follow as plain
    // bytes, and the parser rejects bad ones.
    out.append(s.substr(i, 2));
    i += 2;
  }
  return out;
}

bool NeedsLenient(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) return true;
    if (b == '\\' && i + 2 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

}  // namespace

std::string Encode(const nlohmann::json& v, bool escape_html) {
  Writer w(escape_html);
  EncodeTo(w, v, true);
  return w.Take();
}

std::string Encode(const nlohmann::ordered_json& v, bool escape_html) {
  Writer w(escape_html);
  EncodeTo(w, v, false);
  return w.Take();
}

nlohmann::json Parse(std::string_view text, std::string* err) {
  // Declared outside the if because text may view it until parsing ends.
  std::string fixed;
  if (NeedsLenient(text)) {
    fixed = Lenient(text);
    text = fixed;
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (err != nullptr) *err = e.what();
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace qelt::json
