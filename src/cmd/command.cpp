// The command tree: selection of the command, execution, help text, suggestions and the built-in
// help command. Completion lives in completion.cpp.
#include "cmd/command.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/format.h"

namespace qelt::cmd {

// Turns a command line into one call of a run function. Execute, on the root, adds the default
// commands and then the default flags, since the added commands need flags too. Find walks the
// words down the tree, and ExecuteFound on the chosen command parses flags, checks arguments and
// calls run. ErrHelp travels back along the error path when help is wanted, and Execute turns it
// into printed help and success. Streams and context are looked up from a command towards the
// root, so setting them on the root serves the whole tree.
const Error ErrHelp = Error::New("help requested");

// Defined in completion.cpp.
std::unique_ptr<Command> NewCompletionCmd(Command& root);
std::unique_ptr<Command> NewCompleteRequestCmd(Command& root);

// ---- argument rules ----

Status NoArgs(const Command& cmd, const Args& args) {
  if (!args.empty())
    return Fail(Errorf("unknown command {} for {}", fmtx::Quote(args[0]), fmtx::Quote(cmd.CommandPath())));
  return Ok();
}

Status ArbitraryArgs(const Command&, const Args&) { return Ok(); }

// The returned rule holds its own copy of n, so it can outlive this call. The count is cast to int
// to keep the comparison signed.
ArgRule MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) < n)
      return Fail(Errorf("requires at least {} arg(s), only received {}", n, args.size()));
    return Ok();
  };
}

ArgRule MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) > n)
      return Fail(Errorf("accepts at most {} arg(s), received {}", n, args.size()));
    return Ok();
  };
}

ArgRule ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) != n) return Fail(Errorf("accepts {} arg(s), received {}", n, args.size()));
    return Ok();
  };
}

// Both bounds are inclusive: RangeArgs(1, 2) accepts one or two arguments and rejects none or
// three. With min above max, no count passes.
ArgRule RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> Status {
    int got = static_cast<int>(args.size());
    if (got < min || got > max)
      return Fail(Errorf("accepts between {} and {} arg(s), received {}", min, max, got));
    return Ok();
  };
}

// ---- helpers ----

namespace detail {

// Fills the edit-distance table one row at a time, keeping just two rows. Swapped letters count as
// two edits: "idnex" against "index" gives 2, which is still within the limit SuggestionsFor uses.
int Levenshtein(std::string_view a, std::string_view b, bool ignore_case) {
  auto norm = [&](std::string_view s) {
    std::string out(s);
    if (ignore_case)
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string s = norm(a), t = norm(b);
  std::vector<int> prev(t.size() + 1), cur(t.size() + 1);
  // Row zero: reaching the first j characters of t from an empty string takes j insertions.
  for (size_t j = 0; j <= t.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= s.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= t.size(); j++) {
      int cost = s[i - 1] == t[j - 1] ? 0 : 1;
      // The cheapest of dropping a character of s, inserting one of t, or matching or replacing
      // the pair.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap prev holds the row just finished. The result is therefore read from prev,
    // which is also right when s is empty and the loop never runs.
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

}  // namespace detail

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower has undefined behaviour for a negative char other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr size_t kMinNamePadding = 11;

// A group that cannot run counts only if something below it does, so this recurses through
// HasAvailableSubCommands. Callers pass is_help because the flag is private to Command.
bool IsAvailable(const Command& c, bool is_help) {
  if (c.hidden || is_help) return false;
  return c.Runnable() || c.HasAvailableSubCommands();
}

}  // namespace

// ---- tree ----

void Command::AddCommand(std::unique_ptr<Command> child) {
  if (!child) return;
  if (child.get() == this) throw std::logic_error("command can't be a child of itself");
  // The back pointer is not owning. It stays valid because the parent owns the child and a Command
  // can be neither copied nor moved.
  child->parent_ = this;
  children_.push_back(std::move(child));
}

void Command::AddCommands(std::vector<std::unique_ptr<Command>> children) {
  for (auto& c : children) AddCommand(std::move(c));
}

std::vector<Command*> Command::CommandsInOrder() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (auto& c : children_) out.push_back(c.get());
  // Sub-commands with equal names keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// The built-in help command is not counted, so its presence alone does not make a group look as if
// it had something to offer.
bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](auto& c) { return IsAvailable(*c, c->is_help_cmd_); });
}

// "index [vault]" gives "index"; a use text without a space is the name as it stands.
std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  // Uses the parent's path plus the full use text, because CommandPath would drop the argument
  // synopsis.
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (flags_.HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::istream& Command::InOrStdin() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->in_) return *c->in_;
  return std::cin;
}
std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return std::cout;
}
std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return std::cerr;
}

const qelt::Context& Command::Context() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->ctx_) return *c->ctx_;
  // Static, so the returned reference stays valid after the call.
  static const qelt::Context background = qelt::Context::Background();
  return background;
}

