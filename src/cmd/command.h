// A small command tree for the command line: nested commands, typed flags, argument rules, help,
// shell completion and the program's fixed error conventions.
//
// Ownership: a Command owns its sub-commands and its FlagSet; a FlagSet owns the storage of the
// flags it creates (the pointers returned by Bool, String, ... stay valid for the life of the
// command). A tree is built, executed once and dropped; it is not thread-safe, but a run function
// may hand its Command& to other threads as long as the command outlives them.
//
// Execution (Command::Execute on the root):
//   1. The leading non-flag words select the command (names or aliases; no prefix matching).
//   2. That command parses every flag (interspersed with positional arguments; "--" ends flags).
//   3. -h/--help prints its help; the root's -v/--version prints its version template.
//   4. A command without a run function prints its help and succeeds.
//   5. The argument rule checks the positional arguments, then the run function is called.
// Any failure is written once to the root's error stream as "Error: <text>" (never the usage) and
// returned. An unknown command under the root, or under a group that cannot run by itself, fails and
// is followed by "Run '<group path> --help' for usage.".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qelt::cmd {

class Command;
using Args = std::vector<std::string>;
// Checks the positional arguments before the run function is called.
using ArgRule = std::function<Status(const Command&, const Args&)>;
// The command's work; the positional arguments are those left after flag parsing.
using RunFunc = std::function<Status(Command&, const Args&)>;

// Returned (and recognised by Execute) when help was asked for or a command cannot run.
extern const Error ErrHelp;

// ---- argument rules (messages are fixed; callers and tests rely on them) ----

// Any extra word fails: "unknown command %q for %q" (first extra word, command path).
Status NoArgs(const Command& cmd, const Args& args);
Status ArbitraryArgs(const Command& cmd, const Args& args);
// "requires at least %d arg(s), only received %d"
ArgRule MinimumNArgs(int n);
// "accepts at most %d arg(s), received %d"
ArgRule MaximumNArgs(int n);
// "accepts %d arg(s), received %d"
ArgRule ExactArgs(int n);
// "accepts between %d and %d arg(s), received %d"
ArgRule RangeArgs(int min, int max);

// ---- flags ----

// One flag: its name, optional one-letter shorthand, help text and current value as text.
struct Flag {
  std::string name;
  std::string shorthand;      // "" or one character
  std::string usage;          // help text; a `word` in back-quotes names the value in help
  std::string type;           // "bool", "string", "int", "int64", "float64", "duration",
                              // "stringSlice", "stringArray"
  std::string def_value;      // the default, in the value's text form
  std::string no_opt_def_val; // value used when the flag is given without one ("true" for bools)
  bool hidden = false;
  bool changed = false;       // set on the command line (or through FlagSet::Set)

  // The typed storage behind the flag.
  struct Value {
    virtual ~Value() = default;
    virtual Status Set(std::string_view text) = 0;
    virtual std::string String() const = 0;
  };
  std::unique_ptr<Value> value;
};

