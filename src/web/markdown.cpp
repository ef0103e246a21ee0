#include "web/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/defer.h"
#include "base/json.h"

namespace qelt::web {

namespace {

// Beyond this many open elements, containers are rendered without their tags (their text stays).
// HTML parsers check scope by walking every open element, so thousands of nested quotes or lists
// would make the sanitiser's parse quadratic; no real note nests this deep.
constexpr int maxOpenElements = 64;

const char* escapeFor(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return "&quot;";
  }
}

bool needsEscape(char c) { return c == '&' || c == '<' || c == '>' || c == '"'; }

// Appends s with & < > " escaped. Text is most of a note, so the search for the next special
// byte looks at 16 bytes at a time where the processor allows.
void escapeHTML(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), quot = _mm_set1_epi8('"');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask == 0) {
      i += 16;
      continue;
    }
    i += static_cast<size_t>(__builtin_ctz(mask));
    out.append(p + start, i - start);
    out += escapeFor(p[i]);
    start = ++i;
  }
#endif
  for (; i < n; i++) {
    if (!needsEscape(p[i])) continue;
    out.append(p + start, i - start);
    out += escapeFor(p[i]);
    start = i + 1;
  }
  out.append(p + start, n - start);
}

bool langChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '.' || c == '#' || c == '-';
}

const char* literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s == nullptr ? "" : s;
}

// The plain text of a node's inline content, without recursion.
std::string plainText(cmark_node* root) {
  std::string out;
  cmark_iter* it = cmark_iter_new(root);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE: out += literal(n); break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: out += ' '; break;
      default: break;
    }
  }
  cmark_iter_free(it);
  return out;
}

std::string slugify(std::string_view text) {
  std::string s;
  bool dash = false;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80 || c == '_') {
      if (dash && !s.empty()) s += '-';
      dash = false;
      s += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      if (dash && !s.empty()) s += '-';
      dash = false;
      s += static_cast<char>(c - 'A' + 'a');
    } else if (c == ' ' || c == '-' || c == '\t') {
      dash = true;
    }
  }
  return s.empty() ? "section" : s;
}

// "{#id}" at the end of a heading's last text node: removed from the text, the id returned.
std::string takeExplicitID(cmark_node* heading) {
  cmark_node* last = cmark_node_last_child(heading);
  if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_TEXT) return "";
  std::string text = literal(last);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty() || text.back() != '}') return "";
  size_t open = text.rfind("{#");
  if (open == std::string::npos) return "";
  std::string id = text.substr(open + 2, text.size() - open - 3);
  if (id.empty()) return "";
  for (char c : id) {
    if (!langChar(c) || c == '.' || c == '+') return "";
  }
  text.resize(open);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  cmark_node_set_literal(last, text.c_str());
  return id;
}

cmark_mem* treeArenaMem();  // below, with the arena

// ---- dollar math ----
//
// $...$ is inline math and $$...$$ display math; inside them nothing is markdown. An opening $
// must be followed by a non-blank; a closing $ must follow a non-blank that is not a backslash
// and must not be followed by a digit, so prices ("$5 and $6") stay text. A math span becomes a
// code node whose user data is one of the two tags below; the renderer writes it as a math span.

const int mathInlineTag = 0;
const int mathDisplayTag = 0;

enum class MathKind { none, inlined, display };

MathKind mathKind(cmark_node* n) {
  if (cmark_node_get_type(n) != CMARK_NODE_CODE) return MathKind::none;
  const void* tag = cmark_node_get_user_data(n);
  if (tag == &mathInlineTag) return MathKind::inlined;
  if (tag == &mathDisplayTag) return MathKind::display;
  return MathKind::none;
}

bool blankByte(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte at pos of the text being parsed, or -1 past its end; leaves the offset at pos.
int byteAt(cmark_inline_parser* ip, int pos) {
  cmark_inline_parser_set_offset(ip, pos);
  if (cmark_inline_parser_is_eof(ip)) return -1;
  return cmark_inline_parser_peek_char(ip);
}

// Whether a closing delimiter may stand at pos (a "$", or the first "$" of "$$").
bool inlineCloser(cmark_inline_parser* ip, int pos) {
  if (byteAt(ip, pos) != '$') return false;
  const int before = byteAt(ip, pos - 1);
  if (blankByte(before) || before == '\\' || before == '$') return false;
  const int after = byteAt(ip, pos + 1);
  return !(after >= '0' && after <= '9') && after != '$';
}
bool displayCloser(cmark_inline_parser* ip, int pos) { return byteAt(ip, pos) == '$' && byteAt(ip, pos + 1) == '$'; }

// The first closer at or after from in the text of one block, remembered so that a text with
// many openers and no closers is scanned once, not once per opener: whether a position can
// close does not depend on where the span opened.
struct CloserMemo {
  uint64_t render = 0;  // the render it belongs to: nodes of another tree may reuse an address
  cmark_node* block = nullptr;
  int from = 0;
  int closer = -1;  // -1: none up to the end
};

// Counts the renders of this thread; a tree is made and walked on one thread.
thread_local uint64_t renderCount = 0;

int nextCloser(cmark_inline_parser* ip, cmark_node* block, int from, bool display) {
  thread_local CloserMemo memo[2];
  CloserMemo& m = memo[display ? 1 : 0];
  if (m.render == renderCount && m.block == block && m.from <= from && (m.closer < 0 || m.closer >= from)) {
    return m.closer;
  }
  int found = -1;
  for (int pos = from; byteAt(ip, pos) >= 0; pos++) {
    if (display ? displayCloser(ip, pos) : inlineCloser(ip, pos)) {
      found = pos;
      break;
    }
  }
  m = {renderCount, block, from, found};
  return found;
}

cmark_node* matchMath(cmark_syntax_extension*, cmark_parser*, cmark_node* block, unsigned char c,
                      cmark_inline_parser* ip) {
  if (c != '$') return nullptr;
  const int start = cmark_inline_parser_get_offset(ip);
  const bool display = byteAt(ip, start + 1) == '$';
  const int open = start + (display ? 2 : 1);
  int close = -1;
  if (display) {
    // Display math may start on the next line; it must hold something.
    close = nextCloser(ip, block, open, true);
    if (close == open) close = -1;
  } else if (const int first = byteAt(ip, open); first >= 0 && !blankByte(first) && first != '$') {
    close = nextCloser(ip, block, open + 1, false);
  }
  if (close < 0) {
    cmark_inline_parser_set_offset(ip, start);
    return nullptr;
  }
  std::string content;
  content.reserve(static_cast<size_t>(close - open));
  for (int pos = open; pos < close; pos++) content += static_cast<char>(byteAt(ip, pos));
  cmark_node* n = cmark_node_new_with_mem(CMARK_NODE_CODE, treeArenaMem());
  cmark_node_set_literal(n, content.c_str());
  cmark_node_set_user_data(n, const_cast<int*>(display ? &mathDisplayTag : &mathInlineTag));
  cmark_inline_parser_set_offset(ip, close + (display ? 2 : 1));
  return n;
}

cmark_syntax_extension* mathExtension() {
  static cmark_syntax_extension* ext = [] {
    cmark_syntax_extension* e = cmark_syntax_extension_new("qelt-math");
    cmark_llist* chars = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                            reinterpret_cast<void*>(static_cast<uintptr_t>('$')));
    cmark_syntax_extension_set_special_inline_chars(e, chars);
    cmark_syntax_extension_set_match_inline_func(e, matchMath);
    return e;
  }();
  return ext;
}

