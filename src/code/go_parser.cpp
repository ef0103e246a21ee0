// The Go scanner: a syntax tree from the tree-sitter Go grammar, read the way Go's own parser
// presents a file (declarations, receivers, lead doc comments, callee names).
//
// Line numbers are the file's physical lines: `//line` directives are not applied, so that a hit's
// path:line opens this file at the declaration (a directive names another file's lines).
#include <tree_sitter/api.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"
#include "code/code.h"

extern "C" const TSLanguage* tree_sitter_go(void);

namespace qelt::code {

namespace {

// One parser per thread: a TSParser may not be shared, and creating one per file is wasted work.
class ThreadParser {
 public:
  ThreadParser() : p_(ts_parser_new()) { ts_parser_set_language(p_, tree_sitter_go()); }
  ~ThreadParser() { ts_parser_delete(p_); }
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
  TSParser* get() { return p_; }

 private:
  TSParser* p_;
};

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

bool is(TSNode n, const char* type) { return !ts_node_is_null(n) && std::strcmp(ts_node_type(n), type) == 0; }

// The children of a node in order (a cursor walk: ts_node_child is linear in the index).
std::vector<TSNode> children(TSNode n) {
  std::vector<TSNode> out;
  TSTreeCursor c = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&c)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&c));
    } while (ts_tree_cursor_goto_next_sibling(&c));
  }
  ts_tree_cursor_delete(&c);
  return out;
}

uint32_t startRow(TSNode n) { return ts_node_start_point(n).row; }
uint32_t endRow(TSNode n) { return ts_node_end_point(n).row; }
int line(TSNode n) { return static_cast<int>(startRow(n)) + 1; }

// The row of the last token of a node: where a comment after it counts as being on its line. The
// separator token "\n" ends on the next row, so its start is taken, as for every token.
uint32_t lastTokenRow(TSNode n) {
  for (;;) {
    const uint32_t k = ts_node_child_count(n);
    if (k == 0) return startRow(n);
    n = ts_node_child(n, k - 1);
  }
}

class GoFile {
 public:
  GoFile(CodeFile& rec, std::string_view src) : rec_(rec), src_(src) {}

  void Run(TSNode root) { topLevel(root, true); }

 private:
  std::string_view text(TSNode n) const {
    const uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    if (a >= src_.size() || b < a) return {};
    return src_.substr(a, std::min<size_t>(b, src_.size()) - a);
  }

  void topLevel(TSNode root, bool descendErrors) {
    const std::vector<TSNode> kids = children(root);
    for (size_t i = 0; i < kids.size(); i++) {
      TSNode c = kids[i];
      const char* t = ts_node_type(c);
      if (std::strcmp(t, "package_clause") == 0) {
        for (TSNode k : children(c)) {
          if (is(k, "package_identifier")) rec_.Package = std::string(text(k));
        }
      } else if (std::strcmp(t, "import_declaration") == 0) {
        imports(c);
      } else if (std::strcmp(t, "function_declaration") == 0 || std::strcmp(t, "method_declaration") == 0) {
        function(c, leadDoc(kids, i));
      } else if (std::strcmp(t, "const_declaration") == 0) {
        valueDecl(c, "const", leadDoc(kids, i));
      } else if (std::strcmp(t, "var_declaration") == 0) {
        TSNode list = c;
        for (TSNode k : children(c)) {
          if (is(k, "var_spec_list")) list = k;
        }
        valueDecl(list, "var", leadDoc(kids, i));
      } else if (std::strcmp(t, "type_declaration") == 0) {
        typeDecl(c, leadDoc(kids, i));
      } else if (descendErrors && std::strcmp(t, "ERROR") == 0) {
        // Declarations the parser could still build inside a region it gave up on.
        topLevel(c, false);
      }
    }
  }

  void imports(TSNode decl) {
    for (TSNode k : children(decl)) {
      if (is(k, "import_spec_list")) {
        imports(k);
      } else if (is(k, "import_spec")) {
        TSNode p = ts_node_child_by_field_name(k, "path", 4);
        if (ts_node_is_null(p)) continue;
        std::string_view v = text(p);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        rec_.Imports.emplace_back(v);
      }
    }
  }

  // The comment group directly above siblings[i] (ending on the line before it), without the
  // comments that trail the previous token on its own line: the rule of Go's lead comments.
  std::string leadDoc(const std::vector<TSNode>& siblings, size_t i) const {
    const uint32_t row = startRow(siblings[i]);
    size_t first = i;  // the group is siblings[first, i)
    while (first > 0 && is(siblings[first - 1], "comment")) {
      const TSNode c = siblings[first - 1];
      const uint32_t limit = first == i ? row : startRow(siblings[first]);
      if (endRow(c) + 1 < limit) break;
      if (first == i && endRow(c) + 1 != row) break;
      first--;
    }
    if (first == i) return {};
    if (first > 0) {
      uint32_t endline = lastTokenRow(siblings[first - 1]);
      if (startRow(siblings[first]) == endline) {
        while (first < i && startRow(siblings[first]) <= endline) {
          endline = endRow(siblings[first]);
          first++;
        }
      }
    }
    std::string doc;
    for (size_t k = first; k < i; k++) {
      std::string_view c = text(siblings[k]);
      if (c.starts_with("//")) {
        c.remove_prefix(2);
        if (!c.empty() && c.front() != ' ' && isDirective(c)) continue;
      } else if (c.starts_with("/*") && c.size() >= 4) {
        c = c.substr(2, c.size() - 4);
      }
      doc += c;
      doc += '\n';
    }
    return truncSig(doc);
  }

