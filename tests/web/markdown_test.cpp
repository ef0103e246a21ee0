// The note renderer and its sanitiser: hostile markdown in, safe HTML out.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "support/corpus.h"
#include "web/markdown.h"

namespace qelt::web {
namespace {

using namespace std::string_literals;

// A case-sensitive substring search. An empty part is found in any string, so an empty entry would
// always pass in a has list and always fail in a lacks list.
bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(RenderSafe, Table) {
  // Entries in has must occur somewhere in the output and entries in lacks nowhere; their order
  // and number of occurrences are not checked.
  struct Case {
    std::string name, md;
    std::vector<std::string> has, lacks;
  };
  // A refused link target costs the link but not its text, which ends up in <tt> without an href.
  // Heading ids and in-note anchors get the same h- prefix, so #login still finds its heading as
  // #h-login; the second Login heading becomes h-login-1. An explicit {#login} is read as heading
  // text by this renderer and only adds to the generated id.
  const std::vector<Case> cases = {
      {"script block", "a\n\n<script>alert(1)</script>\n\nb\n", {"<p>a</p>", "<p>b</p>"}, {"script", "alert"}},
      {"inline tags", "x <script>alert(1)</script> <b onclick=\"f()\">y</b> z\n", {"x", "y", "z"}, {"<script", "onclick", "<b", "alert"}},
      // The text of a script or a style is code, never part of the note: it goes with its tags.
      {"inline style text", "a <STYLE type=\"text/css\">p{color:red}</sTyLe > b\n", {"<p>a  b</p>"}, {"color", "style"}},
      {"markup inside a script", "x <script>*em* [l](https://e.com) `c`</script> y\n", {"<p>x  y</p>"}, {"em", "href", "code"}},
      {"unclosed script ends with its paragraph", "x <script>hidden\n\nshown\n", {"<p>x </p>", "<p>shown</p>"}, {"hidden"}},
      {"unclosed script inside emphasis", "*a <script>b* c\n", {"<em>a </em> c"}, {"b"}},
      {"other elements keep their text", "<scripts>kept</scripts> <stylex>too</stylex>\n", {"kept", "too"}, {"<script"}},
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

// Escaping looks at several bytes at once; a special character at any offset, and at the end
// of a text, is escaped all the same.
TEST(RenderSafe, EscapesAtEveryOffset) {
  // 15, 16 and 17 lie on both sides of a 16-byte step and 40 runs past two of them; with length 1
  // the special character is the whole text.
  for (size_t len : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
    for (char special : {'&', '<', '>', '"'}) {
      std::string code, want;
      // The third filler is two bytes long, so byte offsets drift away from i: the special
      // character at i = 3 stands at byte 4.
      const char* fill[] = {"a", "b", "\xC3\xA9", " ", "x"};
      for (size_t i = 0; i < len; i++) {
        // Special characters go to every seventh position from 3 and to the last one. For a length
        // of 15 that is 3, 10 and 14.
        if (i % 7 != 3 && i + 1 != len) {
          code += fill[i % 5];
          want += fill[i % 5];
          continue;
        }
        code += special;
        // The double quote is escaped in text too, not only inside attribute values.
        want += special == '&' ? "&amp;" : special == '<' ? "&lt;" : special == '>' ? "&gt;" : "&quot;";
      }
      // Inside a fence no inline markup, raw HTML or smart punctuation applies, so the expected
      // text can be built one character at a time.
      const std::string md = "```\n" + code + "\n```\n";
      want = "<pre><code>" + want + "\n</code></pre>\n";
      EXPECT_EQ(renderMDSafe(md), want) << len << " " << special;
      // The same bytes are expected when the text is rendered as a single piece.
      EXPECT_EQ(renderMDSafePieces(md, SIZE_MAX), want) << len << " " << special;
    }
  }
}

TEST(RenderSafe, SafeURL) {
  // link is the expected answer for an href and image the one for an image source, chosen by the
  // second argument of safeURL.
  struct Case {
    std::string url;
    bool link, image;
  };
  // A colon ends a scheme only if no slash, question mark or hash comes before it, so a/b:c is a
  // relative path. The scheme has to match in full, in either case: httpx and mailtox are refused.
  // Control bytes inside it are skipped, which makes da\x01ta:image/webp count as data:image/webp.
  // Data URLs pass for images only, and just for some types: svg is refused, and so is the cut-off
  // image/pn.
  const std::vector<Case> cases = {
      {"", true, true},
      {"notes/x.md", true, true},
      {"/a:b", true, true},
      {"a/b:c", true, true},
      {"?q=a:b", true, true},
      {"#h-a:b", true, true},
      {"http://x.y", true, true},
      {"HTTPS://x.y", true, true},
      {"mailto:a@b.c", true, true},
      {"ftp:x", true, true},
      {"javascript:alert(1)", false, false},
      {" jav\tascr\nipt:alert(1)", false, false},
      {"JaVaScRiPt:x", false, false},
      {"vbscript:x", false, false},
      {"httpx:x", false, false},
      {"mailtox:x", false, false},
      {"averyveryverylongscheme:x", false, false},
      {"h\xC3\xA9ttp:x", false, false},
      {"data:text/html,<script>", false, false},
      {"data:image/png;base64,AA", false, true},
      {"DATA: Image/JPEG;base64,AA", false, true},
      {"da\x01ta:image/webp", false, true},
      {"data:image/svg+xml,<svg>", false, false},
      {"data:image/pn", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeURL(c.url, false), c.link) << c.url;
    EXPECT_EQ(safeURL(c.url, true), c.image) << c.url;
  }
}

TEST(RenderSafe, InfoLang) {
  // The language is the first word of the fence's info string, ended by a space or a tab. Plus
  // signs may be part of it; a word with angle brackets gives an empty result, and the fence then
  // has no class, as in the Table case "fence with a tag".
  EXPECT_EQ(infoLang("go extra words"), "go");
  EXPECT_EQ(infoLang("c++\tx"), "c++");
  EXPECT_EQ(infoLang("<b>"), "");
  EXPECT_EQ(infoLang(""), "");
}

TEST(RenderSafe, SanitiserAlone) {
  // Attributes arrive entity-encoded; they are checked after decoding.
  EXPECT_EQ(sanitizeHTML("<a href=\"jav&#x09;ascript:alert(1)\">x</a>"), "<a>x</a>");
  // The h1 loses the id x because it lacks the h- prefix; ids such as h-login do survive in the
  // Table cases.
  EXPECT_EQ(sanitizeHTML("<p id=\"login\" name=\"n\">t</p><h1 id=\"x\">h</h1>"), "<p>t</p><h1>h</h1>");
  // The class must be a single language- word. A second word after it removes the whole attribute,
  // not just the extra word.
  EXPECT_EQ(sanitizeHTML("<code class=\"language-go x\">a</code><pre class=\"language-go\">b</pre>"),
            "<code>a</code><pre class=\"language-go\">b</pre>");
  // Kept tags are written in one form: the unquoted src comes out quoted and the tag closed with a
  // slash.
  EXPECT_EQ(sanitizeHTML("<img src=x onerror=alert(1)>"), "<img src=\"x\" />");
  // A refused source removes only the attribute; the image and its alt text stay.
  EXPECT_EQ(sanitizeHTML("<img src=\"javascript:x\" alt=a>"), "<img alt=\"a\" />");
  // The scheme check ignores case. A link that keeps its href also gains the rel attribute, even
  // for an anchor within the page.
  EXPECT_EQ(sanitizeHTML("<a href=\"DATA:text/html,x\">d</a><a href=\"#h-x\">k</a>"),
            "<a>d</a><a href=\"#h-x\" rel=\"nofollow noreferrer\">k</a>");
  // The text of the style element goes with its tags, and the form, input and iframe leave nothing
  // behind.
  EXPECT_EQ(sanitizeHTML("<style>p{}</style><form><input></form><iframe src=x></iframe>ok"), "ok");
}

// Hostile shapes render in bounded time and without exhausting the stack.
TEST(RenderSafe, HostileShapes) {
  // One line that opens 50,000 nested quotes, so recursion per level would need as many stack
  // frames.
  std::string quotes(50000, '>');
  quotes += " deep\n";
  std::string items;
  for (int i = 0; i < 50000; i++) items += "- x\n";
  std::string nested;
  // Repeated markers on a single line nest one list inside another, unlike the flat list above,
  // which has as many items on one level.
  for (int i = 0; i < 50000; i++) nested += "- ";
  nested += "x\n";
  // The bracket and backtick cases hold 1,048,576 characters each, and the emphasis case 524,288
  // on each side of its letter. Work that grew with the square of that length would take around a
  // trillion steps. No time is measured, so such a slowdown shows as a test that hardly ends.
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
    // Finishing is the main point here; the exact HTML of these inputs is not fixed.
    EXPECT_FALSE(html.empty()) << name;
  }
  // Nesting past the renderer's limit may lose structure but must not lose the text.
  EXPECT_TRUE(Has(renderMDSafe(quotes), "deep"));
}

// Large notes are sanitised in pieces on several threads; the pieces must join to exactly the
// HTML of one whole parse, whatever the cut points, on real notes and on every block shape.
TEST(RenderSafe, PiecesJoinToTheWholeParse) {
  // The hand-written start holds many block shapes side by side, so small pieces have to deal with
  // the borders between them whatever the corpus contains.
  std::string md =
      "# Title\n\nplain <b>raw</b> text\n\n<div>\nraw block\n</div>\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n\n"
      "> quote\n> - item\n\n1. one\n2. two\n   - nested\n\n```go\nx < y\n```\n\n    indented\n\n---\n\n"
      "[link](https://example.com) ![img](x.png \"t\") [bad](javascript:x) ~~gone~~\n\n<script>x</script>\n\n"
      "Setext\n======\n\n- [ ] task\n- [x] done\n\n";
  // The order in which files are visited is unspecified, so the joined text can differ between
  // machines. That does no harm, since each result is compared with another rendering of the same
  // text.
  for (const auto& e : std::filesystem::recursive_directory_iterator(testsupport::CorpusDir() + "/til")) {
    // Checked before a note is added, so the total may pass 400 KiB by the length of the last one.
    if (md.size() > 400 * 1024) break;
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    // The blank line ends the last paragraph of a note, so that the first line of the next one
    // does not run on into it.
    md += ss.str() + "\n\n";
  }
  // With the largest possible piece size nothing is cut, which makes this the reference for the
  // comparisons below.
  const std::string whole = renderMDSafePieces(md, SIZE_MAX);
  // Guards the test itself: with too little text the larger piece sizes would never cut anything,
  // and the comparisons would pass without testing a join.
  ASSERT_GT(whole.size(), 100u * 1024);
  const std::string quoted = json::Quote(whole);
  // A size of 1 asks for a cut at every chance, while the two larger ones leave many blocks
  // together in a piece.
  for (size_t piece : {size_t{1}, size_t{4096}, size_t{64 * 1024}}) {
    EXPECT_EQ(renderMDSafePieces(md, piece), whole) << "pieces of " << piece;
    // The third argument asks for the result as a quoted JSON string. Quoting piece by piece must
    // equal quoting the joined HTML.
    EXPECT_EQ(renderMDSafePieces(md, piece, true), quoted) << "quoted pieces of " << piece;
  }
  // The plain entry points choose their own way of cutting and must give the same bytes.
  EXPECT_EQ(renderMDSafe(md), whole);
  EXPECT_EQ(renderMDSafeJSON(md), quoted);
  // The renderer's own form of every tag it writes, which the sanitiser's output keeps, is
  // handled without parsing the text: nearly all of it is set aside.
  EXPECT_GT(setAsideRuns(whole), whole.size() / 200);
  // Each tag is tried alone, even one such as td or li that normally needs a parent, because the
  // quick path looks at the form of the tag and not at where it stands. The one text inside gives
  // a count of 1.
  for (std::string_view tag : {"p", "h1", "h6", "blockquote", "ol", "ul", "li", "em", "strong", "a", "tt", "code", "pre",
                               "table", "thead", "tbody", "tr", "th", "td", "del"}) {
    const std::string html = "<" + std::string(tag) + ">some plain text</" + std::string(tag) + ">\n";
    EXPECT_EQ(setAsideRuns(html), 1u) << tag;
  }
  // The count is below the number of texts and values in this snippet: a, b, x, h and the start
  // value are single characters, while the image source, its alt text and the heading id are
  // longer.
  EXPECT_EQ(setAsideRuns("<p>a<br />\nb</p>\n<hr />\n<img src=\"https://x.y/z.png\" alt=\"an image\" />\n"
                         "<ol start=\"3\">\n<li>x</li>\n</ol>\n<h2 id=\"h-a-heading\">h</h2>\n"),
            3u);
}

// The sanitiser may set text and attribute values aside before the HTML parse; whatever the
// input, the result must be the one of the full parse, byte for byte.
TEST(RenderSafe, MarkupOnlyParseEqualsTheFullParse) {
  // A note can contain this very character. It has to come out as ordinary text and must not be
  // mistaken for something that was set aside.
  const std::string pre15 = "\xF3\xB0\x80\x80";  // U+F0000, a placeholder's own plane
  // Setting values aside must not change what the HTML parser decides. It keeps at most three
  // equal formatting elements to reopen, and equality includes attributes, so x&amp;y and x&y,
  // which decode to the same value, must still count as equal. Stray text in a table is moved out
  // of it, blank text is not, and a newline right after pre is dropped, so those texts need the
  // same treatment as in a full parse. The reference &#983040; decodes to U+F0000, the placeholder
  // character again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text and entities", "<p>plain text &amp; &lt;b&gt; &quot;quoted&quot; here</p>\n"},
      {"blanks before the first tag", "  \n  leading words here<p>after the text</p>\n"},
      {"newline after pre", "<pre>\nfirst line kept?\n</pre>\n<pre><code>\n\ncode after blank lines\n</code></pre>\n"},
      {"text fostered out of a table",
       "<table>\n<tr>\nstray words inside a row\n<td>cell words here</td>\n</tr>\nmore stray words\n</table>\n"},
      {"blank text in a table", "<table>\n   \n<tbody>\n<tr>\n<td align=\"left\">a cell with words</td>\n</tr>\n</tbody>\n</table>\n"},
      {"formatting reopened across blocks",
       "<p><a href=\"https://example.com/a/long/path\" title=\"a long title\">link text <em>emphasis here</p>"
       "<p>text that reopens the link</a> after</p>\n"},
      {"three equal formatting elements, then a fourth",
       "<p><code class=\"language-golang\"><code class=\"language-golang\"><code class=\"language-golang\">"
       "<code class=\"language-golang\">deep code text</p><p>reopened code text here</p>\n"},
      {"equal values written differently", "<p><code class=\"language-x&amp;y\"><code class=\"language-x&y\">"
                                           "<code class=\"language-x&amp;y\"><code class=\"language-x&amp;y\">"
                                           "text text</p><p>and more text</p>\n"},
      {"unsafe attributes after decoding",
       "<p><a href=\"javascript:alert(1)//long\">bad link text</a> <img src=\"javascript:alert(1)\" alt=\"alt text here\" />"
       " <a href=\"#h-some-heading\">own anchor text</a></p>\n<h1 id=\"login-panel-x\">a heading text</h1>\n"
       "<ol start=\"123456789\">\n<li>an item with words</li>\n</ol>\n"},
      {"control characters", "<p>bell\x01 char here</p><p>c1 \xC2\x85 char here</p><p>nonchar \xEF\xB7\x90 here</p>"
                             "<p>tab\tand\x0B vertical tab</p><p>carriage\r\nreturn here</p>\n"},
      {"NUL bytes", "<p>nul \0 byte in text</p><p>in <a href=\"https://x.y/\0z\">a link here</a></p>\n"s},
      {"invalid UTF-8", "<p>bad \xFF byte and \x80 lone and \xE2\x82 cut and \xED\xA0\x80 surrogate</p>\n"},
      {"placeholder plane in text", "<p>private use " + pre15 + " in the text</p>\n"},
      {"placeholder plane in an attribute", "<p><a href=\"https://example.com/" + pre15 + "\">link text</a></p>\n"},
      {"numeric references", "<p>refs &#983040; &#x100000; &#38; in text here</p>\n"},
      {"other named references", "<p>&copy; &nbsp; &amp;copy; &AMP; &lt &gt; text</p>\n"},
      {"raw quote and bracket in text", "<p>a > b and \"quoted words\" here</p>\n"},
      {"tags outside the renderer's set", "<p>text text <b>bold text</b></p><script>alert(1)</script><!-- a comment -->\n"},
      {"unquoted and single-quoted attributes", "<p><a href=https://example.com/x>link text</a><a href='https://x.y/z'>more text</a></p>\n"},
      {"stray end tags", "</tbody>\n</td></tr><p>text after stray end tags</p></li>\n"},
      {"cells outside a table", "<td align=\"right\">cell words outside</td><th>header words</th>\n"},
  };
  // Runs the parser would change stay in place beside plain runs that are set aside.
  for (const auto& [name, html] : cases) {
    // sanitizeHTML is the reference; sanitizeMarkup is the one that may take the shortcut.
    EXPECT_EQ(sanitizeMarkup(html), sanitizeHTML(html)) << name;
    // Plain text on both sides makes the two ways of handling text meet in one input. It also
    // shows that elements left open by the case, such as the unclosed code tags, still act on the
    // paragraph after it.
    const std::string mixed = "<p>plain words beside it</p>\n" + html + "<p>more <em>plain words</em> after it</p>\n";
    EXPECT_EQ(sanitizeMarkup(mixed), sanitizeHTML(mixed)) << name << " (mixed)";
  }
}

// The same on whole notes: hostile markdown through the renderer, whole and in pieces.
TEST(RenderSafe, HostileNotesEqualThePlainPath) {
  std::string deep;  // nesting beyond the renderer's limit leaves table parts without their tags
  // The 70 quote markers are repeated before each of the three table lines, which keeps header,
  // delimiter and cells at the same depth.
  for (int i = 0; i < 70; i++) deep += "> ";
  deep += "| a | b |\n";
  for (int i = 0; i < 70; i++) deep += "> ";
  deep += "|---|---|\n";
  for (int i = 0; i < 70; i++) deep += "> ";
  deep += "| cell words | more words |\n";
  std::string deepList;
  // Each level is indented by two more spaces, the width of the "- " marker, so every item becomes
  // a child of the one before. Level 3, for example, starts after 6 spaces.
  for (int i = 0; i < 66; i++) deepList += std::string(static_cast<size_t>(i) * 2, ' ') + "- *item* [link](https://example.com/" + std::to_string(i) + ")\n";
  std::string links;
  // 200 links with the same address and text, so that equal values occur many times within one
  // paragraph.
  for (int i = 0; i < 200; i++) links += "[same link text](https://example.com/same) *a **b** c* ";
  // The s suffix on the strings with a NUL is needed: a plain literal would be cut at the first
  // zero byte when turned into a std::string, and the rest of the case would silently vanish.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deep table", deep},
      {"deep list", deepList},
      {"tables at depth 63", std::string(62, '>') + " | a |\n" + std::string(62, '>') + " |---|\n" + std::string(62, '>') + " | x y z w |\n"},
      {"repeated links", links},
      {"CRLF endings", "# Title words\r\n\r\nline one words\r\nline two words\r\n\r\n```go\r\ncode line\r\n```\r\n"},
      {"control and NUL bytes", "text \x01\x02 with \0 nul and \x7F del and \xC2\x85 c1\n\n`code \x0B vt`\n"s},
      {"invalid UTF-8", "bad \xFF\xFE bytes \xC0\xAF overlong \xED\xA0\x80 surrogate\n\n[link \xFF](https://x.y/\xFF)\n"},
      {"private-use planes", "text \xF3\xB0\x80\x80 and \xF4\x80\x80\x81 here\n\n[x \xF3\xB0\x80\x80](https://x.y/\xF4\x80\x80\x80)\n"},
      {"references", "&copy; &#983040; &#x100000; &#0; &amp; &nbsp; text\n\n[&#106;avascript link](&#106;avascript:alert(1))\n"},
      {"titles and alt with markup", "[t](https://x.y \"a \\\"quoted\\\" title & more\") ![alt *with* `code` & \"q\"](x.png \"img title\")\n"},
      {"raw HTML dropped", "<div onclick=x>\nblock words\n</div>\n\ntext <span>inline words</span> <!-- comment --> end\n"},
      {"fences", "```c++ extra\nx < y && z\n```\n\n```<b>\nplain words\n```\n\n~~~\n\n  leading blank lines\n~~~\n"},
      {"headings and anchors", "# Login\n\n# Login\n\n## Panel {#x}\n\n[up](#login) [panel](#panel-x)\n"},
      {"autolinks and strikethrough", "www.example.com/path and https://example.com/a?b=1&c=2 ~~gone words~~\n"},
  };
  for (const auto& [name, md] : cases) {
    // One uncut rendering is the yardstick for the four ways of rendering below, two of them in
    // quoted form.
    const std::string plain = renderMDSafePieces(md, SIZE_MAX);
    EXPECT_EQ(renderMDSafe(md), plain) << name;
    EXPECT_EQ(renderMDSafePieces(md, 1), plain) << name;
    EXPECT_EQ(renderMDSafePieces(md, 1, true), json::Quote(plain)) << name;
    EXPECT_EQ(renderMDSafeJSON(md), json::Quote(plain)) << name;
  }
}

// Definition lists, dollar math and typographic fractions, in both renderers; the safe one keeps
// them through its sanitiser, and they join the same pieces as a whole parse.
TEST(RenderSafe, DefinitionsMathAndFractions) {
  struct Case {
    std::string name, md;
    std::vector<std::string> has, lacks;
  };
  // In the prices line every dollar after the first follows a blank, and none of them closes a
  // span. A fraction is replaced only when it stands alone: a digit, letter or slash beside it
  // prevents that, as in 11/2, x1/2 and 1/2/2025. A dot prevents it only with a digit after it, so
  // 1/2.5 stays while the 3/4 before a full stop is replaced. 2/3 is left as written, and so is
  // anything in code or a link target.
  const std::vector<Case> cases = {
      {"definition list", "Cat\n: Fluffy *animal*\n: Another word\n\nDog\n: Loyal\n",
       {"<dl>\n<dt>Cat</dt>\n<dd>Fluffy <em>animal</em></dd>\n<dd>Another word</dd>\n<dt>Dog</dt>\n<dd>Loyal</dd>\n</dl>"},
       {"<p>", ": "}},
      {"terms, a blank line, definitions", "Term one\nTerm two\n\n: The meaning\n",
       {"<dl>\n<dt>Term one</dt>\n<dt>Term two</dt>\n<dd>The meaning</dd>\n</dl>"}, {"<p>"}},
      {"continuation lines stay in the definition", "Term\n: first line\nsecond line\n",
       {"<dd>first line\nsecond line</dd>"}, {}},
      {"a colon line alone is a paragraph", "# Title\n\n: not a definition\n\nratio: 3\n",
       {"<p>: not a definition</p>", "<p>ratio: 3</p>"}, {"<dl>"}},
      {"definition list in a list item", "- Term\n  : meaning\n", {"<li><dl>\n<dt>Term</dt>\n<dd>meaning</dd>\n</dl>"}, {}},
      {"inline math", "area $x^2 * y_1 * z$ here\n", {"area <span class=\"math inline\">\\(x^2 * y_1 * z\\)</span> here"},
       {"<em>"}},
      {"display math", "$$\n\\frac{a}{b}\n$$\n", {"<span class=\"math display\">\\[\n\\frac{a}{b}\n\\]</span>"}, {}},
      {"prices are not math", "costs $5, or $6 with tax, $ 7 $\n", {"costs $5, or $6 with tax, $ 7 $"}, {"math"}},
      {"escaped dollar", "\\$x$ and `$y$`\n", {"$x$ and <code>$y$</code>"}, {"math"}},
      {"math is not markdown", "$[a](javascript:x) <b>$\n", {"\\([a](javascript:x) &lt;b&gt;\\)"}, {"href", "<b>", "<tt>"}},
      {"fractions", "1/2 cup, 1/4 and 3/4.\n", {"\u00bd cup, \u00bc and \u00be."}, {"1/2"}},
      {"not fractions", "1/2/2025 11/2 1/25 x1/2 1/2.5 2/3 `1/2` [a](1/2)\n",
       {"1/2/2025 11/2 1/25 x1/2 1/2.5 2/3 <code>1/2</code>", "href=\"1/2\""}, {"\u00bd"}},
      {"hostile math span", "$<script>alert(1)</script>$ $<img src=x onerror=y>$\n", {"&lt;script&gt;", "&lt;img"},
       {"<script", "<img", "onerror=\""}},
  };
  for (const auto& c : cases) {
    // The lacks lists hold for renderMD as well, which keeps raw HTML elsewhere. The tags inside
    // math must therefore be escaped by the renderer itself and not merely removed by the
    // sanitiser.
    for (bool safe : {true, false}) {
      const std::string html = safe ? renderMDSafe(c.md) : renderMD(c.md);
      for (const auto& h : c.has) EXPECT_TRUE(Has(html, h)) << c.name << (safe ? "" : " (trusted)") << ": want " << h << " in\n" << html;
      for (const auto& l : c.lacks) EXPECT_FALSE(Has(html, l)) << c.name << (safe ? "" : " (trusted)") << ": unwanted " << l << " in\n" << html;
    }
    const std::string plain = renderMDSafePieces(c.md, SIZE_MAX);
    // A cut must not separate a term from its definitions, even when pieces are as small as
    // possible.
    EXPECT_EQ(renderMDSafePieces(c.md, 1), plain) << c.name;
  }
  // A span class other than the two math ones does not survive the sanitiser.
  EXPECT_EQ(sanitizeHTML("<span class=\"math inline\">a</span><span class=\"evil\">b</span>"),
            "<span class=\"math inline\">a</span><span>b</span>");
  // The renderer's new tags keep the sanitiser's quick path.
  for (std::string_view tag : {"dl", "dt", "dd"}) {
    // If a tag fell off the quick path, its output would still be right but slower, so only the
    // run count can show it.
    const std::string html = "<" + std::string(tag) + ">some plain text</" + std::string(tag) + ">\n";
    EXPECT_EQ(setAsideRuns(html), 1u) << tag;
  }
}

// Many openers and no closer: each dollar sign must not rescan the rest of the paragraph.
TEST(RenderSafe, UnclosedDollarsStayLinear) {
  std::string md;
  // 600,000 bytes in which every dollar could open a span. Scanning to the end of the paragraph
  // from each of them would read about 60 billion bytes.
  for (int i = 0; i < 200000; i++) md += "$a ";
  md += "\n";
  const std::string html = renderMDSafe(md);
  // With no closer, the dollars stay in the output as ordinary text.
  EXPECT_FALSE(Has(html, "math"));
  EXPECT_TRUE(Has(html, "$a $a"));
}

TEST(RenderTrusted, RawHTMLAndExplicitIDs) {
  // The counterpart of the Table cases: renderMD lets raw HTML and a javascript: target through
  // unchanged, so its output may run whatever the note contains. It also honours {#top}, though
  // the id still gets the h- prefix.
  std::string html = renderMD("# Title {#top}\n\n<div class=\"note\">raw <b>html</b></div>\n\n[j](javascript:x)\n");
  EXPECT_TRUE(Has(html, "<h1 id=\"h-top\">Title</h1>")) << html;
  EXPECT_TRUE(Has(html, "<div class=\"note\">raw <b>html</b></div>")) << html;
  EXPECT_TRUE(Has(html, "href=\"javascript:x\"")) << html;
}

}  // namespace
}  // namespace qelt::web
