// qelt ask: a question answered from the vault's notes and code through the configured model, with
// its numbered sources.
#include <ostream>

#include <fmt/format.h>

#include "ask/ask.h"
#include "cmd/commands.h"
#include "index/load_graph.h"
#include "index/store.h"
#include "llm/llm.h"
#include "retrieve/retriever.h"
#include "shellpath/shellpath.h"
#include "vault/walk.h"

namespace qelt::cmd {

// The variables and defaults are plain help text here, so a change in the code that reads them
// must be repeated by hand.
const char* const kModelEnvHelp =
    "The model is configured from the environment alone:\n"
    "  QELT_CURATOR_AGENT        cli (the default), anthropic or local\n"
    "  QELT_CURATOR_CMD          cli: the agent command, prompt on its standard input (default: claude -p)\n"
    "  QELT_CURATOR_CMD_TIMEOUT  cli: seconds one call may take (default 300)\n"
    "  QELT_CURATOR_MODEL        the model (anthropic: default claude-sonnet-4-6; local: required)\n"
    "  QELT_ANTHROPIC_KEY        anthropic: the API key (or ANTHROPIC_API_KEY); QELT_ANTHROPIC_BASE for another "
    "base URL\n"
    "  QELT_CURATOR_ENDPOINT     local: an OpenAI-compatible base URL (e.g. http://127.0.0.1:11434/v1)\n"
    "  QELT_CURATOR_KEY          local: its bearer key, if it needs one\n"
    "  QELT_CURATOR_MAXTOK       largest answer in tokens (default 8192); QELT_CURATOR_TEMP the temperature\n"
    "  QELT_CURATOR_ENV_PASSTHROUGH  comma list of secret-looking variables the cli command may still see";

std::unique_ptr<Command> askCmd() {
  auto c = std::make_unique<Command>(CommandDef{
      .use = "ask <question>",
      .short_help = "Answer a question from your notes + code (BYOAI, grounded with citations)",
      .long_help = std::string("Answer a question from your notes + code (BYOAI, grounded with citations): the best "
                               "notes and code symbols within --budget tokens go to the model, and the answer cites "
                               "them by number.\n\n") +
                   kModelEnvHelp,
      .args = MinimumNArgs(1),
  });
  // The flag calls return pointers that run captures and reads only when it executes, so it sees
  // the parsed values rather than the defaults of this moment. They must stay valid as long as the
  // command can run.
  std::string* vault = c->Flags().String("vault", ".", "vault root");
  int* budget = c->Flags().Int(
      "budget", 3000,
      "token budget for the grounding context (note bodies + code); lower-ranked sources are dropped, not cited");
  c->run = [vault, budget](Command& cmd, const Args& args) -> Status {
    std::string question;
    // The words are joined with single spaces, so an unquoted question works: the arguments how,
    // does, it become "how does it".
    for (size_t i = 0; i < args.size(); i++) {
      if (i > 0) question += ' ';
      question += args[i];
    }
    const std::string root = vault::ResolveRoot(*vault);
    QELT_TRY(vault::RequireRoot(root));
    auto store = index::OpenReadOnly(root);
    if (!store) {
      // The hint repeats the vault as the user gave it, not the resolved root, and quotes it for
      // the shell so that the command can be pasted.
      return Fail(Error::Wrap(store.error(),
                              fmt::format("qelt ask needs a built index (run: qelt index {})", shellpath::Quote(*vault))));
    }
    // Closes the store on every return from here on, including the early ones inside the macros.
    // Locals are destroyed in reverse order, so the retriever pointer, graph and client declared
    // below go first, then the store is closed, and only then is the Store object freed. Moving
    // this guard below them would close the store while they still exist.
    struct Closer {
      index::Store& s;
      ~Closer() { (void)s.Close(); }
    } closer{**store};
    // The model is configured before anything is retrieved, so an unusable configuration fails even
    // a question the vault cannot answer.
    QELT_ASSIGN_OR_RETURN(auto client, llm::NewFromEnv());
    QELT_ASSIGN_OR_RETURN(auto g, index::LoadGraph(**store));
    // Without a retriever the code lane still answers.
    std::shared_ptr<retrieve::Retriever> r;
    // An error from building the retriever is dropped without a message and r stays null, so
    // Answer must accept a null retriever. The build runs under the background context, while
    // Answer gets the command's own.
    if (auto built = retrieve::Retriever::NewFromEnvContext(Context::Background(), store->get(), g)) r = *built;
    QELT_ASSIGN_OR_RETURN(auto res, ask::Answer(cmd.Context(), r.get(), store->get(), *client, question, *budget,
                                                std::nullopt, nullptr));
    auto& out = cmd.OutOrStdout();
    out << res.Answer << "\n";
    if (!res.Citations.empty()) {
      out << "\nsources:\n";
      // The number comes from the citation itself, not from a loop counter, so the list keeps the
      // numbering Answer assigned even if it has gaps.
      for (const auto& ci : res.Citations) out << fmt::format("  [{}] {} {} ({})\n", ci.N, ci.Kind, ci.Title, ci.Loc);
    }
    return Ok();
  };
  return c;
}

}  // namespace qelt::cmd
