// The command tree in-process: flag forms and values, argument rules, command selection, help,
// suggestions, completion candidates and the error conventions.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "base/format.h"
#include "cmd/command.h"

namespace qelt::cmd {
namespace {

using std::chrono::nanoseconds;

// A small tree: app { run (flags), grp { leaf }, ghost (hidden), none/min2/max1/exact2/range23 }.
struct Tree {
  // Owns all commands. Their run functions capture the address of this Tree, so it has to stay
  // where it was built; the tests declare each one in place and never move it.
  std::unique_ptr<Command> root;
  // Capture what the commands print. The root is given their addresses, and both keep growing
  // until the Tree is gone.
  std::ostringstream out, err;

  // What the last `run` saw.
  bool ran = false;
  // Positional arguments as the run function received them, after flags and "--" were taken out.
  // The ghost command sets only the marker above and leaves this empty.
  Args got;
  // This and the pointers below come from the flag definitions in the constructor. Reading through
  // them after a run gives the parsed value, or the default if the flag was not given.
  bool* json = nullptr;
  std::string* name = nullptr;
  int* count = nullptr;
  int64_t* big = nullptr;
  double* ratio = nullptr;
  nanoseconds* wait = nullptr;
  std::vector<std::string>* tags = nullptr;
  std::vector<std::string>* items = nullptr;
  bool* secret = nullptr;

  // Builds the tree in the order run, grp, ghost, rule commands. Nothing depends on that order,
  // since the lists in the help text are sorted by name. The root gets no run function, which is
  // why a bare call shows help.
  Tree() {
    root = std::make_unique<Command>(CommandDef{.use = "app", .short_help = "A test application"});
    auto run = std::make_unique<Command>(CommandDef{
        .use = "run [things...]",
        .short_help = "Run things",
        .aliases = {"go"},
        .run = [this](Command&, const Args& args) -> Status {
          ran = true;
          got = args;
          return Ok();
        },
    });
    // The reference, and the value pointers taken through it, outlive the move of the command into
    // the root below: moving a unique_ptr hands over ownership and leaves the Command at its
    // address.
    FlagSet& f = run->Flags();
    json = f.BoolP("json", "j", false, "print JSON");
    // The word in backquotes becomes the value's name in the help, "--name who", and loses its
    // quotes there, while the completion output keeps the text as written. Both are checked below.
    name = f.StringP("name", "n", "x", "the `who` to greet");
    // An int next to the 64-bit flag below shows the difference in range: 3000000000 is refused
    // for --count and accepted for --big.
    count = f.IntP("count", "c", 0, "how many");
    big = f.Int64("big", 0, "a large number");
    ratio = f.Float64("ratio", 0.25, "a fraction");
    wait = f.Duration("wait", std::chrono::milliseconds(500), "quiet window");
    // Slice and array differ on commas: "a,b" gives two tags here but stays one value for the item
    // flag. The help also names their types differently, "strings" and "stringArray".
    tags = f.StringSliceP("tags", "t", {}, "comma-separated tags");
    items = f.StringArray("item", {}, "items (repeatable)");
    secret = f.Bool("secret", false, "not shown");
    f.MarkHidden("secret");
    root->AddCommand(std::move(run));

    // Has no run function, so calling it alone prints its help, and a word it does not know is an
    // error rather than an argument.
    auto grp = std::make_unique<Command>(CommandDef{.use = "grp", .short_help = "A group"});
    grp->AddCommand(std::make_unique<Command>(CommandDef{
        .use = "leaf", .short_help = "A leaf", .args = NoArgs, .run = [this](Command&, const Args& a) -> Status {
          ran = true;
          got = a;
          return Ok();
        }}));
    root->AddCommand(std::move(grp));

    // Has a description and a run function like the others, so its absence from help, suggestions
    // and completion can only come from the hidden mark.
    root->AddCommand(std::make_unique<Command>(CommandDef{
        .use = "ghost", .short_help = "Hidden", .hidden = true, .run = [this](Command&, const Args&) -> Status {
          ran = true;
          return Ok();
        }}));

    // Adds one command per argument rule. Each has the same body, so a test can tell from the
    // marker and the stored arguments whether the rule let the call through.
    auto rule = [this](std::string use, ArgRule r) {
      root->AddCommand(std::make_unique<Command>(CommandDef{
          .use = std::move(use), .short_help = "rule", .args = std::move(r),
          .run = [this](Command&, const Args& a) -> Status {
            ran = true;
            got = a;
            return Ok();
          }}));
    };
    rule("none", NoArgs);
    rule("min2", MinimumNArgs(2));
    rule("max1", MaximumNArgs(1));
    rule("exact2", ExactArgs(2));
    rule("range23", RangeArgs(2, 3));
    rule("any", ArbitraryArgs);

    // Set on the root alone; the tests read the output of sub-commands from the same two streams.
    root->SetOut(&out);
    root->SetErr(&err);
  }