// ---- typographic fractions ----

bool asciiAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends text escaped, with 1/2, 1/4 and 3/4 standing alone written as their fraction
// characters. before and after are the bytes next to the text in its paragraph (0 at an edge or
// beside markup): a fraction must not touch a letter, digit or slash ("1/2/2025", "11/2"), nor a
// point or comma that leads into more digits ("1/2.5").
void appendTypographic(std::string& out, std::string_view text, int before, std::string_view after) {
  size_t start = 0;
  for (size_t i = 0; i + 3 <= text.size(); i++) {
    if (text[i + 1] != '/') continue;
    const char a = text[i], b = text[i + 2];
    const char* frac = a == '1' && b == '2' ? "\u00bd" : a == '1' && b == '4' ? "\u00bc" : a == '3' && b == '4' ? "\u00be" : nullptr;
    if (frac == nullptr) continue;
    const int prev = i > 0 ? static_cast<unsigned char>(text[i - 1]) : before;
    if (asciiAlnum(prev) || prev == '/' || prev >= 0x80 || prev == '.' || prev == ',') continue;
    std::string_view rest = text.substr(i + 3);
    if (rest.empty()) rest = after;
    const int next = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
    const int next2 = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) : 0;
    if (asciiAlnum(next) || next == '/' || next >= 0x80) continue;
    if ((next == '.' || next == ',') && next2 >= '0' && next2 <= '9') continue;
    escapeHTML(out, text.substr(start, i - start));
    out += frac;
    start = i + 3;
    i += 2;
  }
  escapeHTML(out, text.substr(start));
}

// The text of a neighbouring text node, or nothing when the neighbour is not text.
std::string_view siblingText(cmark_node* n) {
  if (n == nullptr || cmark_node_get_type(n) != CMARK_NODE_TEXT) return {};
  return literal(n);
}

// ---- definition lists ----
//
//   Term                 Term
//   : definition         (blank line)
//   : another            : definition
//
// A paragraph whose later lines begin with ": " holds terms (the lines before the first such
// line) and definitions (each such line, with the lines after it up to the next). A paragraph of
// terms alone followed by one that begins with ": ", and such a paragraph after any of these,
// join the same list.

enum class DefKind { none, terms, termsAndDefs, defs };

// Whether the inline starting a line is a definition marker.
bool defMarker(cmark_node* n) {
  if (n == nullptr || cmark_node_get_type(n) != CMARK_NODE_TEXT) return false;
  std::string_view t = literal(n);
  return t.size() >= 2 && t[0] == ':' && (t[1] == ' ' || t[1] == '\t');
}
bool lineBreak(cmark_node* n) {
  const cmark_node_type t = cmark_node_get_type(n);
  return t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK;
}

struct DefShape {
  bool firstMarker = false;  // the paragraph's first line is a marker line
  bool laterMarker = false;  // some later line is
};

DefShape defShape(cmark_node* p) {
  DefShape s;
  if (p == nullptr || cmark_node_get_type(p) != CMARK_NODE_PARAGRAPH) return s;
  cmark_node* first = cmark_node_first_child(p);
  s.firstMarker = defMarker(first);
  for (cmark_node* c = first; c != nullptr; c = cmark_node_next(c)) {
    if (lineBreak(c) && defMarker(cmark_node_next(c))) {
      s.laterMarker = true;
      break;
    }
  }
  return s;
}

// "script" or "style" when the raw inline HTML opens that element (any case, any attributes),
// else empty.
std::string opensRawText(std::string_view html) {
  for (std::string_view name : {"script", "style"}) {
    if (html.size() < name.size() + 2 || html[0] != '<') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; i++) same = (html[1 + i] | 0x20) == name[i];
    if (!same) continue;
    const char after = html[1 + name.size()];
    if (after == '>' || after == '/' || blankByte(static_cast<unsigned char>(after)) || after == '\f') {
      return std::string(name);
    }
  }
  return "";
}

// Whether the raw inline HTML is the closing tag of that element.
bool closesRawText(std::string_view html, std::string_view name) {
  if (html.size() < name.size() + 3 || html[0] != '<' || html[1] != '/') return false;
  for (size_t i = 0; i < name.size(); i++) {
    if ((html[2 + i] | 0x20) != name[i]) return false;
  }
  const char after = html[2 + name.size()];
  return after == '>' || blankByte(static_cast<unsigned char>(after)) || after == '\f';
}

class Renderer {
 public:
  explicit Renderer(bool safe) : safe_(safe) {}

