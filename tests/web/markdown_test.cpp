// The note renderer and its sanitiser: hostile markdown in, safe HTML out.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/corpus.h"
#include "web/markdown.h"

namespace qelt::web {
namespace {

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(RenderSafe, Table) {
  struct Case {
    std::string name, md;
    std::vector<std::string> has, lacks;
  };
  const std::vector<Case> cases = {
      {"script block", "a\n\n<script>alert(1)</script>\n\nb\n", {"<p>a</p>", "<p>b</p>"}, {"script", "alert"}},
      {"inline tags", "x <script>alert(1)</script> <b onclick=\"f()\">y</b> z\n", {"x", "y", "z"}, {"<script", "onclick", "<b"}},
      {"javascript link", "[x](javascript:alert(1))\n", {"<tt>x</tt>"}, {"href", "javascript"}},
      {"tab inside the scheme", "[x](jav&#x09;ascript:alert(1))\n", {"<tt>x</tt>"}, {"href"}},
      {"upper-case scheme", "[x](JAVASCRIPT:alert(1))\n", {"<tt>x</tt>"}, {"href"}},
      {"data html", "[x](data:text/html,<script>alert(1)</script>)\n", {"<tt>x</tt>"}, {"href", "<script"}},
      {"mailto and relative stay", "[m](mailto:a@b.c) [r](../notes/x.md) [w](https://example.com/a?b=1)\n",
       {"href=\"mailto:a@b.c\"", "href=\"../notes/x.md\"", "href=\"https://example.com/a?b=1\""}, {"<tt>"}},
      {"raw img handler", "<img src=x onerror=alert(1)>\n\n![pic](x.png)\n", {"<img src=\"x.png\" alt=\"pic\""}, {"onerror"}},
      {"fence with words", "```go extra words\nfunc f() {}\n```\n", {"<pre><code class=\"language-go\">func f() {}\n</code></pre>"}, {"extra"}},
      {"fence with a tag", "```<b>\nx\n```\n", {"<pre><code>x\n</code></pre>"}, {"class", "<b>"}},
      {"escaped text", "1 < 2 & 3\n", {"1 &lt; 2 &amp; 3"}, {"1 < 2"}},
      {"heading ids prefixed", "# Login\n\n## Login\n\n[up](#login)\n",
       {"<h1 id=\"h-login\">", "<h2 id=\"h-login-1\">", "href=\"#h-login\""}, {"id=\"login\""}},
      {"explicit ids not honoured", "# Panel {#login}\n", {"id=\"h-panel-login\""}, {"id=\"login\""}},
      {"table and strikethrough", "| a | b |\n|:-|-:|\n| 1 | ~~2~~ |\n",
       {"<th align=\"left\">a</th>", "<td align=\"right\"><del>2</del></td>", "<tbody>"}, {}},
      {"bare url", "see https://example.com now\n", {"<a href=\"https://example.com\""}, {}},
      {"smart punctuation", "\"quoted\" -- dash\n", {"\u201cquoted\u201d \u2013 dash"}, {}},
  };
  for (const auto& c : cases) {
    std::string html = renderMDSafe(c.md);
    for (const auto& h : c.has) EXPECT_TRUE(Has(html, h)) << c.name << ": want " << h << " in\n" << html;
    for (const auto& l : c.lacks) EXPECT_FALSE(Has(html, l)) << c.name << ": unwanted " << l << " in\n" << html;
  }
}

TEST(RenderSafe, InfoLang) {
  EXPECT_EQ(infoLang("go extra words"), "go");
  EXPECT_EQ(infoLang("c++\tx"), "c++");
  EXPECT_EQ(infoLang("<b>"), "");
  EXPECT_EQ(infoLang(""), "");
}

TEST(RenderSafe, SanitiserAlone) {
  // Attributes arrive entity-encoded; they are checked after decoding.
  EXPECT_EQ(sanitizeHTML("<a href=\"jav&#x09;ascript:alert(1)\">x</a>"), "<a>x</a>");
  EXPECT_EQ(sanitizeHTML("<p id=\"login\" name=\"n\">t</p><h1 id=\"x\">h</h1>"), "<p>t</p><h1>h</h1>");
  EXPECT_EQ(sanitizeHTML("<code class=\"language-go x\">a</code><pre class=\"language-go\">b</pre>"),
            "<code>a</code><pre class=\"language-go\">b</pre>");
  EXPECT_EQ(sanitizeHTML("<img src=x onerror=alert(1)>"), "<img src=\"x\" />");
  EXPECT_EQ(sanitizeHTML("<img src=\"javascript:x\" alt=a>"), "<img alt=\"a\" />");
  EXPECT_EQ(sanitizeHTML("<a href=\"DATA:text/html,x\">d</a><a href=\"#h-x\">k</a>"),
            "<a>d</a><a href=\"#h-x\" rel=\"nofollow noreferrer\">k</a>");
  EXPECT_EQ(sanitizeHTML("<style>p{}</style><form><input></form><iframe src=x></iframe>ok"), "ok");
}

// Hostile shapes render in bounded time and without exhausting the stack.
TEST(RenderSafe, HostileShapes) {
  std::string quotes(50000, '>');
  quotes += " deep\n";
  std::string items;
  for (int i = 0; i < 50000; i++) items += "- x\n";
  std::string nested;
  for (int i = 0; i < 50000; i++) nested += "- ";
  nested += "x\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nested quotes", quotes},
      {"list items", items},
      {"nested list markers", nested},
      {"brackets", std::string(1 << 20, '[')},
      {"backticks", std::string(1 << 20, '`')},
      {"emphasis", std::string(1 << 19, '*') + "a" + std::string(1 << 19, '*')},
  };
  for (const auto& [name, md] : cases) {
    std::string html = renderMDSafe(md);
    EXPECT_FALSE(html.empty()) << name;
  }
  EXPECT_TRUE(Has(renderMDSafe(quotes), "deep"));
}