  // Clears nothing first: the marker, the arguments and both streams would carry over into a
  // second call. The tests therefore build a new Tree for each run.
  Status Run(const Args& args) { return root->Execute(args); }
};

// ---- flag forms ----

struct FlagCase {
  Args args;
  std::string want;  // "k=v ..." summary of the run, or "error: <message>"
};

// Puts every flag and the arguments into one line, so a case also fails when a flag it never named
// has changed. Lists print with spaces between items: [a,b c] is two items, "a,b" and "c".
std::string Summary(const Tree& t) {
  return fmt::format("json={} name={} count={} big={} ratio={} wait={} tags={} items={} secret={} args={}", *t.json,
                     *t.name, *t.count, *t.big, fmtx::G(*t.ratio), fmtx::Duration(*t.wait), fmtx::List(*t.tags),
                     fmtx::List(*t.items), *t.secret, fmtx::List(t.got));
}

// The summary of a run without flags, up to the arguments, which each case appends itself. It must
// follow both the order used in the summary and the defaults given in the constructor.
const std::string kDefaults =
    "json=false name=x count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false";

TEST(CommandFlags, FormsValuesAndErrors) {
  // Whole numbers take a base prefix and single underscores: 0x10 is 16, 010 is octal 8, 1_000 is
  // 1000, but 1__0 is refused. 9223372036854775808 is one more than the largest 64-bit value. In
  // "-jc7" the j is a bool, so parsing goes on to c, which takes "7". In "-jxq" the j is used up
  // before x fails, so the message shows only what is left, "-xq". A duration needs a unit except
  // for 0.
  const std::vector<FlagCase> cases = {
      {{"run"}, kDefaults + " args=[]"},
      {{"run", "--json"}, "json=true name=x count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--json=false"}, kDefaults + " args=[]"},
      {{"run", "-j=true"}, "json=true name=x count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--name", "bob"}, "json=false name=bob count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--name=bob"}, "json=false name=bob count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--name="}, "json=false name= count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "-n", "bob"}, "json=false name=bob count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "-nbob"}, "json=false name=bob count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "-n=bob"}, "json=false name=bob count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      // Bool shorthands combine; a value-taking one takes the rest or the next word.
      {{"run", "-jn", "bob"}, "json=true name=bob count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "-jc7"}, "json=true name=x count=7 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      // A value that looks like a flag is still the value.
      {{"run", "--name", "--json"}, "json=false name=--json count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--count", "0x10"}, "json=false name=x count=16 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--count=1_000"}, "json=false name=x count=1000 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--count=-5"}, "json=false name=x count=-5 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--count=010"}, "json=false name=x count=8 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--big=3000000000"}, "json=false name=x count=0 big=3000000000 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--ratio=1e3"}, "json=false name=x count=0 big=0 ratio=1000 wait=500ms tags=[] items=[] secret=false args=[]"},
      {{"run", "--wait=1m30s"}, "json=false name=x count=0 big=0 ratio=0.25 wait=1m30s tags=[] items=[] secret=false args=[]"},
      {{"run", "--wait=1.5h"}, "json=false name=x count=0 big=0 ratio=0.25 wait=1h30m0s tags=[] items=[] secret=false args=[]"},
      {{"run", "--wait=0"}, "json=false name=x count=0 big=0 ratio=0.25 wait=0s tags=[] items=[] secret=false args=[]"},
      {{"run", "--wait=250\u00b5s"}, "json=false name=x count=0 big=0 ratio=0.25 wait=250\u00b5s tags=[] items=[] secret=false args=[]"},
      // Lists: slices split at commas (CSV quoting), arrays keep each value whole; both append.
      {{"run", "--tags=a,b", "-t", "c"}, "json=false name=x count=0 big=0 ratio=0.25 wait=500ms tags=[a b c] items=[] secret=false args=[]"},
      {{"run", "--tags", "\"a,b\",c"}, "json=false name=x count=0 big=0 ratio=0.25 wait=500ms tags=[a,b c] items=[] secret=false args=[]"},
      {{"run", "--tags="}, kDefaults + " args=[]"},
      {{"run", "--item=a,b", "--item", "c"}, "json=false name=x count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[a,b c] secret=false args=[]"},
      // Hidden flags still parse.
      {{"run", "--secret"}, "json=false name=x count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=true args=[]"},
      // Positional arguments interleave with flags; "--" ends the flags; "-" alone is an argument.
      {{"run", "a", "--json", "b"}, "json=true name=x count=0 big=0 ratio=0.25 wait=500ms tags=[] items=[] secret=false args=[a b]"},
      {{"run", "--", "--json", "-n"}, kDefaults + " args=[--json -n]"},
      {{"run", "-"}, kDefaults + " args=[-]"},
      {{"go", "x"}, kDefaults + " args=[x]"},
      // Errors.
      {{"run", "--nope"}, "error: unknown flag: --nope"},
      {{"run", "--nope=1"}, "error: unknown flag: --nope"},
      {{"run", "-x"}, "error: unknown shorthand flag: 'x' in -x"},
      {{"run", "-jxq"}, "error: unknown shorthand flag: 'x' in -xq"},
      {{"run", "--name"}, "error: flag needs an argument: --name"},
      {{"run", "-n"}, "error: flag needs an argument: 'n' in -n"},
      {{"run", "---x"}, "error: bad flag syntax: ---x"},
      {{"run", "--=x"}, "error: bad flag syntax: --=x"},
      {{"run", "--json=maybe"},
       "error: invalid argument \"maybe\" for \"-j, --json\" flag: want true or false"},
      {{"run", "--count", "abc"},
       "error: invalid argument \"abc\" for \"-c, --count\" flag: want a whole number"},
      {{"run", "--count=3000000000"},
       "error: invalid argument \"3000000000\" for \"-c, --count\" flag: the number is out of range"},
      {{"run", "--count=1__0"},
       "error: invalid argument \"1__0\" for \"-c, --count\" flag: want a whole number"},
      {{"run", "--big=9223372036854775808"},
       "error: invalid argument \"9223372036854775808\" for \"--big\" flag: the number is out of range"},
      {{"run", "--ratio=half"},
       "error: invalid argument \"half\" for \"--ratio\" flag: want a number"},
      {{"run", "--wait=5"},
       "error: invalid argument \"5\" for \"--wait\" flag: the duration \"5\" has no unit: add one, like 30s, 15m "
       "or 1h"},
      {{"run", "--wait=3x"},
       "error: invalid argument \"3x\" for \"--wait\" flag: unknown unit \"x\" in the duration \"3x\": use ns, us, "
       "ms, s, m or h"},
      {{"run", "--wait=.s"},
       "error: invalid argument \".s\" for \"--wait\" flag: \".s\" is not a duration: write it like 500ms, 30s, "
       "15m or 1h"},
      {{"run", "--tags=a\"b"},
       "error: invalid argument \"a\\\"b\" for \"-t, --tags\" flag: parse error on line 1, column 2: bare \" in "
       "non-quoted field"},
  };
  // Each case gets its own Tree, so lists that append and flags set by one case cannot leak into
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmtx::List(c.args));
    Tree t;
    Status st = t.Run(c.args);
    // The first 7 characters, "error: ", only mark the kind of case. The rest must be the message
    // returned to the caller and, after "Error: ", the one line printed to the error stream.
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want.substr(7));
      EXPECT_EQ(t.err.str(), "Error: " + c.want.substr(7) + "\n");
      // A flag that cannot be parsed stops the command before it runs, even where valid flags came
      // first.
      EXPECT_FALSE(t.ran);
      EXPECT_EQ(t.out.str(), "");  // never the usage
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(t.ran);
      EXPECT_EQ(Summary(t), c.want);
      EXPECT_EQ(t.err.str(), "");
    }
  }
}