  std::string Render(cmark_node* doc, size_t sizeHint) {
    doc_ = doc;
    out_.reserve(sizeHint);
    cmark_iter* it = cmark_iter_new(doc);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
      cmark_node* n = cmark_iter_get_node(it);
      if (hideParent_ != nullptr && ev == CMARK_EVENT_ENTER && cmark_node_parent(n) == hideParent_) {
        // Inside a dropped <script> or <style>: up to its closing tag, everything goes.
        if (cmark_node_get_type(n) == CMARK_NODE_HTML_INLINE && closesRawText(literal(n), hideTag_)) {
          hideParent_ = nullptr;
        } else if (!isLeaf(n)) {
          cmark_iter_reset(it, n, CMARK_EVENT_EXIT);  // the next event is past the whole subtree
        }
        continue;
      }
      if (n == hideParent_) hideParent_ = nullptr;  // unclosed: it ends with its block
      if (ev == CMARK_EVENT_ENTER) {
        enter(n);
      } else {
        exit(n);
      }
      // Leaf blocks have no exit event; containers end on theirs. A definition list that goes on
      // into the next block is not a whole fragment yet.
      if (onBlockEnd_ && n != doc_ && cmark_node_parent(n) == doc_ && (ev == CMARK_EVENT_EXIT || isLeaf(n)) &&
          openLists_ == 0) {
        onBlockEnd_(out_);
      }
    }
    cmark_iter_free(it);
    return std::move(out_);
  }

  // Called with the text so far each time a top-level block's HTML is complete: every piece
  // between two such points is a balanced fragment.
  void OnBlockEnd(std::function<void(const std::string&)> f) { onBlockEnd_ = std::move(f); }

 private:
  bool isLeaf(cmark_node* n) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_THEMATIC_BREAK:
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: return true;
      default: return false;
    }
  }

  // Opens a container's tag when there is room; exit() closes it only if it was opened.
  bool openTag(std::string_view tag) {
    if (open_ >= maxOpenElements) {
      opened_.push_back(false);
      return false;
    }
    open_++;
    opened_.push_back(true);
    out_ += tag;
    return true;
  }
  bool popOpened() {
    bool o = opened_.back();
    opened_.pop_back();
    if (o) open_--;
    return o;
  }

  // What a paragraph is to a definition list; remembered, so that each paragraph is looked at a
  // bounded number of times whatever the length of a run of definitions.
  DefKind defKind(cmark_node* p) {
    if (p == nullptr || cmark_node_get_type(p) != CMARK_NODE_PARAGRAPH) return DefKind::none;
    if (auto it = defKinds_.find(p); it != defKinds_.end()) return it->second;
    DefKind k = DefKind::none;
    const DefShape shape = defShape(p);
    // A list inside containers nested to the limit is left as paragraphs.
    if (open_ + 2 > maxOpenElements) {
      k = DefKind::none;
    } else if (!shape.firstMarker) {
      if (shape.laterMarker) {
        k = DefKind::termsAndDefs;
      } else if (defShape(cmark_node_next(p)).firstMarker) {
        k = DefKind::terms;
      }
    } else if (cmark_node* prev = cmark_node_previous(p); prev != nullptr) {
      const DefShape before = defShape(prev);
      if (cmark_node_get_type(prev) == CMARK_NODE_PARAGRAPH && !before.firstMarker) {
        k = DefKind::defs;  // after terms, or after terms with their definitions
      } else if (auto it = defKinds_.find(prev); it != defKinds_.end() && it->second != DefKind::none) {
        k = DefKind::defs;  // paragraphs are met in order, so an earlier one is known already
      }
    }
    defKinds_[p] = k;
    return k;
  }

  // A line break inside a definition paragraph: between two terms, or before a definition.
  // Whether it wrote the tags that stand for it.
  bool defBreak(cmark_node* br) {
    cmark_node* next = cmark_node_next(br);
    if (defKind(defPara_) != DefKind::terms && defMarker(next)) {
      out_ += defInTerm_ ? "</dt>\n<dd>" : "</dd>\n<dd>";
      defInTerm_ = false;
      stripMarker_ = next;
      return true;
    }
    if (defInTerm_) {
      out_ += "</dt>\n<dt>";
      return true;
    }
    return false;
  }

  bool tightParagraph(cmark_node* p) {
    cmark_node* item = cmark_node_parent(p);
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list);
  }

  std::string headingID(cmark_node* n) {
    std::string id;
    if (!safe_) id = takeExplicitID(n);
    if (id.empty()) id = slugify(plainText(n));
    std::string unique = id;
    for (int i = 1; !used_.insert(unique).second; i++) unique = id + "-" + std::to_string(i);
    return std::string(headingIDPrefix) + unique;
  }

  std::string linkTarget(std::string_view url) {
    // The note's own anchors point at the prefixed heading ids.
    if (url.size() > 1 && url[0] == '#') return "#" + std::string(headingIDPrefix) + std::string(url.substr(1));
    return std::string(url);
  }

  void enter(cmark_node* n) {
    if (altDepth_ > 0) {
      // Inside an image: only the plain text becomes the alt attribute.
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE: escapeHTML(out_, literal(n)); break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK: out_ += ' '; break;
        default: break;
      }
      if (!isLeaf(n)) {
        opened_.push_back(false);
        if (cmark_node_get_type(n) == CMARK_NODE_IMAGE) altDepth_++;
      }
      return;
    }
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_DOCUMENT: opened_.push_back(false); return;
      case CMARK_NODE_BLOCK_QUOTE: openTag("<blockquote>\n"); return;
      case CMARK_NODE_LIST: {
        if (cmark_node_get_list_type(n) == CMARK_ORDERED_LIST) {
          int start = cmark_node_get_list_start(n);
          openTag(start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(start) + "\">\n");
        } else {
          openTag("<ul>\n");
        }
        return;
      }
      case CMARK_NODE_ITEM: openTag("<li>"); return;
      case CMARK_NODE_PARAGRAPH:
        if (const DefKind k = defKind(n); k != DefKind::none) {
          opened_.push_back(false);
          if (defKind(cmark_node_previous(n)) == DefKind::none) {
            out_ += "<dl>\n";
            openLists_++;
          }
          defPara_ = n;
          defInTerm_ = k != DefKind::defs;
          out_ += defInTerm_ ? "<dt>" : "<dd>";
          if (!defInTerm_) stripMarker_ = cmark_node_first_child(n);
          return;
        }
        if (tightParagraph(n)) {
          opened_.push_back(false);
        } else {
          openTag("<p>");
        }
        return;
      case CMARK_NODE_HEADING: {
        int level = cmark_node_get_heading_level(n);
        std::string tag = "<h" + std::to_string(level) + " id=\"";
        escapeHTML(tag, headingID(n));
        tag += "\">";
        openTag(tag);
        return;
      }
      case CMARK_NODE_EMPH: openTag("<em>"); return;
      case CMARK_NODE_STRONG: openTag("<strong>"); return;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(n);
        std::string_view u = url == nullptr ? "" : url;
        const bool tt = safe_ && !safeURL(u, false);
        links_.push_back(tt);
        if (tt) {
          openTag("<tt>");
          return;
        }
        std::string tag = "<a href=\"";
        escapeHTML(tag, linkTarget(u));
        tag += '"';
        if (const char* t = cmark_node_get_title(n); t != nullptr && *t != '\0') {
          tag += " title=\"";
          escapeHTML(tag, t);
          tag += '"';
        }
        tag += '>';
        openTag(tag);
        return;
      }
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(n);
        std::string_view u = url == nullptr ? "" : url;
        std::string tag = "<img src=\"";
        if (!safe_ || safeURL(u, true)) escapeHTML(tag, u);
        tag += "\" alt=\"";
        out_ += tag;
        opened_.push_back(false);
        altDepth_ = 1;
        return;
      }
      case CMARK_NODE_TEXT: {
        std::string_view text = literal(n);
        if (n == stripMarker_) {
          size_t skip = 1;
          while (skip < text.size() && (text[skip] == ' ' || text[skip] == '\t')) skip++;
          text.remove_prefix(skip);
          stripMarker_ = nullptr;
        }
        const std::string_view prev = siblingText(cmark_node_previous(n));
        appendTypographic(out_, text, prev.empty() ? 0 : static_cast<unsigned char>(prev.back()),
                          siblingText(cmark_node_next(n)));
        return;
      }
      case CMARK_NODE_CODE:
        switch (mathKind(n)) {
          case MathKind::inlined:
            out_ += "<span class=\"math inline\">\\(";
            escapeHTML(out_, literal(n));
            out_ += "\\)</span>";
            return;
          case MathKind::display:
            out_ += "<span class=\"math display\">\\[";
            escapeHTML(out_, literal(n));
            out_ += "\\]</span>";
            return;
          case MathKind::none: break;
        }
        out_ += "<code>";
        escapeHTML(out_, literal(n));
        out_ += "</code>";
        return;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        if (defPara_ != nullptr && cmark_node_parent(n) == defPara_ && defBreak(n)) return;
        out_ += cmark_node_get_type(n) == CMARK_NODE_SOFTBREAK ? "\n" : "<br />\n";
        return;
      case CMARK_NODE_THEMATIC_BREAK: out_ += "<hr />\n"; return;
      case CMARK_NODE_CODE_BLOCK: {
        std::string lang = infoLang(cmark_node_get_fence_info(n) == nullptr ? "" : cmark_node_get_fence_info(n));
        out_ += lang.empty() ? "<pre><code>" : "<pre><code class=\"language-" + lang + "\">";
        escapeHTML(out_, literal(n));
        out_ += "</code></pre>\n";
        return;
      }
      case CMARK_NODE_HTML_BLOCK:
        if (!safe_) out_ += literal(n);
        return;
      case CMARK_NODE_HTML_INLINE:
        if (!safe_) {
          out_ += literal(n);
        } else if (std::string tag = opensRawText(literal(n)); !tag.empty()) {
          // The tags of raw HTML go, and so must a script's or a style's text: it is code, not
          // part of the note.
          hideParent_ = cmark_node_parent(n);
          hideTag_ = std::move(tag);
        }
        return;
      default: break;
    }
    // The extensions' nodes are known by name only.
    const std::string_view typeName = cmark_node_get_type_string(n);
    if (typeName == "table") {
      openTag("<table>\n");
      rowIndex_ = 0;
    } else if (typeName == "table_row" || typeName == "table_header") {
      bool header = typeName == "table_header";
      if (!header && rowIndex_ == 1) out_ += "<tbody>\n";
      if (header) out_ += "<thead>\n";
      rowIndex_++;
      cell_ = 0;
      headerRow_ = header;
      openTag("<tr>\n");
    } else if (typeName == "table_cell") {
      std::string tag = headerRow_ ? "<th" : "<td";
      cmark_node* table = cmark_node_parent(cmark_node_parent(n));
      uint8_t* aligns = table == nullptr ? nullptr : cmark_gfm_extensions_get_table_alignments(table);
      uint16_t cols = table == nullptr ? 0 : cmark_gfm_extensions_get_table_columns(table);
      if (aligns != nullptr && cell_ < cols) {
        switch (aligns[cell_]) {
          case 'l': tag += " align=\"left\""; break;
          case 'c': tag += " align=\"center\""; break;
          case 'r': tag += " align=\"right\""; break;
          default: break;
        }
      }
      cell_++;
      openTag(tag + ">");
    } else if (typeName == "strikethrough") {
      openTag("<del>");
    } else if (!isLeaf(n)) {
      opened_.push_back(false);
    }
  }

  void exit(cmark_node* n) {
    if (altDepth_ > 0) {
      popOpened();
      if (cmark_node_get_type(n) == CMARK_NODE_IMAGE) {
        altDepth_--;
        if (altDepth_ == 0) {
          out_ += '"';
          if (const char* t = cmark_node_get_title(n); t != nullptr && *t != '\0') {
            out_ += " title=\"";
            escapeHTML(out_, t);
            out_ += '"';
          }
          out_ += " />";
        }
      }
      return;
    }
    bool opened = popOpened();
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_BLOCK_QUOTE:
        if (opened) out_ += "</blockquote>\n";
        return;
      case CMARK_NODE_LIST:
        if (opened) out_ += cmark_node_get_list_type(n) == CMARK_ORDERED_LIST ? "</ol>\n" : "</ul>\n";
        return;
      case CMARK_NODE_ITEM:
        if (opened) out_ += "</li>\n";
        return;
      case CMARK_NODE_PARAGRAPH:
        if (n == defPara_) {
          out_ += defInTerm_ ? "</dt>\n" : "</dd>\n";
          defPara_ = nullptr;
          stripMarker_ = nullptr;
          if (defKind(cmark_node_next(n)) == DefKind::none) {
            out_ += "</dl>\n";
            openLists_--;
          }
          return;
        }
        if (opened) {
          out_ += "</p>\n";
        } else if (tightParagraph(n) && cmark_node_next(n) != nullptr) {
          out_ += '\n';
        }
        return;
      case CMARK_NODE_HEADING:
        if (opened) out_ += "</h" + std::to_string(cmark_node_get_heading_level(n)) + ">\n";
        return;
      case CMARK_NODE_EMPH:
        if (opened) out_ += "</em>";
        return;
      case CMARK_NODE_STRONG:
        if (opened) out_ += "</strong>";
        return;
      case CMARK_NODE_LINK: {
        const bool tt = links_.back();
        links_.pop_back();
        if (opened) out_ += tt ? "</tt>" : "</a>";
        return;
      }
      default: break;
    }
    const std::string_view typeName = cmark_node_get_type_string(n);
    if (!opened) {
      if (typeName == "table" && rowIndex_ > 1) out_ += "</tbody>\n";
      return;
    }
    if (typeName == "table") {
      if (rowIndex_ > 1) out_ += "</tbody>\n";
      out_ += "</table>\n";
    } else if (typeName == "table_row" || typeName == "table_header") {
      out_ += "</tr>\n";
      if (headerRow_) out_ += "</thead>\n";
    } else if (typeName == "table_cell") {
      out_ += headerRow_ ? "</th>\n" : "</td>\n";
    } else if (typeName == "strikethrough") {
      out_ += "</del>";
    }
  }

  bool safe_;
  cmark_node* doc_ = nullptr;
  std::function<void(const std::string&)> onBlockEnd_;
  std::string out_;
  std::vector<bool> opened_;
  std::vector<bool> links_;  // per open link: written as <tt> text
  int open_ = 0;
  int altDepth_ = 0;
  int rowIndex_ = 0;
  uint16_t cell_ = 0;
  bool headerRow_ = false;
  std::unordered_set<std::string> used_;
  std::unordered_map<cmark_node*, DefKind> defKinds_;
  cmark_node* defPara_ = nullptr;      // the definition paragraph being written
  bool defInTerm_ = false;             // inside its <dt> (else its <dd>)
  cmark_node* stripMarker_ = nullptr;  // the text that begins with a definition's ": "
  int openLists_ = 0;                  // <dl> elements written and not yet closed
  cmark_node* hideParent_ = nullptr;   // the inline container of an open <script> or <style>
  std::string hideTag_;                // its name, lower case
};