// Large notes are sanitised in pieces on several threads; the pieces must join to exactly the
// HTML of one whole parse, whatever the cut points, on real notes and on every block shape.
TEST(RenderSafe, PiecesJoinToTheWholeParse) {
  std::string md =
      "# Title\n\nplain <b>raw</b> text\n\n<div>\nraw block\n</div>\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n\n"
      "> quote\n> - item\n\n1. one\n2. two\n   - nested\n\n```go\nx < y\n```\n\n    indented\n\n---\n\n"
      "[link](https://example.com) ![img](x.png \"t\") [bad](javascript:x) ~~gone~~\n\n<script>x</script>\n\n"
      "Setext\n======\n\n- [ ] task\n- [x] done\n\n";
  for (const auto& e : std::filesystem::recursive_directory_iterator(testsupport::CorpusDir() + "/til")) {
    if (md.size() > 400 * 1024) break;
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    md += ss.str() + "\n\n";
  }
  const std::string whole = renderMDSafePieces(md, SIZE_MAX);
  ASSERT_GT(whole.size(), 100u * 1024);
  for (size_t piece : {size_t{1}, size_t{4096}, size_t{64 * 1024}}) {
    EXPECT_EQ(renderMDSafePieces(md, piece), whole) << "pieces of " << piece;
  }
  EXPECT_EQ(renderMDSafe(md), whole);
}

TEST(RenderTrusted, RawHTMLAndExplicitIDs) {
  std::string html = renderMD("# Title {#top}\n\n<div class=\"note\">raw <b>html</b></div>\n\n[j](javascript:x)\n");
  EXPECT_TRUE(Has(html, "<h1 id=\"h-top\">Title</h1>")) << html;
  EXPECT_TRUE(Has(html, "<div class=\"note\">raw <b>html</b></div>")) << html;
  EXPECT_TRUE(Has(html, "href=\"javascript:x\"")) << html;
}

}  // namespace
}  // namespace qelt::web