TEST(CommandFlags, ByNameAndChanged) {
  Tree t;
  // Gives json its own default, name through its one-letter form, and leaves count and the others
  // alone, so the checks below can tell "set" from "differs from the default".
  ASSERT_TRUE(t.Run({"run", "--json=false", "-n", "bob", "--wait", "2s", "--tags", "a,b"}));
  // Looks the command up again from the root, because the Tree keeps only pointers to values and
  // not to the command itself.
  Command* run = t.root->Find({"run"})->cmd;
  const FlagSet& f = run->Flags();
  EXPECT_TRUE(run->Changed("json"));  // set, even though to its default
  // Given as -n, but recorded under the long name.
  EXPECT_TRUE(f.Changed("name"));
  EXPECT_FALSE(f.Changed("count"));
  // An unknown name counts as not changed here, whereas the typed getters below report it as an
  // error.
  EXPECT_FALSE(f.Changed("no-such-flag"));
  EXPECT_EQ(*f.GetBool("json"), false);
  EXPECT_EQ(*f.GetString("name"), "bob");
  // A flag that was not given still reads as its default, without an error.
  EXPECT_EQ(*f.GetInt("count"), 0);
  EXPECT_EQ(*f.GetInt64("big"), 0);
  EXPECT_EQ(*f.GetFloat64("ratio"), 0.25);
  EXPECT_EQ(*f.GetDuration("wait"), std::chrono::seconds(2));
  EXPECT_EQ(*f.GetStringSlice("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*f.GetStringArray("item"), std::vector<std::string>{});
  EXPECT_EQ(f.GetString("nope").error().Message(), "flag accessed but not defined: nope");
  // A getter asks for one type and does not convert: name holds a string, so reading it as an int
  // fails with a message that names both types.
  EXPECT_EQ(f.GetInt("name").error().Message(), "trying to get int value of flag of type string");

  // Caller-owned storage and programmatic setting.
  FlagSet own;
  // Starts at a value other than the default, so that the 3 seen next proves that defining the
  // flag wrote the default into the variable.
  int n = -1;
  own.IntVar(&n, "n", 3, "n");
  EXPECT_EQ(n, 3);
  // Takes text, as the command line does, and both stores the parsed number in the caller's
  // variable and marks the flag as changed.
  ASSERT_TRUE(own.Set("n", "4"));
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(own.Changed("n"));
  // A name can be defined once in a set, and another type makes no difference: n is already an int
  // when a bool of that name is tried. This is a mistake in the program, so it throws instead of
  // returning an error.
  EXPECT_THROW(own.Bool("n", false, "again"), std::logic_error);
}

// Defines the flags out of alphabetical order, with and without a default worth showing, to fix
// how the lines are sorted, aligned and ended.
TEST(CommandFlags, HelpLinesAlignAndShowDefaults) {
  FlagSet f;
  f.BoolP("json", "j", false, "print JSON");
  f.String("vault", ".", "vault root");
  f.String("empty", "", "no default shown");
  // Zero is not shown as a default, and neither are false, an empty string or an empty list. The
  // "(0 = NumCPU)" in the expected text is part of the description.
  f.Int("workers", 0, "parse workers (0 = NumCPU)");
  f.Int("limit", 20, "max results");
  f.Duration("debounce", std::chrono::milliseconds(500), "quiet window");
  f.StringSlice("root", {}, "code `dir` to index");
  f.StringSlice("lang", {"go", "ts"}, "languages");
  f.Float64("alpha", 0.5, "weight");
  // Its name and text must be missing from the expected lines below.
  f.Bool("old", false, "hidden");
  f.MarkHidden("old");
  // The longest entry, "--debounce duration", sets the column where the texts start. Flags without
  // a one-letter form are indented so that the long names line up, a bool shows no type, and only
  // string defaults are quoted.
  EXPECT_EQ(f.FlagUsages(),
            "      --alpha float         weight (default 0.5)\n"
            "      --debounce duration   quiet window (default 500ms)\n"
            "      --empty string        no default shown\n"
            "  -j, --json                print JSON\n"
            "      --lang strings        languages (default [go,ts])\n"
            "      --limit int           max results (default 20)\n"
            "      --root dir            code dir to index\n"
            "      --vault string        vault root (default \".\")\n"
            "      --workers int         parse workers (0 = NumCPU)\n");
}

TEST(CommandFlags, ParseDuration) {
  // An empty message means the text must parse to the given nanoseconds; otherwise the number is
  // ignored and the message has to match.
  struct Case {
    std::string in;
    int64_t ns;
    std::string err;
  };
  // 2h45m is 9900 seconds, and .5m is 30 seconds, as the digits before the point may be left out.
  // The limits are those of 64-bit nanoseconds: the magnitude 9223372036854775808 fits only with a
  // minus sign, and 3000000h, about 1.08e19 ns, is too large. A byte that is not valid text
  // appears escaped in the message.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"1ns", 1, ""},
      {"1.5us", 1500, ""},
      {"1\u03bcs", 1000, ""},
      {"+2h45m", (2 * 3600 + 45 * 60) * 1000000000LL, ""},
      {"-1.5s", -1500000000, ""},
      {".5m", 30000000000LL, ""},
      {"1m.", 0, "\"1m.\" is not a duration: write it like 500ms, 30s, 15m or 1h"},
      {"", 0, "\"\" is not a duration: write it like 500ms, 30s, 15m or 1h"},
      {"-", 0, "\"-\" is not a duration: write it like 500ms, 30s, 15m or 1h"},
      {"s", 0, "\"s\" is not a duration: write it like 500ms, 30s, 15m or 1h"},
      {"1d", 0, "unknown unit \"d\" in the duration \"1d\": use ns, us, ms, s, m or h"},
      {"9223372036854775808ns", 0,
       "\"9223372036854775808ns\" is not a duration: write it like 500ms, 30s, 15m or 1h"},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"3000000h", 0, "\"3000000h\" is not a duration: write it like 500ms, 30s, 15m or 1h"},
      {"1\xffs", 0, "unknown unit \"\\xffs\" in the duration \"1\\xffs\": use ns, us, ms, s, m or h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = detail::ParseDuration(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(d->count(), c.ns);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.err);
    }
  }
}