// The memory of one render's parse tree. The parser makes a great many small blocks (a node,
// a text, a buffer) that all die together once the HTML is written; taking them from a few large
// slabs and dropping the slabs at the end is much quicker than a malloc and a free for each, and
// keeps the tree together in memory for the walk. The parser calls its allocator without a
// context, so the arena in use is the calling thread's: a tree must be made, walked and dropped
// on one thread.
class TreeArena {
 public:
  TreeArena() { current = this; }
  ~TreeArena() {
    current = nullptr;
    for (void* s : slabs_) std::free(s);
  }
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;

  static cmark_mem* Mem() {
    static cmark_mem mem = {calloc, realloc, [](void*) {}};
    return &mem;
  }

 private:
  // Each block is preceded by its size, for realloc.
  static constexpr size_t header = 16;

  static TreeArena& arena() {
    if (current == nullptr) std::abort();  // a tree touched off its own thread: a bug
    return *current;
  }

  static void* calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / 2 / size) std::abort();  // as the library's own allocator does
    return arena().alloc(count * size);
  }

  static void* realloc(void* p, size_t n) {
    if (p == nullptr) return arena().alloc(n);
    const size_t old = *reinterpret_cast<size_t*>(static_cast<char*>(p) - header);
    if (n <= old) return p;
    void* q = arena().alloc(n);
    std::memcpy(q, p, old);
    return q;
  }

  // Zeroed and 16-aligned: slabs come zeroed and no byte is handed out twice.
  void* alloc(size_t n) {
    const size_t need = header + ((n + 15) & ~size_t{15});
    if (need > left_) {
      const size_t slab = std::max(need, nextSlab_);
      char* s = static_cast<char*>(std::calloc(1, slab));
      if (s == nullptr) std::abort();
      slabs_.push_back(s);
      cur_ = s;
      left_ = slab;
      nextSlab_ = std::min<size_t>(nextSlab_ * 2, 32 << 20);
    }
    *reinterpret_cast<size_t*>(cur_) = n;
    void* p = cur_ + header;
    cur_ += need;
    left_ -= need;
    return p;
  }

  static thread_local TreeArena* current;
  std::vector<void*> slabs_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t nextSlab_ = 256 << 10;
};