// The flags of one command. Names are unique; so are shorthands. Redefining a name or shorthand is
// a programming error and throws std::logic_error.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each type comes in four forms: X (owned storage), XP (with shorthand), XVar (caller's storage,
  // set to the default now), XVarP. The returned pointers live as long as the FlagSet.
  bool* Bool(std::string name, bool def, std::string usage);
  bool* BoolP(std::string name, std::string shorthand, bool def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void BoolVarP(bool* p, std::string name, std::string shorthand, bool def, std::string usage);

  std::string* String(std::string name, std::string def, std::string usage);
  std::string* StringP(std::string name, std::string shorthand, std::string def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void StringVarP(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);

  // A 32-bit integer (decimal, or 0x / 0o / 0b / leading-0 octal, with _ separators).
  int* Int(std::string name, int def, std::string usage);
  int* IntP(std::string name, std::string shorthand, int def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  void IntVarP(int* p, std::string name, std::string shorthand, int def, std::string usage);

  int64_t* Int64(std::string name, int64_t def, std::string usage);
  int64_t* Int64P(std::string name, std::string shorthand, int64_t def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void Int64VarP(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage);

  double* Float64(std::string name, double def, std::string usage);
  double* Float64P(std::string name, std::string shorthand, double def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void Float64VarP(double* p, std::string name, std::string shorthand, double def, std::string usage);

  // A duration written with units: "500ms", "1m30s", "2h", "0".
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  std::chrono::nanoseconds* DurationP(std::string name, std::string shorthand, std::chrono::nanoseconds def,
                                      std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def, std::string usage);
  void DurationVarP(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                    std::chrono::nanoseconds def, std::string usage);

  // A list read as comma-separated values (CSV quoting allowed); repeating the flag appends. The
  // first use on the command line replaces the default.
  std::vector<std::string>* StringSlice(std::string name, std::vector<std::string> def, std::string usage);
  std::vector<std::string>* StringSliceP(std::string name, std::string shorthand, std::vector<std::string> def,
                                         std::string usage);
  void StringSliceVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                      std::string usage);
  void StringSliceVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  // A list where each use adds its value whole (no comma splitting).
  std::vector<std::string>* StringArray(std::string name, std::vector<std::string> def, std::string usage);
  std::vector<std::string>* StringArrayP(std::string name, std::string shorthand, std::vector<std::string> def,
                                         std::string usage);
  void StringArrayVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                      std::string usage);
  void StringArrayVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);

  // Hides a defined flag from help and completion; it still parses. False if not defined.
  bool MarkHidden(std::string_view name);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  const Flag* ShorthandLookup(std::string_view shorthand) const;
  // Whether the flag was set on the command line (false for unknown names).
  bool Changed(std::string_view name) const;
  // Sets a flag as the command line would (marks it changed).
  Status Set(std::string_view name, std::string_view value);

  // Typed reads by name. Fail with "flag accessed but not defined: NAME" or
  // "trying to get TYPE value of flag of type OTHER".
  Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<int> GetInt(std::string_view name) const;
  Result<int64_t> GetInt64(std::string_view name) const;
  Result<double> GetFloat64(std::string_view name) const;
  Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  Result<std::vector<std::string>> GetStringArray(std::string_view name) const;

  // Parses args: sets flags, returns the positional arguments in order (those after "--" too).
  Result<Args> Parse(const Args& args);

  // Flags sorted by name.
  std::vector<const Flag*> Sorted() const;
  bool HasAvailableFlags() const;
  // The help lines of the visible flags, aligned, each ending in a newline.
  std::string FlagUsages() const;

  // Whether a flag given as "--name" / "-x" takes no separate value (bools). Unknown: false.
  bool NameHasNoOptDefVal(std::string_view name) const;
  bool ShortHasNoOptDefVal(std::string_view shorthand) const;

 private:
  Flag& Add(std::string name, std::string shorthand, std::string usage, std::string type,
            std::unique_ptr<Flag::Value> value);

  std::vector<std::unique_ptr<Flag>> flags_;  // in definition order
  std::vector<std::shared_ptr<void>> owned_;  // storage of owned-pointer flags
};

// ---- commands ----

// The declarative part of a command, so that builders read like a literal:
//   auto c = std::make_unique<Command>(CommandDef{.use = "index [vault]", .short_help = "...",
//                                                 .args = MaximumNArgs(1), .run = runIndex});
struct CommandDef {
  std::string use;         // "name <args synopsis>"; the first word is the command's name
  std::string short_help;  // one line, shown in command lists
  std::string long_help;   // shown by help; short_help when empty
  std::string example;     // optional, shown under "Examples:"
  std::vector<std::string> aliases;
  bool hidden = false;     // left out of help lists, suggestions and completion; still runs
  bool disable_flag_parsing = false;  // every word after the command's name is positional
  ArgRule args;            // none: any arguments (but see Execute for the root)
  RunFunc run;             // none: the command prints its help
  std::string version;     // root only: enables -v/--version
  std::string version_template;  // text printed by --version; "<name> version <version>\n" if empty
};

class Command : public CommandDef {
 public:
  Command() = default;
  explicit Command(CommandDef def) : CommandDef(std::move(def)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  void AddCommand(std::unique_ptr<Command> child);
  void AddCommands(std::vector<std::unique_ptr<Command>> children);
  // Sub-commands sorted by name.
  std::vector<Command*> Commands() const;
  // Sub-commands in the order they were added.
  std::vector<Command*> CommandsInOrder() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;
  bool Runnable() const { return static_cast<bool>(run); }

  std::string Name() const;
  // The names from the root down, separated by spaces ("qelt scope backfill").
  std::string CommandPath() const;
  // The command path's parent part followed by the use line, plus " [flags]" when it has flags.
  std::string UseLine() const;

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  bool Changed(std::string_view flag) const { return flags_.Changed(flag); }

  // Streams; unset ones fall back to the parent's, then to stdin / stdout / stderr.
  void SetIn(std::istream* in) { in_ = in; }
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::istream& InOrStdin() const;
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

  // The context of the execution: Background unless ExecuteContext was given one.
  const qelt::Context& Context() const;
  void SetContext(qelt::Context ctx) { ctx_ = std::move(ctx); }

  // The help text (long or short help, then the usage).
  std::string HelpText() const;
  std::string UsageText() const;

  // Runs the command line `args` (without the program name) on this command's root. Returns the
  // error that was printed, or success (also when help was printed).
  Status Execute(const Args& args);
  Status ExecuteContext(const qelt::Context& ctx, const Args& args);

  // Finds the command that args name, and the arguments left for it. Fails for an unknown word
  // right after the root (when the root has sub-commands and no argument rule) or right after a
  // group that has no run function of its own.
  struct Found {
    Command* cmd;
    Args args;
  };
  Result<Found> Find(const Args& args);

  // Names of available sub-commands close to `typed` (edit distance <= 2, or prefix).
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

 private:
  Status ExecuteFound(const Args& args);
  void InitDefaultFlags();
  void InitDefaultCommands();
  Command* FindNext(std::string_view word) const;
  Args ArgsMinusFirstX(const Args& args, std::string_view x) const;
  Args StripFlags(const Args& args) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  std::istream* in_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::optional<qelt::Context> ctx_;
  bool is_help_cmd_ = false;
  std::string unknown_under_;  // set by Find: the path of the group under which a word named nothing
};

namespace detail {
// Go's time.ParseDuration, as duration flags read their values.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Edit distance of a and b, optionally ignoring case (ASCII).
int Levenshtein(std::string_view a, std::string_view b, bool ignore_case);
}  // namespace detail

}  // namespace qelt::cmd
