// Shell completion: the `completion` command prints a script for bash, zsh or fish; the script asks
// the program itself for candidates through the hidden `__complete` command, so completions always
// match the tree of the binary that runs.
//
// `__complete WORD... CURRENT` prints one candidate per line, "candidate<TAB>description", for the
// word being typed: sub-command names, or flag names when CURRENT starts with "-". It prints nothing
// where a file name or a free value is expected; the scripts then fall back to file completion.
#include <string>

#include <fmt/format.h>

#include "cmd/command.h"

namespace qelt::cmd {

namespace {

// Joins two halves: generators that fill a shell template with the program's name, and a handler
// that walks the live command tree. On a completion request the loaded script runs the program
// with the words before the cursor, then the word being typed, even when that is empty. Complete
// resolves the earlier words to a command, filters its flags or sub-commands by prefix and writes
// tab-separated lines, which the scripts adapt to their shell. Words that resolve to no command
// give no output and no error. The templates and Complete rely on the same argument order and line
// format, so change them together.
std::string FuncName(std::string_view name) {
  std::string out;
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

std::string BashScript(const std::string& name) {
  const std::string fn = "__" + FuncName(name) + "_complete";
  // Doubled braces are literal braces to fmt; only {name} and {fn} are replaced. Splitting on
  // newlines alone keeps a description with spaces in one array element, and the %% expansion then
  // cuts each element at its first tab. Bash therefore gets bare candidates and needs no switch
  // for descriptions.
  return fmt::format(R"(# bash completion for {name}
#
# Load it in the current shell with:
#   source <({name} completion bash)

{fn}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local IFS=$'\n'
    local -a candidates
    candidates=($("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD-1}}" "$cur" 2>/dev/null))
    COMPREPLY=("${{candidates[@]%%$'\t'*}}")
}}

complete -o default -F {fn} {name}
)",
                     fmt::arg("name", name), fmt::arg("fn", fn));
}