thread_local TreeArena* TreeArena::current = nullptr;

cmark_mem* treeArenaMem() { return TreeArena::Mem(); }

std::string render(std::string_view markdown, bool safe,
                   std::function<void(const std::string&)> onBlockEnd = nullptr) {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  int opts = CMARK_OPT_SMART | CMARK_OPT_VALIDATE_UTF8;
  if (!safe) opts |= CMARK_OPT_UNSAFE;
  // Everything the parser makes lives in the arena and goes with it: neither the tree nor the
  // parser is freed on its own.
  TreeArena arena;
  renderCount++;
  cmark_parser* p = cmark_parser_new_with_mem(opts, TreeArena::Mem());
  for (const char* ext : {"table", "strikethrough", "autolink"}) {
    if (cmark_syntax_extension* e = cmark_find_syntax_extension(ext)) cmark_parser_attach_syntax_extension(p, e);
  }
  cmark_parser_attach_syntax_extension(p, mathExtension());
  cmark_parser_feed(p, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(p);
  Renderer r(safe);
  r.OnBlockEnd(std::move(onBlockEnd));
  return r.Render(doc, markdown.size() + markdown.size() / 4);
}

// ---- sanitiser ----

bool allowedTag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_A: case GUMBO_TAG_ABBR: case GUMBO_TAG_B: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BR:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_CITE: case GUMBO_TAG_CODE: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_DD: case GUMBO_TAG_DEL: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DFN: case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_EM: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_HR: case GUMBO_TAG_I: case GUMBO_TAG_IMG: case GUMBO_TAG_INS:
    case GUMBO_TAG_KBD: case GUMBO_TAG_LI: case GUMBO_TAG_MARK: case GUMBO_TAG_OL: case GUMBO_TAG_P:
    case GUMBO_TAG_PRE: case GUMBO_TAG_Q: case GUMBO_TAG_S: case GUMBO_TAG_SAMP: case GUMBO_TAG_SMALL:
    case GUMBO_TAG_SPAN: case GUMBO_TAG_STRIKE: case GUMBO_TAG_STRONG: case GUMBO_TAG_SUB: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_SUP: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TD: case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TH: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TT: case GUMBO_TAG_U:
    case GUMBO_TAG_UL: case GUMBO_TAG_VAR: return true;
    default: return false;
  }
}

// Elements removed together with everything inside them.
bool droppedWithContent(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FORM: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_SELECT: case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH:
    case GUMBO_TAG_APPLET: case GUMBO_TAG_FRAME: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_TITLE: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_INPUT: case GUMBO_TAG_OPTION: case GUMBO_TAG_HEAD: return true;
    default: return false;
  }
}

bool voidTag(GumboTag t) {
  return t == GUMBO_TAG_BR || t == GUMBO_TAG_HR || t == GUMBO_TAG_IMG || t == GUMBO_TAG_COL;
}

bool codeLangClass(std::string_view v) {
  constexpr std::string_view prefix = "language-";
  if (!v.starts_with(prefix) || v.size() == prefix.size()) return false;
  for (char c : v.substr(prefix.size())) {
    if (!langChar(c)) return false;
  }
  return true;
}

// ---- the parse without the text ----
//
// Most of a rendered note is escaped text and link addresses, which the HTML parser handles a
// character at a time and the sanitiser writes back unchanged. So before the parse, each long
// run of plain escaped text, and each long attribute value, is set aside and a single
// placeholder character stands in its place; the sanitiser writes the run back where the
// placeholder lands (an attribute value is checked as before, on its decoded text). The tree is
// the same: a text run only goes when it starts and ends with a non-blank (blanks at its edges
// stay, for the rules that look at them: blanks before the body, the newline after <pre>, blank
// text inside tables); every run holds only characters the parser keeps as they are and the four
// entities the sanitiser writes again the same way; and the markup must be made of the tags the
// renderer writes, in its form. Anything else keeps the whole text.

// Placeholders are code points of the two supplementary private-use planes, which the parser
// passes through; text that holds any of them, or a numeric character reference that could
// decode to one, is parsed whole.
constexpr size_t maxRuns = 2 * 0xFFFE;  // U+xFFFE and U+xFFFF are noncharacters the parser replaces
// Shorter runs cost the parser about as much as their placeholder.
constexpr size_t minRun = 8;