  // Tool directives that Go leaves out of a comment's text: "//line ", "//extern ", "//export "
  // and "//word:word" forms such as "//go:generate".
  static bool isDirective(std::string_view c) {
    if (c.starts_with("line ") || c.starts_with("extern ") || c.starts_with("export ")) return true;
    const size_t colon = c.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= c.size()) return false;
    for (size_t k = 0; k <= colon + 1; k++) {
      if (k == colon) continue;
      const char b = c[k];
      if (!((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))) return false;
    }
    return true;
  }

  // The type name of a receiver: the identifier, under any pointers and generic instantiations.
  std::string recvName(TSNode t) const {
    for (;;) {
      if (is(t, "type_identifier")) return std::string(text(t));
      if (is(t, "pointer_type")) {
        TSNode inner = ts_node_named_child(t, 0);
        if (ts_node_is_null(inner)) return {};
        t = inner;
        continue;
      }
      if (is(t, "generic_type")) {
        t = ts_node_child_by_field_name(t, "type", 4);
        continue;
      }
      return {};
    }
  }

  void function(TSNode decl, std::string doc) {
    Symbol s;
    TSNode name = ts_node_child_by_field_name(decl, "name", 4);
    if (ts_node_is_null(name)) return;
    s.Name = std::string(text(name));
    s.Kind = "func";
    if (is(decl, "method_declaration")) {
      TSNode recv = ts_node_child_by_field_name(decl, "receiver", 8);
      TSNode param{};
      bool found = false;
      if (!ts_node_is_null(recv)) {
        for (TSNode k : children(recv)) {
          if (is(k, "parameter_declaration") || is(k, "variadic_parameter_declaration")) {
            param = k;
            found = true;
            break;
          }
        }
      }
      if (found) {
        s.Kind = "method";
        s.Name = recvName(ts_node_child_by_field_name(param, "type", 4)) + "." + s.Name;
      }
    }
    s.Start = line(decl);
    s.End = static_cast<int>(endRow(decl)) + 1;
    TSNode body = ts_node_child_by_field_name(decl, "body", 4);
    const uint32_t from = ts_node_start_byte(decl);
    const uint32_t to = ts_node_is_null(body) ? ts_node_end_byte(decl) : ts_node_start_byte(body);
    s.Signature = truncSig(src_.substr(from, to - from));
    s.Doc = std::move(doc);
    if (!ts_node_is_null(body)) s.Calls = callees(body);
    rec_.Symbols.push_back(std::move(s));
  }

  // const and var: one symbol per exported name; a spec's own doc, else the declaration's.
  void valueDecl(TSNode list, const char* keyword, const std::string& groupDoc) {
    const std::string specType = std::string(keyword) + "_spec";
    const std::vector<TSNode> specs = children(list);
    for (size_t i = 0; i < specs.size(); i++) {
      if (!is(specs[i], specType.c_str())) continue;
      std::string doc;
      bool docDone = false;
      for (TSNode k : children(specs[i])) {
        if (is(k, ",")) continue;
        if (!is(k, "identifier")) break;
        const std::string_view name = text(k);
        if (!exported(name)) continue;
        if (!docDone) {
          doc = leadDoc(specs, i);
          if (doc.empty()) doc = groupDoc;
          docDone = true;
        }
        Symbol s;
        s.Name = std::string(name);
        s.Kind = keyword;
        s.Start = s.End = line(k);
        s.Signature = std::string(keyword) + " " + s.Name;
        s.Doc = doc;
        rec_.Symbols.push_back(std::move(s));
      }
    }
  }

  void typeDecl(TSNode decl, const std::string& groupDoc) {
    const std::vector<TSNode> specs = children(decl);
    for (size_t i = 0; i < specs.size(); i++) {
      if (!is(specs[i], "type_spec") && !is(specs[i], "type_alias")) continue;
      TSNode name = ts_node_child_by_field_name(specs[i], "name", 4);
      TSNode type = ts_node_child_by_field_name(specs[i], "type", 4);
      if (ts_node_is_null(name) || ts_node_is_null(type)) continue;
      Symbol s;
      s.Name = std::string(text(name));
      if (is(type, "struct_type")) {
        s.Kind = "struct";
        s.Signature = "type " + s.Name + " struct";
      } else if (is(type, "interface_type")) {
        s.Kind = "interface";
        s.Signature = "type " + s.Name + " interface";
      } else {
        s.Kind = "type";
        const uint32_t from = ts_node_start_byte(name), to = ts_node_end_byte(type);
        s.Signature = "type " + truncSig(src_.substr(from, to - from));
      }
      s.Start = line(name);
      s.End = static_cast<int>(endRow(type)) + 1;
      s.Doc = leadDoc(specs, i);
      if (s.Doc.empty()) s.Doc = groupDoc;
      rec_.Symbols.push_back(std::move(s));
    }
  }

  // The distinct callee names of a body, nested function literals included, first seen first:
  // a plain identifier or the selected name of a selector; an instantiated generic callee
  // (f[int](x)), a function literal or a parenthesised callee gives nothing. A conversion to a
  // named type (T(x), pkg.T(x)) is a call of that name, as Go's syntax tree has it.
  std::vector<std::string> callees(TSNode body) const {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    auto add = [&](TSNode n) {
      const std::string_view name = text(n);
      if (!name.empty() && seen.insert(name).second) out.emplace_back(name);
    };
    TSTreeCursor c = ts_tree_cursor_new(body);
    for (;;) {
      TSNode n = ts_tree_cursor_current_node(&c);
      if (is(n, "call_expression")) {
        TSNode fn = ts_node_child_by_field_name(n, "function", 8);
        TSNode targs = ts_node_child_by_field_name(n, "type_arguments", 14);
        if (ts_node_is_null(targs)) {
          if (is(fn, "identifier")) {
            add(fn);
          } else if (is(fn, "selector_expression")) {
            TSNode field = ts_node_child_by_field_name(fn, "field", 5);
            if (!ts_node_is_null(field)) add(field);
          }
        }
      } else if (is(n, "type_conversion_expression")) {
        TSNode t = ts_node_child_by_field_name(n, "type", 4);
        if (is(t, "type_identifier")) {
          add(t);
        } else if (is(t, "qualified_type")) {
          TSNode name = ts_node_child_by_field_name(t, "name", 4);
          if (!ts_node_is_null(name)) add(name);
        }
      }
      if (ts_tree_cursor_goto_first_child(&c)) continue;
      bool moved = false;
      while (!moved) {
        if (ts_tree_cursor_goto_next_sibling(&c)) {
          moved = true;
        } else if (!ts_tree_cursor_goto_parent(&c)) {
          ts_tree_cursor_delete(&c);
          return out;
        }
      }
    }
  }

  static bool exported(std::string_view name) {
    if (name.empty()) return false;
    return utf8::IsUpper(utf8::DecodeRune(name).rune);
  }

  CodeFile& rec_;
  std::string_view src_;
};