// ---- help ----

std::string Command::HelpText() const {
  std::string text = TrimRight(long_help.empty() ? short_help : long_help);
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  // A command with neither a run function nor sub-commands gets its description alone.
  if (Runnable() || HasSubCommands()) out += UsageText();
  return out;
}

std::string Command::UsageText() const {
  std::string out = "Usage:";
  const bool subs = HasAvailableSubCommands();
  if (Runnable()) out += "\n  " + UseLine();
  if (subs) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (auto& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (subs) {
    size_t pad = kMinNamePadding;
    // Hidden sub-commands widen the column too, although they are not listed.
    for (auto& c : children_) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : Commands()) {
      if (!IsAvailable(*c, false) && !c->is_help_cmd_) continue;
      if (c->hidden) continue;
      std::string name = c->Name();
      // With the minimum width of 11, "index" gets six spaces of padding, then the separating
      // space. The max keeps resize from ever cutting a name.
      name.resize(std::max(name.size(), pad), ' ');
      out += "\n  " + name + " " + c->short_help;
    }
  }
  if (flags_.HasAvailableFlags()) out += "\n\nFlags:\n" + TrimRight(flags_.FlagUsages());
  if (subs) out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  const std::string lower = ToLowerASCII(typed);
  for (Command* c : Commands()) {
    if (!IsAvailable(*c, c->is_help_cmd_)) continue;
    const std::string name = c->Name();
    // The prefix test catches words that are cut short: "back" is four edits from "backfill" but
    // still suggests it.
    if (detail::Levenshtein(typed, name, true) <= 2 || ToLowerASCII(name).starts_with(lower)) out.push_back(name);
  }
  return out;
}

// ---- finding the command ----