void appendPlaceholder(std::string& out, size_t i) {
  const uint32_t cp = i < 0xFFFE ? 0xF0000 + static_cast<uint32_t>(i) : 0x100000 + static_cast<uint32_t>(i - 0xFFFE);
  const char utf8[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  out.append(utf8, 4);
}

// The run index of the placeholder at the start of s, or SIZE_MAX.
size_t placeholderAt(std::string_view s) {
  if (s.size() < 4) return SIZE_MAX;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  for (size_t i = 1; i < 4; i++) {
    if ((b(i) & 0xC0) != 0x80) return SIZE_MAX;
  }
  const uint32_t cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  if (cp >= 0xF0000 && cp < 0xF0000 + 0xFFFE) return cp - 0xF0000;
  if (cp >= 0x100000 && cp < 0x100000 + 0xFFFE) return 0xFFFE + (cp - 0x100000);
  return SIZE_MAX;
}

bool htmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether the parser decodes s to text that escapeHTML turns back into exactly s: printable
// ASCII other than the four escaped characters, tabs and newlines, the entities escapeHTML
// writes, and well-formed UTF-8 of characters the parser does not replace (C1 controls,
// noncharacters).
bool plainRun(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
#if defined(__SSE2__)
    // Most runs are printable ASCII: skip 16 such bytes at a time (bytes of 0x80 and above
    // compare as negative, so one signed test finds them and the controls).
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const __m128i odd = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')))));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(odd));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '&') {
        std::string_view rest = s.substr(i);
        size_t len = rest.starts_with("&amp;") ? 5 : rest.starts_with("&lt;") || rest.starts_with("&gt;") ? 4
                     : rest.starts_with("&quot;") ? 6 : 0;
        if (len == 0) return false;
        i += len;
        continue;
      }
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c == '<' || c == '>' || c == '"') return false;
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c < 0xE0) {
      len = 2, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c < 0xF3) {  // planes 15 and 16 (F3, F4) are the placeholders'
      len = 4, cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    const uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
        (cp & 0xFFFE) == 0xFFFE) {
      return false;
    }
    i += len;
  }
  return true;
}

// The tags the renderer writes; markup with any other is parsed whole.
bool renderedTag(std::string_view name) {
  switch (name.size()) {
    case 1: return name == "p" || name == "a";
    case 2:
      if (name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return true;
      return name == "ol" || name == "ul" || name == "li" || name == "em" || name == "tt" || name == "br" ||
             name == "hr" || name == "tr" || name == "th" || name == "td" || name == "dl" || name == "dt" ||
             name == "dd";
    case 3: return name == "img" || name == "pre" || name == "del";
    case 4: return name == "code" || name == "span";
    case 5: return name == "table" || name == "thead" || name == "tbody";
    case 6: return name == "strong";
    case 10: return name == "blockquote";
    default: return false;
  }
}

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A run set aside: text between tags, or a whole attribute value.
struct Run {
  std::string_view text;
  bool attr;
};

// The runs set aside so far. An attribute value that comes again gets the same placeholder: the
// parser compares the attributes of formatting elements, and equal values must stay equal.
struct Runs {
  std::vector<Run> list;
  std::unordered_map<std::string_view, size_t> attrs;

  // Writes text's placeholder when it is long and plain enough to set aside, else text itself.
  void Text(std::string& markup, std::string_view text) {
    if (text.size() >= minRun && list.size() < maxRuns && plainRun(text)) {
      appendPlaceholder(markup, list.size());
      list.push_back({text, false});
    } else {
      markup.append(text);
    }
  }

  // The same for an attribute value; false when the value is not plain, or when there is no
  // placeholder left for it. Every value must be plain, so that two values decode to the same
  // text exactly when they are written the same.
  bool Attr(std::string& markup, std::string_view value) {
    if (!plainRun(value)) return false;
    if (value.size() < minRun) {
      markup.append(value);
      return true;
    }
    auto [it, added] = attrs.try_emplace(value, list.size());
    if (added) {
      if (list.size() >= maxRuns) return false;
      list.push_back({value, true});
    }
    appendPlaceholder(markup, it->second);
    return true;
  }
};

// Copies the tag at the start of s to markup, with its long attribute values set aside, when
// it is in the renderer's own form: <name>, <name attr="v"...>, <name ... /> or </name>, the name
// one of renderedTag's, values holding no quote or angle bracket. Its length, or 0 for anything
// else.
size_t copyRenderedTag(std::string_view s, std::string& markup, Runs& runs) {
  size_t i = 1;
  const bool end = i < s.size() && s[i] == '/';
  if (end) i++;
  const size_t nameStart = i;
  while (i < s.size() && lowerAlnum(s[i])) i++;
  if (!renderedTag(s.substr(nameStart, i - nameStart))) return 0;
  if (end) {
    if (i >= s.size() || s[i] != '>') return 0;
    markup.append(s.substr(0, i + 1));
    return i + 1;
  }
  size_t copied = 0;  // s up to here is in markup
  for (;;) {
    if (i >= s.size()) return 0;
    if (s[i] == '>' || s.substr(i).starts_with(" />")) {
      const size_t len = i + (s[i] == '>' ? 1 : 3);
      markup.append(s.substr(copied, len - copied));
      return len;
    }
    if (s[i] != ' ') return 0;
    i++;
    const size_t attrStart = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') i++;
    if (i == attrStart || !s.substr(i).starts_with("=\"")) return 0;
    i += 2;
    const size_t valueStart = i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '<' || s[i] == '>') return 0;
      i++;
    }
    if (i >= s.size()) return 0;
    markup.append(s.substr(copied, valueStart - copied));
    if (!runs.Attr(markup, s.substr(valueStart, i - valueStart))) return 0;
    copied = i;
    i++;
  }
}

// The markup of html with its long plain runs replaced by placeholders, and the runs in order;
// false when html is not in the renderer's form or could already hold a placeholder.
bool skeleton(std::string_view html, std::string& markup, Runs& runs) {
  if (html.find('\xF3') != std::string_view::npos || html.find('\xF4') != std::string_view::npos ||
      html.find("&#") != std::string_view::npos) {
    return false;
  }
  markup.reserve(html.size() / 2);
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) lt = html.size();
    std::string_view text = html.substr(i, lt - i);
    size_t a = 0, b = text.size();
    while (a < b && htmlBlank(text[a])) a++;
    while (b > a && htmlBlank(text[b - 1])) b--;
    markup.append(text.substr(0, a));
    runs.Text(markup, text.substr(a, b - a));
    markup.append(text.substr(b));
    if (lt == html.size()) break;
    const size_t len = copyRenderedTag(html.substr(lt), markup, runs);
    if (len == 0) return false;
    i = lt + len;
  }
  return true;
}