// ---- argument rules ----

TEST(CommandArgs, RulesAndMessages) {
  // The message is given without the "Error: " in front, which the check below adds.
  struct Case {
    Args args;
    std::string err;  // empty: runs
  };
  // The first word selects the command and is not counted, so {"min2", "a"} has one argument. Both
  // ends of a range are allowed: range23 takes two or three. A rule against arguments names only
  // the first surplus word and the full path to the command, as in "app grp leaf".
  const std::vector<Case> cases = {
      {{"none"}, ""},
      {{"none", "extra", "more"}, "unknown command \"extra\" for \"app none\""},
      {{"min2", "a"}, "requires at least 2 arg(s), only received 1"},
      {{"min2", "a", "b", "c"}, ""},
      {{"max1"}, ""},
      {{"max1", "a"}, ""},
      {{"max1", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"exact2", "a"}, "accepts 2 arg(s), received 1"},
      {{"exact2", "a", "b"}, ""},
      {{"range23", "a"}, "accepts between 2 and 3 arg(s), received 1"},
      {{"range23", "a", "b", "c"}, ""},
      {{"range23", "a", "b", "c", "d"}, "accepts between 2 and 3 arg(s), received 4"},
      {{"any", "a", "b", "c", "d"}, ""},
      // Flags are not arguments; words after "--" are.
      {{"max1", "a", "--help=false"}, ""},
      {{"max1", "a", "--", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"grp", "leaf", "x"}, "unknown command \"x\" for \"app grp leaf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmtx::List(c.args));
    Tree t;
    Status st = t.Run(c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      // Checked in addition to the status, because printing help would succeed too: "--help=false"
      // must run the command, not show its help.
      EXPECT_TRUE(t.ran);
      EXPECT_EQ(t.err.str(), "");
    } else {
      ASSERT_FALSE(st);
      EXPECT_FALSE(t.ran);  // a failing rule stops the command before it runs
      // Exactly one line: no usage, no pointer to help for a rule failure.
      EXPECT_EQ(t.err.str(), "Error: " + c.err + "\n");
      EXPECT_EQ(t.out.str(), "");
    }
  }
}

// ---- command selection, help and errors ----

TEST(CommandTree, UnknownCommandAtRoot) {
  // Holds the whole error output, since blank lines, tabs and the closing hint are part of what is
  // being fixed.
  struct Case {
    Args args;
    std::string err;
  };
  // "ran" shows both ways to be suggested: run is one edit away, any is two (drop the r, add a y),
  // and range23 is four away but begins with the word. The list is sorted by name, not by
  // distance. Case is ignored, so RUN finds run. A tab in the word is printed as an escape, which
  // keeps the message on its line.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"app\"\nRun 'app --help' for usage.\n"},
      // Close names (edit distance <= 2, or a prefix) are suggested; hidden ones and help are not.
      {{"runn"}, "Error: unknown command \"runn\" for \"app\"\n\nDid you mean this?\n\trun\n\nRun 'app --help' for usage.\n"},
      {{"RUN"}, "Error: unknown command \"RUN\" for \"app\"\n\nDid you mean this?\n\trun\n\nRun 'app --help' for usage.\n"},
      {{"ran"}, "Error: unknown command \"ran\" for \"app\"\n\nDid you mean this?\n\tany\n\trange23\n\trun\n\nRun 'app --help' for usage.\n"},
      {{"ghos"}, "Error: unknown command \"ghos\" for \"app\"\nRun 'app --help' for usage.\n"},
      {{"hel"}, "Error: unknown command \"hel\" for \"app\"\nRun 'app --help' for usage.\n"},
      {{"range"},
       "Error: unknown command \"range\" for \"app\"\n\nDid you mean this?\n\trange23\n\nRun 'app --help' for usage.\n"},
      // Flags before the word do not hide it.
      {{"--help", "frob"}, "Error: unknown command \"frob\" for \"app\"\nRun 'app --help' for usage.\n"},
      {{"zz\tzz"}, "Error: unknown command \"zz\\tzz\" for \"app\"\nRun 'app --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmtx::List(c.args));
    Tree t;
    // The caller gets an error and not just the printed text, and nothing goes to normal output.
    EXPECT_FALSE(t.Run(c.args));
    EXPECT_EQ(t.err.str(), c.err);
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(CommandTree, HelpTextOfRootAndLeaf) {
  Tree t;
  ASSERT_TRUE(t.Run({}));  // no run function: help, success
  // The commands completion and help, and the flag -h, were not defined by the Tree: they come
  // with executing a root. The hidden ghost is missing, and a command without a run function has
  // "[command]" in its use line.
  EXPECT_EQ(t.out.str(),
            "A test application\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  any         rule\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  exact2      rule\n"
            "  grp         A group\n"
            "  help        Help about any command\n"
            "  max1        rule\n"
            "  min2        rule\n"
            "  none        rule\n"
            "  range23     rule\n"
            "  run         Run things\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_EQ(t.err.str(), "");

  Tree leaf;
  // Help wins over running: the two extra words do no harm and the run function is not called.
  ASSERT_TRUE(leaf.Run({"run", "--help", "a", "b"}));
  EXPECT_FALSE(leaf.ran);
  // The hidden --secret is left out and --help is sorted in among the command's own flags. The use
  // line is the command's own with the root's name in front and "[flags]" added at the end.
  EXPECT_EQ(leaf.out.str(),
            "Run things\n"
            "\n"
            "Usage:\n"
            "  app run [things...] [flags]\n"
            "\n"
            "Aliases:\n"
            "  run, go\n"
            "\n"
            "Flags:\n"
            "      --big int            a large number\n"
            "  -c, --count int          how many\n"
            "  -h, --help               help for run\n"
            "      --item stringArray   items (repeatable)\n"
            "  -j, --json               print JSON\n"
            "  -n, --name who           the who to greet (default \"x\")\n"
            "      --ratio float        a fraction (default 0.25)\n"
            "  -t, --tags strings       comma-separated tags\n"
            "      --wait duration      quiet window (default 500ms)\n");
}

TEST(CommandTree, HelpFormsAgree) {
  // -h, --help and `help <path>` print the same text; `help` alone is the root's help.
  Tree a, b, c, d, e;
  ASSERT_TRUE(a.Run({"grp", "leaf", "-h"}));
  ASSERT_TRUE(b.Run({"grp", "leaf", "--help"}));
  ASSERT_TRUE(c.Run({"help", "grp", "leaf"}));
  EXPECT_EQ(a.out.str(), b.out.str());
  EXPECT_EQ(a.out.str(), c.out.str());
  // Equal texts alone could all be the wrong help; this ties them to the leaf, with its full path.
  EXPECT_NE(a.out.str().find("  app grp leaf [flags]\n"), std::string::npos);
  ASSERT_TRUE(d.Run({"help"}));
  ASSERT_TRUE(e.Run({"--help"}));
  EXPECT_EQ(d.out.str(), e.out.str());

  // A topic that names no command fails, with one line and no usage text.
  Tree unknown;
  EXPECT_FALSE(unknown.Run({"help", "nope"}));
  EXPECT_EQ(unknown.err.str(), "Error: unknown help topic \"nope\": run 'app help' for the list of commands\n");
  EXPECT_EQ(unknown.out.str(), "");
}

TEST(CommandTree, GroupsHiddenAndAliases) {
  {
    // A group without a run prints its help; a word that names none of its commands fails.
    Tree t;
    ASSERT_TRUE(t.Run({"grp"}));
    // Only the start is compared, up to the first command's name, so the flag section of a group
    // is not fixed here.
    EXPECT_TRUE(t.out.str().starts_with("A group\n\nUsage:\n  app grp [command]\n\nAvailable Commands:\n  leaf"));
    EXPECT_EQ(t.err.str(), "");
    Tree u;
    EXPECT_FALSE(u.Run({"grp", "unknown"}));
    EXPECT_EQ(u.out.str(), "");
    // The hint names the group and not the root, so the user is sent to the list that holds the
    // valid words.
    EXPECT_EQ(u.err.str(), "Error: unknown command \"unknown\" for \"app grp\"\nRun 'app grp --help' for usage.\n");
  }
  {
    Tree t;
    ASSERT_TRUE(t.Run({"ghost"}));  // hidden commands still run
    EXPECT_TRUE(t.ran);
    Tree h;
    ASSERT_TRUE(h.Run({}));
    EXPECT_EQ(h.out.str().find("ghost"), std::string::npos);
    // The command behind shell completion is part of the tree, as the completion tests run it, but
    // must not show up in the list.
    EXPECT_EQ(h.out.str().find("__complete"), std::string::npos);
  }
  {
    Tree t;  // a known flag may come before a sub-command's name
    // The flag stands before the sub-command's name, yet it is the leaf's help that must appear
    // and not the group's: the command is selected first, past the flag.
    ASSERT_TRUE(t.Run({"grp", "--help", "leaf"}));
    EXPECT_FALSE(t.ran);
    EXPECT_TRUE(t.out.str().starts_with("A leaf\n\nUsage:\n  app grp leaf [flags]\n"));
  }
}

TEST(CommandTree, VersionFlagOnlyOnRoot) {
  for (const Args& args : {Args{"--version"}, Args{"-v"}}) {
    Tree t;
    // Set on the finished root before executing; having a version is what makes the flag exist, as
    // the last case here shows.
    t.root->version = "1.2.3";
    // With a template set, its text is printed as it stands; the number in the version field is
    // not added to it.
    t.root->version_template = "app v1.2.3 (test)\n";
    ASSERT_TRUE(t.Run(args));
    EXPECT_EQ(t.out.str(), "app v1.2.3 (test)\n");
  }
  Tree plain;
  plain.root->version = "1.2.3";
  ASSERT_TRUE(plain.Run({"--version"}));
  // Without a template the line is made from the root's name and the version.
  EXPECT_EQ(plain.out.str(), "app version 1.2.3\n");

  Tree sub;
  sub.root->version = "1.2.3";
  // The flag belongs to the root alone: after a sub-command's name it is unknown like any other
  // undefined flag.
  EXPECT_FALSE(sub.Run({"run", "--version"}));
  EXPECT_EQ(sub.err.str(), "Error: unknown flag: --version\n");

  Tree none;  // without a version there is no version flag
  EXPECT_FALSE(none.Run({"--version"}));
  EXPECT_EQ(none.err.str(), "Error: unknown flag: --version\n");
}

TEST(CommandTree, RunErrorsStreamsAndContext) {
  // These locals are declared before the root, so they outlive it: the root holds the streams'
  // addresses and the ctx command writes to the two variables below by reference.
  std::ostringstream out, err;
  qelt::Context seen = qelt::Context::Background();
  // Needed because the background context put into the variable above already looks like the
  // expected result: not done, no deadline. Only this marker proves that the command ran and
  // stored its own.
  bool saw_ctx = false;
  auto root = std::make_unique<Command>(CommandDef{.use = "app"});
  root->AddCommand(std::make_unique<Command>(CommandDef{
      .use = "fail", .run = [](Command& c, const Args&) -> Status {
        // Written before the failure, to show that output already produced is kept and that the
        // error goes to the other stream.
        c.OutOrStdout() << "partial report\n";
        return Fail("2 error(s) break retrieval");
      }}));
  root->AddCommand(std::make_unique<Command>(CommandDef{
      .use = "throw", .run = [](Command&, const Args&) -> Status { throw std::runtime_error("bug"); }}));
  root->AddCommand(std::make_unique<Command>(CommandDef{
      .use = "ctx", .run = [&](Command& c, const Args&) -> Status {
        seen = c.Context();
        saw_ctx = true;
        return Ok();
      }}));
  root->SetOut(&out);
  root->SetErr(&err);

  Status st = root->Execute({"fail"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "2 error(s) break retrieval");
  EXPECT_EQ(out.str(), "partial report\n");
  EXPECT_EQ(err.str(), "Error: 2 error(s) break retrieval\n");

  // The stream would otherwise still hold the first error in front of the next one.
  err.str("");
  // An exception from a run function does not leave Execute: it becomes a failed status, and its
  // text is printed after "internal error: " to set it apart from an ordinary failure.
  EXPECT_FALSE(root->Execute({"throw"}));
  EXPECT_EQ(err.str(), "Error: internal error: bug\n");

  ASSERT_TRUE(root->Execute({"ctx"}));
  ASSERT_TRUE(saw_ctx);
  EXPECT_FALSE(seen.Done());
  EXPECT_FALSE(seen.Deadline().has_value());

  auto [ctx, cancel] = WithCancel(qelt::Context::Background());
  cancel();
  // A context that is already cancelled does not keep the command from starting; it is handed on,
  // and reacting to it is left to the run function.
  ASSERT_TRUE(root->ExecuteContext(ctx, {"ctx"}));
  EXPECT_TRUE(seen.Done());
}

// The last argument says whether case is ignored. From "kitten" to "sitting" takes 3 edits: k to
// s, e to i, and an added g. Against an empty string the distance is the other one's length.
TEST(CommandTree, Levenshtein) {
  EXPECT_EQ(detail::Levenshtein("", "", false), 0);
  EXPECT_EQ(detail::Levenshtein("kitten", "sitting", false), 3);
  EXPECT_EQ(detail::Levenshtein("Index", "index", false), 1);
  EXPECT_EQ(detail::Levenshtein("Index", "index", true), 0);
  EXPECT_EQ(detail::Levenshtein("", "abc", true), 3);
}

// ---- completion ----

TEST(CommandCompletion, Candidates) {
  struct Case {
    Args args;  // after __complete; the last one is the word being typed
    std::string want;
  };
  // Each candidate is a line of name, tab, description. Only beginnings count, unlike in the
  // suggestions after a mistake: "r" offers range23 and run, while "gr" as a finished word selects
  // nothing even though grp is close. An empty last word asks for everything possible at that
  // place, and having nothing to offer is still a success.
  const std::vector<Case> cases = {
      {{"r"}, "range23\trule\nrun\tRun things\n"},
      {{"gr", ""}, ""},  // unknown word before: nothing to offer
      {{"grp", ""}, "leaf\tA leaf\n"},
      {{"run", "--na"}, "--name\tthe `who` to greet\n"},
      {{"run", "-j"}, "-j\tprint JSON\n"},
      {{"run", "--name", ""}, ""},     // a value is expected: files
      {{"run", "--json", ""}, ""},     // a leaf takes no sub-command
      {{"help", "g"}, "grp\tA group\n"},
      {{"help", "grp", ""}, "leaf\tA leaf\n"},
      {{"gh"}, ""},                    // hidden
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmtx::List(c.args));
    Tree t;
    // Puts the internal command in front, in the way a shell script would call it; the empty last
    // words have to be passed on, as they stand for a word not yet begun.
    Args args{"__complete"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(t.Run(args));
    EXPECT_EQ(t.out.str(), c.want);
  }
}

TEST(CommandCompletion, Scripts) {
  for (std::string shell : {"bash", "zsh", "fish"}) {
    Tree t;
    ASSERT_TRUE(t.Run({"completion", shell}));
    // Fixes the link between script and program: each script has to call the command tested above
    // by this name. The rest of the script is not compared.
    EXPECT_NE(t.out.str().find(" __complete "), std::string::npos) << shell;
    EXPECT_NE(t.out.str().find("completion for app"), std::string::npos) << shell;
  }
  Tree t;  // a shell it has no script for fails, pointing at the list of shells
  EXPECT_FALSE(t.Run({"completion", "tcsh"}));
  EXPECT_EQ(t.out.str(), "");
  // The shells are sub-commands, so a wrong one goes through the usual unknown-command path. All
  // three are suggested because each is two edits from "tcsh": for bash t to b and c to a, for zsh
  // one letter dropped and one changed.
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"tcsh\" for \"app completion\"\n\nDid you mean this?\n\tbash\n\tfish\n\tzsh\n\n"
            "Run 'app completion --help' for usage.\n");
  Tree h;  // without a shell it shows the choices
  EXPECT_TRUE(h.Run({"completion"}));
  EXPECT_TRUE(h.out.str().starts_with("Generate the autocompletion script for app for the specified shell."));
  EXPECT_NE(h.out.str().find("\n  bash        Generate the autocompletion script for bash\n"), std::string::npos);
}

}  // namespace
}  // namespace qelt::cmd