std::string ZshScript(const std::string& name, bool descriptions) {
  const std::string fn = "_" + FuncName(name);
  // This snippet goes in as a format argument, which fmt does not scan again, so its braces are
  // single, unlike those of the template. Colons in a candidate are escaped because _describe
  // splits it from its description at the first unescaped colon.
  const std::string add = descriptions ? R"(comps+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}"))"
                                       : R"(comps+=("${${line%%$'\t'*}//:/\\:}"))";
  // The test at the end of the script serves both ways of loading. Autoloaded from $fpath, the
  // file's body itself runs as {fn}, so it must call the function it has just defined; sourced, it
  // only registers that function with compdef.
  return fmt::format(R"(#compdef {name}
# zsh completion for {name}
#
# Load it in the current shell with:
#   source <({name} completion zsh)
# or save it as a file named {fn} in a directory of your $fpath.

{fn}() {{
  local -a lines comps
  local line
  lines=("${{(@f)$("${{words[1]}}" __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}")
  for line in "${{lines[@]}}"; do
    [[ -z "$line" ]] && continue
    if [[ "$line" == *$'\t'* ]]; then
      {add}
    else
      comps+=("${{line//:/\\:}}")
    fi
  done
  if (( ${{#comps}} == 0 )); then
    _files
    return
  fi
  _describe '{name}' comps
}}

if [ "$funcstack[1]" = "{fn}" ]; then
  {fn} "$@"
else
  compdef {fn} {name}
fi
)",
                     fmt::arg("name", name), fmt::arg("fn", fn), fmt::arg("add", add));
}

std::string FishScript(const std::string& name, bool descriptions) {
  const std::string fn = "__" + FuncName(name);
  // After C++ unescaping, fish sees the pattern \t.*, which deletes the tab and the description
  // behind it.
  const std::string filter = descriptions ? "" : " | string replace -r '\\t.*' ''";
  // Fish understands tab-separated descriptions itself, so the lines pass through as they are
  // unless the filter is set. Erasing the command's earlier rules first keeps a second load from
  // piling up duplicates. The other two rules are opposites: one candidate or more turns file
  // names off, none turns them on.
  return fmt::format(R"(# fish completion for {name}
#
# Load it in the current shell with:
#   {name} completion fish | source

function {fn}_candidates
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    $words[1] __complete $words[2..-1] "$current" 2>/dev/null{filter}
end

function {fn}_wants_files
    test (count ({fn}_candidates)) -eq 0
end

complete -c {name} -e
complete -c {name} -n 'not {fn}_wants_files' -f -a '({fn}_candidates)'
complete -c {name} -n '{fn}_wants_files' -F
)",
                     fmt::arg("name", name), fmt::arg("fn", fn), fmt::arg("filter", filter));
}

// Prints the candidates for `words` followed by the word being typed.
Status Complete(Command& self, const Args& args) {
  Command& root = self.Root();
  Args words = args;
  std::string cur;
  if (!words.empty()) {
    // The word being typed comes last and must not take part in finding the command. When it is
    // empty, every prefix test below succeeds.
    cur = words.back();
    words.pop_back();
  }
  auto found = root.Find(words);
  if (!found) return Ok();
  Command* c = found->cmd;
  const Args& rest = found->args;
  std::ostream& out = self.OutOrStdout();

  // A flag that is waiting for its value: a file or a free value follows.
  if (!rest.empty()) {
    const std::string& last = rest.back();
    // A word such as --context=5 already carries its value, and a cluster such as -abc is not
    // looked up, so neither counts as waiting.
    if (last.size() >= 2 && last[0] == '-' && last != "--" && last.find('=') == std::string::npos) {
      const Flag* f = last.starts_with("--") ? c->Flags().Lookup(last.substr(2))
                      : last.size() == 2     ? c->Flags().ShorthandLookup(last.substr(1))
                                             : nullptr;
      // An empty no_opt_def_val marks a flag that cannot stand alone, so the word being typed is
      // its value and the names below would be wrong candidates.
      if (f && f->no_opt_def_val.empty()) return Ok();
    }
  }

  if (cur.starts_with("-")) {
    for (const Flag* f : c->Flags().Sorted()) {
      if (f->hidden) continue;
      std::string long_form = "--" + f->name;
      if (long_form.starts_with(cur)) out << long_form << "\t" << FirstLine(f->usage) << "\n";
      // A lone "-" offers both forms of a flag; once "--" is typed, only long forms can match.
      if (!f->shorthand.empty() && !cur.starts_with("--")) {
        std::string short_form = "-" + f->shorthand;
        if (short_form.starts_with(cur)) out << short_form << "\t" << FirstLine(f->usage) << "\n";
      }
    }
    return Ok();
  }

  Command* target = c;
  bool positional_given = false;
  for (auto& w : rest)
    if (!w.empty() && w[0] != '-') positional_given = true;
  // The words after `help` name another command, so they are resolved again from the root and that
  // command's children are listed. This case must come before the positional test, which would
  // otherwise stop at the first of those words.
  if (c->Parent() == &root && c->Name() == "help") {
    auto t = root.Find(rest);
    if (!t) return Ok();
    target = t->cmd;
  } else if (positional_given) {
    return Ok();
  }
  for (Command* sub : target->Commands()) {
    if (sub->hidden) continue;
    std::string name = sub->Name();
    if (name.starts_with(cur)) out << name << "\t" << FirstLine(sub->short_help) << "\n";
  }
  return Ok();
}

}  // namespace

std::unique_ptr<Command> NewCompletionCmd(Command& root) {
  // The run functions are called after this function has returned, so they capture a copy of the
  // name.
  const std::string name = root.Name();
  auto completion = std::make_unique<Command>(CommandDef{
      .use = "completion",
      .short_help = "Generate the autocompletion script for the specified shell",
      .long_help = "Generate the autocompletion script for " + name +
                   " for the specified shell.\nSee each sub-command's help for details on how to use the "
                   "generated script.\n",
      .args = NoArgs,
  });

  completion->AddCommand(std::make_unique<Command>(CommandDef{
      .use = "bash",
      .short_help = "Generate the autocompletion script for bash",
      .long_help = "Generate the autocompletion script for the bash shell.\n\nTo load completions in your "
                   "current shell session:\n\n\tsource <(" +
                   name + " completion bash)\n",
      .args = NoArgs,
      .run = [name](Command& c, const Args&) -> Status {
        c.OutOrStdout() << BashScript(name);
        return Ok();
      },
  }));

  auto zsh = std::make_unique<Command>(CommandDef{
      .use = "zsh",
      .short_help = "Generate the autocompletion script for zsh",
      .long_help = "Generate the autocompletion script for the zsh shell.\n\nTo load completions in your "
                   "current shell session:\n\n\tsource <(" +
                   name + " completion zsh)\n\nTo load completions for every new session, save the output "
                   "as a file named _" +
                   name + " in a directory of your $fpath.\n",
      .args = NoArgs,
  });
  // The pointer is read only when the command runs, after parsing has set the flag. The run
  // function is assigned afterwards because the flag must exist first; moving the unique_ptr later
  // does not move the Command itself.
  bool* zsh_nodesc = zsh->Flags().Bool("no-descriptions", false, "disable completion descriptions");
  zsh->run = [name, zsh_nodesc](Command& c, const Args&) -> Status {
    c.OutOrStdout() << ZshScript(name, !*zsh_nodesc);
    return Ok();
  };
  completion->AddCommand(std::move(zsh));

  auto fish = std::make_unique<Command>(CommandDef{
      .use = "fish",
      .short_help = "Generate the autocompletion script for fish",
      .long_help = "Generate the autocompletion script for the fish shell.\n\nTo load completions in your "
                   "current shell session:\n\n\t" +
                   name + " completion fish | source\n",
      .args = NoArgs,
  });
  bool* fish_nodesc = fish->Flags().Bool("no-descriptions", false, "disable completion descriptions");
  fish->run = [name, fish_nodesc](Command& c, const Args&) -> Status {
    c.OutOrStdout() << FishScript(name, !*fish_nodesc);
    return Ok();
  };
  completion->AddCommand(std::move(fish));
  return completion;
}

// With flag parsing off, words such as --json from the line being completed reach Complete as
// plain arguments instead of being taken as flags of this command.
std::unique_ptr<Command> NewCompleteRequestCmd(Command&) {
  return std::make_unique<Command>(CommandDef{
      .use = "__complete",
      .short_help = "List completion candidates for the words typed so far",
      .hidden = true,
      .disable_flag_parsing = true,
      .run = Complete,
  });
}

}  // namespace qelt::cmd