// Puts the runs back while the parse tree is written out. Without runs it writes the tree's
// text as it is.
class Restorer {
 public:
  explicit Restorer(const std::vector<Run>* runs) : runs_(runs), used_(runs == nullptr ? 0 : runs->size()) {}

  // Writes a text node, escaped, each placeholder in it as its run (which is escaped already).
  // False when a placeholder is unknown, not a text run, or seen twice: text is never copied
  // by the parser, so the tree is not the one the whole text would give.
  bool Text(std::string& out, std::string_view text) {
    if (runs_ == nullptr) {
      escapeHTML(out, text);
      return true;
    }
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c != 0xF3 && c != 0xF4) continue;
      const size_t r = placeholderAt(text.substr(i));
      if (r >= runs_->size() || (*runs_)[r].attr || used_[r]) return false;
      used_[r] = true;
      escapeHTML(out, text.substr(start, i - start));
      out += (*runs_)[r].text;
      i += 3;
      start = i + 1;
    }
    escapeHTML(out, text.substr(start));
    return true;
  }

  // The decoded attribute value a parsed value stands for, in scratch when it was set aside.
  // False when the value holds a placeholder that is not an attribute's whole value. (An
  // element the parser copies, as it does to reopen formatting elements, repeats its values.)
  bool Attr(std::string_view& value, std::string& scratch) {
    if (runs_ == nullptr || value.find_first_of("\xF3\xF4") == std::string_view::npos) return true;
    const size_t r = value.size() == 4 ? placeholderAt(value) : SIZE_MAX;
    if (r >= runs_->size() || !(*runs_)[r].attr) return false;
    // A plain run holds no other references than these four.
    scratch.clear();
    std::string_view t = (*runs_)[r].text;
    for (size_t i = 0; i < t.size(); i++) {
      if (t[i] != '&') {
        scratch += t[i];
        continue;
      }
      std::string_view rest = t.substr(i);
      if (rest.starts_with("&amp;")) scratch += '&', i += 4;
      else if (rest.starts_with("&lt;")) scratch += '<', i += 3;
      else if (rest.starts_with("&gt;")) scratch += '>', i += 3;
      else scratch += '"', i += 5;  // &quot;
    }
    value = scratch;
    return true;
  }

 private:
  const std::vector<Run>* runs_;
  std::vector<bool> used_;
};

bool digits(std::string_view v, size_t maxLen) {
  if (v.empty() || v.size() > maxLen) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The attributes an allowed element keeps; checked values only. False as Restorer::Attr.
bool writeAttrs(std::string& out, GumboTag tag, const GumboVector& attrs, Restorer& restore) {
  bool link = false;
  std::string scratch;
  for (unsigned i = 0; i < attrs.length; i++) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    std::string_view name = a->name;
    std::string_view value = a->value;
    if (!restore.Attr(value, scratch)) return false;
    bool keep = false;
    if (name == "title") {
      keep = true;
    } else if (tag == GUMBO_TAG_A && name == "href") {
      keep = safeURL(value, false);
      link = keep;
    } else if (tag == GUMBO_TAG_IMG && name == "src") {
      keep = safeURL(value, true);
    } else if (tag == GUMBO_TAG_IMG && (name == "alt" || ((name == "width" || name == "height") && digits(value, 5)))) {
      keep = true;
    } else if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) &&
               ((name == "align" && (value == "left" || value == "center" || value == "right")) ||
                ((name == "colspan" || name == "rowspan") && digits(value, 4)))) {
      keep = true;
    } else if (tag == GUMBO_TAG_OL && name == "start" && digits(value, 9)) {
      keep = true;
    } else if ((tag == GUMBO_TAG_CODE || tag == GUMBO_TAG_PRE) && name == "class") {
      keep = codeLangClass(value);
    } else if (tag == GUMBO_TAG_SPAN && name == "class") {
      keep = value == "math inline" || value == "math display";
    } else if (name == "id" && tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6) {
      keep = value.starts_with(headingIDPrefix);
    }
    if (!keep) continue;
    out += ' ';
    out += name;
    out += "=\"";
    escapeHTML(out, value);
    out += '"';
  }
  if (link) out += " rel=\"nofollow noreferrer\"";
  return true;
}

const GumboNode* findBody(const GumboNode* root) {
  if (root == nullptr || root->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboVector& kids = root->v.element.children;
  for (unsigned i = 0; i < kids.length; i++) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_BODY) return k;
  }
  return nullptr;
}

}  // namespace

std::string infoLang(std::string_view info) {
  size_t end = info.find_first_of(" \t");
  std::string_view word = info.substr(0, end);
  if (word.empty()) return "";
  for (char c : word) {
    if (!langChar(c)) return "";
  }
  return std::string(word);
}

bool safeURL(std::string_view url, bool image) {
  // Browsers ignore blanks and control characters inside a scheme ("jav\tascript:"), so they
  // are skipped here too; the scheme is compared without copying the address.
  auto kept = [](unsigned char c) { return c > 0x20 && c != 0x7f; };
  char scheme[8];  // the longest accepted scheme is "mailto"
  size_t len = 0;
  size_t i = 0;
  for (; i < url.size(); i++) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!kept(c)) continue;
    if (c == ':') break;
    if (c == '/' || c == '?' || c == '#') return true;  // relative: any colon comes later
    if (len < sizeof scheme) scheme[len] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    len++;
  }
  if (i == url.size()) return true;  // no colon at all
  const std::string_view name(scheme, std::min(len, sizeof scheme));
  if (len <= sizeof scheme && (name == "http" || name == "https" || name == "mailto" || name == "ftp")) return true;
  if (!image || name != "data") return false;
  // The media type after "data:", blanks and controls skipped as above.
  std::string rest;
  for (i++; i < url.size() && rest.size() < 10; i++) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (kept(c)) rest += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  for (const char* t : {"image/png", "image/gif", "image/jpeg", "image/webp"}) {
    if (rest.starts_with(t)) return true;
  }
  return false;
}

