/*
 * Asks a language model to turn each gotcha row into a grep rule, then prints the usable rules as
 * one bash script. SuggestAll runs Suggest once per row; Suggest sends the fixed and the per-row
 * prompt, and passes the reply text through parseGuard. ShellSnippet takes the resulting guards
 * later and does its own filtering, so it accepts failed or inapplicable ones too. On that side,
 * splitGlobs and expandBraces reduce the globs text to plain globs, because grep's --include knows
 * no braces. The only shared state is constant, and calls pass everything else by value or
 * reference.
 */
#include "guards/guards.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/bounded_for.h"
#include "base/json_tree.h"
#include "base/utf8.h"
#include "shellpath/shellpath.h"

namespace qelt::guards {

// The reply shape here and the keys in parseGuard must change together. It leaves out gotcha_id
// and title, which Suggest fills from the row. The ban on lookaround and backreferences mirrors
// grepCompatible, which keeps a pattern that ignores it from becoming a grep line.
const std::string systemPrompt = R"SYS(You turn one engineering gotcha from a team's knowledge base into a pre-commit guard: a grep-style regular expression that flags the anti-pattern in source files before it is committed.

Reply with strict JSON only: no prose, no markdown fence. Use exactly this shape:
{"applies": true|false, "pattern": "...", "globs": "...", "message": "...", "severity": "block|warn", "reason": "..."}

Set applies to false when the gotcha cannot be tested mechanically with a simple regular expression: it needs judgment, or it is about architecture, ordering or runtime behaviour. Expect false for most architectural gotchas, and say why in reason.

When applies is true:
- pattern: a regular expression valid in RE2 and in grep -E. No lookahead, no lookbehind, no backreferences. Example: for "never build SQL by string concatenation", the pattern could be (Query|Exec)\(\s*"[^"]*"\s*\+
- globs: comma-separated file globs, as narrow as possible, such as *.go or src/**/*.ts,*.tsx or migrations/*.sql
- message: one line for the developer that ends with what to do instead.
- severity: "block" for correctness or security, "warn" for style.

So be conservative. A guard that fires on legitimate code is worse than no guard at all.)SYS";

// The key names are the ones parseGuard reads, so a rename has to be made in both places.
void WriteJSON(json::Writer& w, const Guard& g) {
  w.BeginObject();
  w.Key("gotcha_id").String(g.GotchaID);
  w.Key("title").String(g.Title);
  w.Key("applies").Bool(g.Applies);
  w.Key("pattern").String(g.Pattern);
  w.Key("globs").String(g.Globs);
  w.Key("message").String(g.Message);
  w.Key("severity").String(g.Severity);
  w.Key("reason").String(g.Reason);
  w.EndObject();
}

std::string userPrompt(const index::GotchaRow& g) {
  return "Gotcha:\ntitle: " + g.Title + "\ndo: " + g.Do + "\ndont: " + g.Dont + "\nwhy: " + g.Why;
}

namespace {

std::string_view jsonTypeName(const nlohmann::json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

// A field the reply omits keeps its default: "{}" parses to a guard with Applies false, empty
// texts and severity "block".
Result<Guard> parseGuard(std::string_view reply) {
  std::string_view s = utf8::TrimSpace(reply);
  if (s.starts_with("```")) {
    if (size_t nl = s.find('\n'); nl != std::string_view::npos) s.remove_prefix(nl + 1);
    s = utf8::TrimSpace(s);
    if (s.ends_with("```")) s.remove_suffix(3);
  }
  const size_t open = s.find('{');
  const size_t close = s.rfind('}');
  // With the braces reversed, as in "} {", the length close - open + 1 would wrap around, so this
  // case has to fail before the substr.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail("no JSON object in guard output");
  }
  std::string perr;
  const nlohmann::json doc = json::Parse(s.substr(open, close - open + 1), &perr);
  if (!perr.empty()) return Fail(Error::New(perr));
  if (!doc.is_object()) return Fail("json: cannot unmarshal the reply into a guard object");

  Guard g;
  bool* const boolField = &g.Applies;
  struct stringField {
    std::string_view key;
    std::string* dst;
  };
  const stringField strings[] = {{"gotcha_id", &g.GotchaID}, {"title", &g.Title},       {"pattern", &g.Pattern},
                                 {"globs", &g.Globs},        {"message", &g.Message},   {"severity", &g.Severity},
                                 {"reason", &g.Reason}};
  // Keys match without regard to case; null leaves a field as it is; the first value of the wrong
  // type is the error, as a lenient decoder reports it after reading the rest.
  Error typeErr;
  // Keys that differ only in case, such as "Title" and "title", are separate entries that fill the
  // same field; the one iterated last wins. Unknown keys match nothing and are ignored.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (utf8::EqualFold(it.key(), "applies")) {
      if (v.is_boolean()) {
        *boolField = v.get<bool>();
      } else if (!v.is_null() && !typeErr) {
        typeErr = Errorf("json: cannot unmarshal {} into guard field applies of type bool", jsonTypeName(v));
      }
      continue;
    }
    for (const auto& f : strings) {
      if (!utf8::EqualFold(it.key(), f.key)) continue;
      if (v.is_string()) {
        *f.dst = v.get<std::string>();
      } else if (!v.is_null() && !typeErr) {
        typeErr = Errorf("json: cannot unmarshal {} into guard field {} of type string", jsonTypeName(v), f.key);
      }
      break;
    }
  }
  if (typeErr) return Fail(typeErr);
  // Runs after the loop so that a missing, null or differently spelled severity ("WARN", "low")
  // also ends up as the stricter "block".
  if (g.Severity != "warn") g.Severity = "block";
  return g;
}

Result<Guard> Suggest(const Context& ctx, const llm::Client& client, const index::GotchaRow& row) {
  QELT_ASSIGN_OR_RETURN(std::string reply, client.Complete(ctx, systemPrompt, userPrompt(row)));
  QELT_ASSIGN_OR_RETURN(Guard g, parseGuard(reply));
  // Must follow parseGuard, which would otherwise leave the reply's own gotcha_id and title in
  // these fields.
  g.GotchaID = row.ID;
  g.Title = row.Title;
  return g;
}

std::vector<Proposal> SuggestAll(const Context& ctx, const llm::Client& client,
                                 const std::vector<index::GotchaRow>& gotchas, int concurrency) {
  if (concurrency < 1) concurrency = 4;
  // Sized up front so that each callback writes only its own slot: no lock is needed, and results
  // keep the row order whichever call finishes first.
  std::vector<Proposal> out(gotchas.size());
  BoundedFor(gotchas.size(), concurrency, [&](size_t i) {
    const auto& row = gotchas[i];
    if (auto g = Suggest(ctx, client, row)) {
      out[i].guard = std::move(*g);
      return;
    } else {
      out[i].err = g.error();
    }
    // Applies stays false here, so both Applicable and ShellSnippet pass over a failed proposal.
    out[i].guard.GotchaID = row.ID;
    out[i].guard.Title = row.Title;
    out[i].guard.Reason = "llm error: " + out[i].err.Message();
  });
  return out;
}

bool Applicable(const Guard& g) { return g.Applies && !g.Pattern.empty(); }

namespace {

// Text for a comment line: line breaks become blanks, so nothing after them can run.
std::string commentSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Patterns that grep -E cannot run as RE2 reads them: not RE2 at all, a group flag or lookaround
// "(?", or a backreference.
bool grepCompatible(const std::string& pattern) {
  // This search is needed besides the RE2 check because RE2 accepts groups such as "(?:" and
  // "(?i)", which grep -E does not.
  if (pattern.find("(?") != std::string::npos || pattern.find("\\1") != std::string::npos) return false;
  RE2::Options opts;
  // RE2 logs each pattern it fails to compile by default; a bad pattern is expected input here and
  // is reported through ok().
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  return re.ok();
}

// Appends the globs g stands for to out; false (out then unusable) once they would pass
// maxGlobExpansion. Every call adds at least one glob or fails, and every level of recursion
// consumes one "}", so the work is bounded however many groups the glob holds.
bool expandInto(std::string_view g, std::vector<std::string>& out) {
  const size_t open = g.find('{');
  // Without the npos test, open + 1 would wrap to 0 and the search would pair a stray "}" with no
  // "{".
  const size_t close = open == std::string_view::npos ? std::string_view::npos : g.find('}', open + 1);
  if (g.size() > maxGlobLen || close == std::string_view::npos) {
    // Tested before adding, so out never holds more than maxGlobExpansion globs.
    if (out.size() >= maxGlobExpansion) return false;
    out.emplace_back(g);
    return true;
  }
  const std::string_view prefix = g.substr(0, open);
  const std::string_view suffix = g.substr(close + 1);
  std::string_view alts = g.substr(open + 1, close - open - 1);
  bool any = false;
  for (;;) {
    const size_t comma = alts.find(',');
    const std::string_view alt = utf8::TrimSpace(alts.substr(0, comma));
    if (!alt.empty()) {
      any = true;
      std::string next;
      next.reserve(prefix.size() + alt.size() + suffix.size());
      next.append(prefix).append(alt).append(suffix);
      if (!expandInto(next, out)) return false;
    }
    if (comma == std::string_view::npos) break;
    alts.remove_prefix(comma + 1);
  }
  // A group with only blank alternatives, "{}" or "{ , }", counts as nothing: "a{}b" gives "ab".
  if (!any) {
    if (out.size() >= maxGlobExpansion) return false;
    std::string joined(prefix);
    joined.append(suffix);
    out.push_back(std::move(joined));
  }
  return true;
}

}  // namespace

std::vector<std::string> expandBraces(std::string_view g) {
  std::vector<std::string> out;
  // The partial list is dropped and the glob kept whole: six two-way groups give 64 globs and
  // still expand, seven would give 128 and do not.
  if (!expandInto(g, out)) return {std::string(g)};
  return out;
}

// Depth tells separating commas from those in a group: "*.{ts,tsx}, *.go" is cut once, after "}",
// and gives "*.ts", "*.tsx", "*.go".
std::vector<std::string> splitGlobs(std::string_view globs) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  auto piece = [&](size_t end) {
    const std::string_view p = utf8::TrimSpace(globs.substr(start, end - start));
    if (p.empty()) return;
    for (auto& g : expandBraces(p)) out.push_back(std::move(g));
  };
  for (size_t i = 0; i < globs.size(); i++) {
    const char c = globs[i];
    if (c == '{') {
      depth++;
    } else if (c == '}') {
      // A stray "}" must not take depth below 0, or the commas after it would no longer split.
      if (depth > 0) depth--;
    } else if (c == ',' && depth == 0) {
      piece(i);
      start = i + 1;
    }
  }
  // No comma follows the last piece, so it is taken here; an unclosed "{" leaves all the text from
  // its piece onward in this one.
  piece(globs.size());
  return out;
}

std::string ShellSnippet(const std::vector<Guard>& guards) {
  std::string s =
      "#!/usr/bin/env bash\n"
      "# Qelt-suggested guards (review before enabling). Generated from gotchas.\n"
      "set -u\n"
      "fail=0\n";
  for (const auto& g : guards) {
    // An empty pattern would match every line. Trimming serves only this test; the pattern is
    // written out untrimmed.
    if (!g.Applies || utf8::TrimSpace(g.Pattern).empty() || utf8::TrimSpace(g.Globs).empty()) continue;
    if (!grepCompatible(g.Pattern)) {
      s += "\n# SKIPPED " + commentSafe(g.Title) +
           ": pattern uses lookaround/backrefs (not grep -E compatible); refine by hand: " + commentSafe(g.Pattern) +
           "\n";
      continue;
    }
    std::string includes;
    for (const auto& glob : splitGlobs(g.Globs)) {
      const std::string_view t = utf8::TrimSpace(glob);
      // The glob "{}" expands to an empty string, so blanks can still turn up after splitGlobs has
      // dropped blank pieces.
      if (t.empty()) continue;
      includes += " --include=" + shellpath::Quote(t);
    }
    std::string message;
    // A single-quoted bash string cannot contain a single quote, so "don't" is printed as "dont".
    for (char c : g.Message) {
      if (c != '\'') message += c;
    }
    s += "\n# " + commentSafe(g.Title) + "  [" + commentSafe(g.Severity) + "]\n";
    // The "--" ends grep's options, so a pattern that begins with "-" is still read as a pattern.
    s += "hits=\"$(grep -rnE" + includes + " -- " + shellpath::Quote(g.Pattern) + " . 2>&1 || true)\"\n";
    s += "if [ -n \"$hits\" ]; then\n";
    s += "  echo 'GUARD: " + message + "'; fail=1\n";
    s += "fi\n";
  }
  // fail is set to 1 by a block and never reset, so every later block still runs and one hit
  // anywhere makes the exit status 1.
  s += "\nexit $fail\n";
  return s;
}

}  // namespace qelt::guards