// Whether the file opens with a package clause (after a byte-order mark, white space and
// comments): "package", an identifier, and the end of the statement. Go's own parser gives no tree
// at all for a file without one (it is likely no Go source), and checking first spares the syntax
// tree's error recovery a run over whatever such a file holds.
bool hasPackageClause(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  auto skipSpaceAndComments = [&](bool newlines) {
    for (;;) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                            (newlines && s.front() == '\n'))) {
        s.remove_prefix(1);
      }
      if (newlines && s.starts_with("//")) {
        const size_t nl = s.find('\n');
        s.remove_prefix(nl == std::string_view::npos ? s.size() : nl);
      } else if (s.starts_with("/*")) {
        const size_t end = s.find("*/", 2);
        if (end == std::string_view::npos) return false;
        // A block comment with a line break ends the statement like the line break would.
        if (!newlines && s.substr(0, end).find('\n') != std::string_view::npos) {
          s = "\n";
          return true;
        }
        s.remove_prefix(end + 2);
      } else {
        return true;
      }
    }
  };
  if (!skipSpaceAndComments(true) || !s.starts_with("package")) return false;
  s.remove_prefix(7);
  const size_t before = s.size();
  if (!skipSpaceAndComments(false) || s.size() == before) return false;
  auto identByte = [](unsigned char c, bool first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 ||
           (!first && c >= '0' && c <= '9');
  };
  if (s.empty() || !identByte(static_cast<unsigned char>(s.front()), true)) return false;
  while (!s.empty() && identByte(static_cast<unsigned char>(s.front()), false)) s.remove_prefix(1);
  if (!skipSpaceAndComments(false)) return false;
  return s.empty() || s.front() == '\n' || s.front() == ';' || s.starts_with("//");
}

}  // namespace

void parseGo(CodeFile& rec, std::string_view contents) {
  if (!hasPackageClause(contents)) return;
  thread_local ThreadParser parser;
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, contents.data(), static_cast<uint32_t>(contents.size())));
  if (!tree) return;
  GoFile(rec, contents).Run(ts_tree_root_node(tree.get()));
}

}  // namespace qelt::code