namespace {

// Parses html and writes back the allowlisted part of its tree, with the runs set aside from it
// put back; false when they cannot be (see Restorer).
bool sanitizeParsed(std::string_view html, const std::vector<Run>* runs, std::string& out) {
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;
  GumboOutput* doc = gumbo_parse_with_options(&opts, html.data(), html.size());
  Defer destroy{[&] { gumbo_destroy_output(&opts, doc); }};
  Restorer restore(runs);
  struct Frame {
    const GumboNode* node;
    unsigned next;
    bool written;
  };
  std::vector<Frame> stack;
  if (const GumboNode* body = findBody(doc->root)) stack.push_back({body, 0, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector& kids = f.node->v.element.children;
    if (f.next >= kids.length) {
      if (f.written && stack.size() > 1) {
        out += "</";
        out += gumbo_normalized_tagname(f.node->v.element.tag);
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const auto* k = static_cast<const GumboNode*>(kids.data[f.next++]);
    switch (k->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (!restore.Text(out, k->v.text.text)) return false;
        break;
      case GUMBO_NODE_ELEMENT: {
        GumboTag t = k->v.element.tag;
        if (droppedWithContent(t) || k->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) break;
        bool keep = allowedTag(t);
        if (keep) {
          out += '<';
          out += gumbo_normalized_tagname(t);
          if (!writeAttrs(out, t, k->v.element.attributes, restore)) return false;
          out += voidTag(t) ? " />" : ">";
          if (voidTag(t)) break;
        }
        stack.push_back({k, 0, keep});
        break;
      }
      default: break;  // comments, templates
    }
  }
  return true;
}

}  // namespace

std::string sanitizeHTML(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  sanitizeParsed(html, nullptr, out);
  return out;
}

size_t setAsideRuns(std::string_view html) {
  std::string markup;
  Runs runs;
  return skeleton(html, markup, runs) ? runs.list.size() : 0;
}

std::string sanitizeMarkup(std::string_view html) {
  std::string markup;
  Runs runs;
  if (skeleton(html, markup, runs) && !runs.list.empty()) {
    std::string out;
    out.reserve(html.size());
    if (sanitizeParsed(markup, &runs.list, out)) return out;
  }
  return sanitizeHTML(html);
}

std::string renderMD(std::string_view markdown) { return render(markdown, false); }

namespace {

// The inside of a JSON string literal of html (json::Quote without its quotes).
std::string quoteInner(std::string_view html) {
  std::string q = json::Quote(html);
  return q.substr(1, q.size() - 2);
}

// Sanitises pieces of HTML on a few threads while the renderer is still producing the rest;
// with quoted, each piece that ends in an ASCII byte is also JSON-quoted there. Quoting is done
// a character at a time, so quoted pieces join into the quoting of the whole as long as no
// character is split between two of them, which a piece ending in ASCII guarantees.
class PieceSanitizer {
 public:
  struct Piece {
    std::string text;  // the sanitised HTML, or the inside of its JSON string when quoted
    bool quoted = false;
  };

  PieceSanitizer(size_t workers, bool quoted) : workers_(workers), quoted_(quoted) {}
  ~PieceSanitizer() { Finish(); }

  void Add(std::string piece) {
    {
      std::lock_guard lk(mu_);
      pieces_.push_back(std::move(piece));
      out_.emplace_back();
    }
    cv_.notify_one();
    if (threads_.size() + 1 < workers_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        workers_ = threads_.size() + 1;  // no thread to spare: Finish parses the rest here
      }
    }
  }

  // Waits for every piece; the results in the order the pieces were added.
  std::deque<Piece> Finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    work();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return std::move(out_);
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return next_ < pieces_.size() || done_; });
      if (next_ >= pieces_.size()) return;
      const size_t i = next_++;
      const std::string& piece = pieces_[i];  // a deque keeps elements in place as it grows
      lk.unlock();
      Piece clean{sanitizeMarkup(piece)};
      if (quoted_ && (clean.text.empty() || static_cast<unsigned char>(clean.text.back()) < 0x80)) {
        clean.text = quoteInner(clean.text);
        clean.quoted = true;
      }
      lk.lock();
      out_[i] = std::move(clean);
    }
  }

  size_t workers_;
  const bool quoted_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  std::deque<Piece> out_;
  size_t next_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string renderMDSafePieces(std::string_view markdown, size_t pieceBytes, bool quoted) {
  if (pieceBytes == SIZE_MAX) {
    std::string html = sanitizeHTML(render(markdown, true));
    return quoted ? json::Quote(html) : html;
  }
  auto whole = [&](const std::string& html) {
    std::string clean = sanitizeMarkup(html);
    return quoted ? json::Quote(clean) : clean;
  };
  PieceSanitizer pool(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8), quoted);
  std::vector<size_t> cuts;
  size_t start = 0;
  std::string html = render(
      markdown, true,
      [&](const std::string& out) {
        if (out.size() - start < pieceBytes) return;
        pool.Add(out.substr(start));
        cuts.push_back(out.size());
        start = out.size();
      });
  if (cuts.empty()) return whole(html);
  pool.Add(html.substr(start));
  std::deque<PieceSanitizer::Piece> out = pool.Finish();
  // Each cut must start a new element: a piece that began with text or blanks would lose them
  // to the parser's before-body rules. Every top-level block opens with a tag, so this holds;
  // if it ever did not, the whole text is parsed at once instead.
  for (size_t c : cuts) {
    if (c < html.size() && html[c] != '<') return whole(html);
  }
  // A piece quoted alone must follow one that ends in ASCII (those are the quoted ones); the
  // sanitiser writes whole characters, so this holds too, and if not the whole is redone.
  for (size_t i = 1; quoted && i < out.size(); i++) {
    if (!out[i - 1].quoted) return whole(html);
  }
  std::string joined;
  size_t total = 2;
  for (const auto& o : out) total += o.text.size();
  joined.reserve(total);
  if (quoted) joined += '"';
  for (const auto& o : out) joined += o.quoted || !quoted ? o.text : quoteInner(o.text);
  if (quoted) joined += '"';
  return joined;
}

namespace {

// How big the sanitiser's pieces are for a note, or SIZE_MAX to keep it whole.
size_t pieceSize(std::string_view markdown) {
  // The HTML parser is the slow step on large notes. The rendered text is a run of balanced
  // top-level blocks whose text is all escaped, so parsing it in pieces cut between blocks gives
  // the same tree as parsing it whole, and the pieces can be parsed side by side. Small notes
  // stay whole: a thread costs more than their parse.
  constexpr size_t minPiece = 32 * 1024;
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t estimate = markdown.size() + markdown.size() / 4;  // the HTML runs a little longer
  if (estimate < 2 * minPiece) return SIZE_MAX;
  // Pieces small enough that the last one, parsed after the render ends, adds little.
  return std::max(minPiece, estimate / (workers * 4));
}

}  // namespace

std::string renderMDSafe(std::string_view markdown) {
  const size_t piece = pieceSize(markdown);
  if (piece == SIZE_MAX) return sanitizeMarkup(render(markdown, true));
  return renderMDSafePieces(markdown, piece);
}

std::string renderMDSafeJSON(std::string_view markdown) {
  const size_t piece = pieceSize(markdown);
  if (piece == SIZE_MAX) return json::Quote(sanitizeMarkup(render(markdown, true)));
  return renderMDSafePieces(markdown, piece, true);
}

}  // namespace qelt::web