Args Command::StripFlags(const Args& in) const {
  Args words;
  for (size_t i = 0; i < in.size(); i++) {
    const std::string& s = in[i];
    if (s == "--") break;
    const bool has_eq = s.find('=') != std::string::npos;
    // A flag that takes a value uses up the next word. If --depth takes one, {"--depth", "3",
    // "index"} yields just "index". Flags this command does not know are treated the same way,
    // while "--depth=3" carries its value and skips nothing more.
    if ((s.starts_with("--") && !has_eq && !flags_.NameHasNoOptDefVal(s.substr(2))) ||
        (s.size() == 2 && s[0] == '-' && s[1] != '-' && !flags_.ShortHasNoOptDefVal(s.substr(1)))) {
      i++;  // "--flag value" / "-f value": skip the value
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// Removes the command word and keeps the flags around it for the chosen command to parse. The
// skipping must match StripFlags, or a flag's value could be taken for the command: if --name
// takes a value, removing "scope" from {"--name", "scope", "scope", "x"} leaves {"--name",
// "scope", "x"}.
Args Command::ArgsMinusFirstX(const Args& in, std::string_view x) const {
  for (size_t pos = 0; pos < in.size(); pos++) {
    const std::string& s = in[pos];
    if (s == "--") break;
    const bool has_eq = s.find('=') != std::string::npos;
    if ((s.starts_with("--") && !has_eq && !flags_.NameHasNoOptDefVal(s.substr(2))) ||
        (s.size() == 2 && s[0] == '-' && s[1] != '-' && !flags_.ShortHasNoOptDefVal(s.substr(1)))) {
      pos++;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      Args out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(pos) + 1, in.end());
      return out;
    }
  }
  return in;
}

// The first match in order of addition wins, so an alias of an earlier sub-command beats the name
// of a later one.
Command* Command::FindNext(std::string_view word) const {
  for (auto& c : children_) {
    if (c->Name() == word) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

Result<Command::Found> Command::Find(const Args& args) {
  Command* c = this;
  Args rest = args;
  while (true) {
    // Stripped again at each level, because whether a flag takes a value depends on the flags of
    // the command reached so far.
    Args words = c->StripFlags(rest);
    if (words.empty()) break;
    Command* next = c->FindNext(words[0]);
    if (!next) break;
    rest = c->ArgsMinusFirstX(rest, words[0]);
    c = next;
  }
  // A word that names no command fails: under the root (which has no argument rule), and under any
  // group that cannot run by itself, where the word could only have meant a sub-command.
  if (c->HasSubCommands() && (c->parent_ ? !c->Runnable() : !c->args)) {
    Args words = c->StripFlags(rest);
    if (!words.empty()) {
      // Stored on the command Find was called on, not on c, so that Execute can name the group in
      // its usage hint.
      unknown_under_ = c->CommandPath();
      std::string msg = fmt::format("unknown command {} for {}", fmtx::Quote(words[0]), fmtx::Quote(c->CommandPath()));
      auto suggestions = c->SuggestionsFor(words[0]);
      if (!suggestions.empty()) {
        msg += "\n\nDid you mean this?\n";
        for (auto& s : suggestions) msg += "\t" + s + "\n";
      }
      return Fail(Error::New(std::move(msg)));
    }
  }
  return Found{c, std::move(rest)};
}

// ---- execution ----

void Command::InitDefaultFlags() {
  // The lookup lets a command define its own help flag and keeps a repeated call from defining it
  // twice. If "h" is already taken, the flag gets no shorthand.
  if (!flags_.Lookup("help")) {
    std::string usage = "help for " + (Name().empty() ? std::string("this command") : Name());
    flags_.BoolP("help", flags_.ShorthandLookup("h") ? "" : "h", false, std::move(usage));
  }
  if (!parent_ && !version.empty() && !flags_.Lookup("version")) {
    std::string usage = "version for " + (Name().empty() ? std::string("this command") : Name());
    flags_.BoolP("version", flags_.ShorthandLookup("v") ? "" : "v", false, std::move(usage));
  }
  // Reaches only sub-commands already in the tree, so InitDefaultCommands must run first.
  for (auto& c : children_) c->InitDefaultFlags();
}

void Command::InitDefaultCommands() {
  // A root without sub-commands gets no help command, so "help" stays an ordinary argument there.
  if (!HasSubCommands()) return;
  // Aliases count as well, so a sub-command with the alias "help" also replaces the built-in one.
  auto has = [&](std::string_view name) { return FindNext(name) != nullptr; };
  if (!has("help")) {
    auto help = std::make_unique<Command>(CommandDef{
        .use = "help [command]",
        .short_help = "Help about any command",
        .long_help = "Help provides help for any command in the application.\nSimply type " + Name() +
                     " help [path to command] for full details.",
        .run = [](Command& self, const Args& args) -> Status {
          Command& root = self.Root();
          // With no arguments Find returns the root, so plain "help" prints the root's help.
          auto found = root.Find(args);
          if (!found || !found->cmd) {
            std::string topic;
            for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
            return Fail(Errorf("unknown help topic {}: run '{} help' for the list of commands",
                               fmtx::Quote(topic), root.Name()));
          }
          found->cmd->OutOrStdout() << found->cmd->HelpText();
          return Ok();
        },
    });
    help->is_help_cmd_ = true;
    AddCommand(std::move(help));
  }
  if (!has("completion")) AddCommand(NewCompletionCmd(*this));
  if (!has("__complete")) AddCommand(NewCompleteRequestCmd(*this));
}

Status Command::ExecuteFound(const Args& in) {
  Args positional = in;
  // With flag parsing off, even --help reaches the run function as an ordinary argument.
  if (!disable_flag_parsing) {
    QELT_ASSIGN_OR_RETURN(positional, flags_.Parse(in));
    if (auto h = flags_.GetBool("help"); h && *h) return Fail(ErrHelp);
    // The version check keeps a command's own "version" flag from printing anything here when it
    // has no version text.
    if (auto v = flags_.GetBool("version"); !version.empty() && v && *v) {
      OutOrStdout() << (version_template.empty() ? Name() + " version " + version + "\n" : version_template);
      return Ok();
    }
  }
  // Tested after parsing, so a bad flag on a group is reported instead of being answered with
  // help.
  if (!Runnable()) return Fail(ErrHelp);
  QELT_TRY(args ? args(*this, positional) : ArbitraryArgs(*this, positional));
  try {
    return run(*this, positional);
  } catch (const std::exception& e) {
    // A thrown exception is a bug; it still ends the command as an error, not a crash.
    return Fail(Errorf("internal error: {}", e.what()));
  }
}

Status Command::ExecuteContext(const qelt::Context& ctx, const Args& args) {
  // Set on the root so that every command below finds it, unless one nearer has its own context.
  Root().ctx_ = ctx;
  return Execute(args);
}

Status Command::Execute(const Args& args) {
  // Arguments are always read from the root, so calling this on a sub-command does not select that
  // sub-command.
  if (parent_) return Root().Execute(args);
  InitDefaultCommands();
  InitDefaultFlags();
  auto found = Find(args);
  if (!found) {
    ErrOrStderr() << "Error: " << found.error().Message() << "\n"
                  << "Run '" << (unknown_under_.empty() ? CommandPath() : unknown_under_) << " --help' for usage.\n";
    ErrOrStderr().flush();
    return Fail(found.error());
  }
  Command* cmd = found->cmd;
  Status st = cmd->ExecuteFound(found->args);
  // A run function can also return ErrHelp to have its command's help printed and the call
  // succeed.
  if (!st && errors::Is(st.error(), ErrHelp)) {
    cmd->OutOrStdout() << cmd->HelpText();
    cmd->OutOrStdout().flush();
    return Ok();
  }
  // Flushed before the error is written, so the command's output comes first when both streams go
  // to the same place.
  cmd->OutOrStdout().flush();
  if (!st) {
    ErrOrStderr() << "Error: " << st.error().Message() << "\n";
    ErrOrStderr().flush();
  }
  return st;
}

}  // namespace qelt::cmd
