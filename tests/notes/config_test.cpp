/*
 * Checks that config.toml is read leniently, written exactly and replaced whole or not at all.
 * Most tests work in a fresh temporary folder: they write the file by hand or through the save
 * functions, load it back and compare whole structs, and several also look for stray temporary
 * files. The remaining tests cover the rules behind single settings, namely which environment
 * variables may hold a key and which endpoint hosts are permitted. Those read or replace
 * process-wide state, the environment and the log sink, and have to put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/context.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "qeltcfg/config.h"
#include "support/scoped_env.h"
#include "support/temp_vault.h"

namespace qelt::cfg {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

class ConfigDir : public ::testing::Test {
 protected:
  std::string file() const { return dir_ + "/config.toml"; }
  void write(const std::string& text) const { testsupport::WriteAll(file(), text); }
  std::string read() const { return testsupport::ReadAll(file()); }
  // Names in the folder other than config.toml (temporary files left behind).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "config.toml") out.push_back(e.path().filename());
    return out;
  }

  // tmp_ must stay declared before dir_, because members are initialised in declaration order and
  // dir_ takes its path from tmp_.
  testsupport::TempVault tmp_;
  std::string dir_ = tmp_.root();
};

TEST_F(ConfigDir, MissingFileIsEmptyConfig) {
  auto c = LoadConfig(dir_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // A missing file is a success with zero values, unlike a file that exists but cannot be read,
  // which is an error in a later test.
  EXPECT_EQ(*c, Config{});
  auto e = LoadContext(Context::Background(), dir_);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, Embedding{});
}

TEST_F(ConfigDir, ReadsValuesByTheLineScanner) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&)> want;  // applied to a zero Config
  };
  // Text that cannot be used is not an error: the field just keeps its zero value. So 1e3 and a
  // twenty-digit number both leave dim at 0, and a header followed by a comment opens no section,
  // which drops the endpoint line below it. An empty lambda marks a case where nothing may be set.
  const std::vector<Case> cases = {
      {"plain integer", "[embedding]\ndim = 1024\n", [](Config& c) { c.Embedding.Dim = 1024; }},
      {"quoted integer", "[embedding]\ndim = \"1024\"\n", [](Config& c) { c.Embedding.Dim = 1024; }},
      {"signed integer", "[embedding]\ndim = +7\n", [](Config& c) { c.Embedding.Dim = 7; }},
      {"float is no integer", "[embedding]\ndim = 1e3\n", [](Config&) {}},
      {"integer overflow", "[embedding]\ndim = 99999999999999999999\n", [](Config&) {}},
      {"bad float", "[retrieval]\nweight_fts = abc\n", [](Config&) {}},
      {"floats", "[retrieval]\nweight_fts = 0.4\nweight_graph = 1e-5\nweight_vec = .5\n",
       [](Config& c) {
         // All three spellings must parse as floats, including an exponent and a value without a
         // leading zero.
         c.Retrieval.WeightFTS = 0.4;
         c.Retrieval.WeightGraph = 1e-5;
         c.Retrieval.WeightVec = 0.5;
       }},
      {"non-finite float", "[rerank]\nblend = inf\n", [](Config&) {}},
      {"truncated toward zero",
       "[retrieval]\nfreshness_half_life_days = 30.9\n[ann]\nhnsw_threshold = -2.7\n",
       [](Config& c) {
         // Integer settings given as fractions lose the fraction without rounding, so 30.9 gives
         // 30 and -2.7 gives -2, not -3. The two keys sit in different sections of the file but in
         // the same Retrieval struct.
         c.Retrieval.FreshnessHalfLifeDays = 30;
         c.Retrieval.HNSWThreshold = -2;
       }},
      {"bool YES", "[code]\nindex = YES\n", [](Config& c) { c.Code.Index = true; }},
      {"bool On", "[code]\nindex = On\n", [](Config& c) { c.Code.Index = true; }},
      {"bool false", "[code]\nindex = false\n", [](Config&) {}},
      {"bool 2", "[code]\nindex = 2\n", [](Config&) {}},
      {"list trimmed, blanks dropped", "[code]\nroots = \" a , , b \"\nlanguages = go,,py\n",
       [](Config& c) {
         // The quotes go first, then the text is split at commas, each piece is trimmed and empty
         // pieces are dropped, so " a , , b " yields two roots.
         c.Code.Roots = {"a", "b"};
         c.Code.Languages = {"go", "py"};
       }},
      {"key before any section", "endpoint = x\n[embedding]\nmodel = m\n",
       [](Config& c) { c.Embedding.Model = "m"; }},
      {"header with a comment after it", "[embedding] # mine\nendpoint = x\n", [](Config&) {}},
      {"first block wins", "[embedding]\nmodel = first\n[embedding]\nmodel = second\n",
       [](Config& c) { c.Embedding.Model = "first"; }},
      {"spaces inside brackets, CRLF, comments",
       "# top\r\n[ rerank ]\r\n  # note\r\n  model = \"m\"  \r\n", [](Config& c) { c.Retrieval.RerankModel = "m"; }},
      {"doubled brackets keep the inner ones", "[[embedding]]\nmodel = m\n", [](Config&) {}},
      {"key must match exactly", "[embedding]\nModel = m\nmodel_x = y\nnot a pair\n", [](Config&) {}},
      {"value keeps inner equals", "[secret_bridge]\nbase_url = https://b/?a=b\n",
       [](Config& c) { c.SecretBridge.BaseURL = "https://b/?a=b"; }},
      {"comment after a quoted value stays", "[embedding]\nmodel = \"m\" # why\n",
       [](Config& c) { c.Embedding.Model = "m\" # why"; }},
      {"hand-written backslash that is no escape",
       "[embedding]\ndoc_prefix = \"C:\\path\"\n", [](Config& c) { c.Embedding.DocPrefix = "C:\\path"; }},
      {"escapes of a quoted value", "[embedding]\nquery_prefix = \"say \\\"hi\\\"\\tnow\"\n",
       [](Config& c) { c.Embedding.QueryPrefix = "say \"hi\"\tnow"; }},
      {"unknown sections and keys ignored", "[other]\nx = 1\n[embedding]\nfoo = bar\n", [](Config&) {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(tc.text);
    auto got = LoadConfig(dir_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The expectation starts from a zero Config and changes just what the case names, so a stray
    // value in another field fails the comparison too.
    Config want;
    tc.want(want);
    EXPECT_EQ(got->Embedding, want.Embedding);
    EXPECT_EQ(got->Retrieval, want.Retrieval);
    EXPECT_EQ(got->Code, want.Code);
    EXPECT_EQ(got->SecretBridge, want.SecretBridge);
    // The embedding-only loader has to agree with the full loader on the same text.
    auto emb = LoadContext(Context::Background(), dir_);
    ASSERT_TRUE(emb.has_value());
    EXPECT_EQ(*emb, want.Embedding);
  }
}

TEST_F(ConfigDir, SaveThenLoadGivesBackTheSameValues) {
  Config c;
  // These strings hold what is hard to write on one quoted line: quotes, backslashes, a tab,
  // control bytes, a trailing space, and a 0xff byte that is not valid UTF-8. The key name is one
  // usually tied to reranking, since a field may use any name of the allowed set.
  c.Embedding = {"https://emb.example/v1", "m \"quoted\" \\ back", 768, "QELT_RERANK_KEY",
                 "query: ünïcödé 日本 ", "doc\t\x01\x7f\xff end"};
  // The text model\x41 contains a real backslash. If that backslash were not escaped on saving,
  // loading would turn \x41 into the letter A.
  c.Retrieval = {0.4, 1e-05, 1e+06, 30, "https://rr.example", "model\\x41", "QELT_EMBED_KEY", 0.25, 20000};
  c.Code = {true, {"/src/a", "/src/b c"}, {"go", "py"}};
  // The line break in the agent id must be written as an escape, since the reader works line by
  // line and a raw break would cut the value short.
  c.SecretBridge = {"https://vault.example", "QELT_SECRET_BRIDGE_KEY", "agent \"7\"\nnext"};

  ASSERT_TRUE(SaveConfig(dir_, c).has_value());
  const std::string first = read();
  auto got = LoadConfig(dir_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c);

  // A second save of what was loaded writes the same bytes: no escapes pile up.
  ASSERT_TRUE(SaveConfig(dir_, *got).has_value());
  EXPECT_EQ(read(), first);

  // The values are written in their documented forms.
  EXPECT_NE(first.find("\ndim = 768\n"), std::string::npos);
  EXPECT_NE(first.find("\nweight_graph = 1e-05\n"), std::string::npos);
  EXPECT_NE(first.find("\nweight_vec = 1e+06\n"), std::string::npos);
  EXPECT_NE(first.find("\nweight_fts = 0.4\n"), std::string::npos);
  EXPECT_NE(first.find("\nindex = true\n"), std::string::npos);
  EXPECT_NE(first.find("\nroots = \"/src/a,/src/b c\"\n"), std::string::npos);
  EXPECT_NE(first.find("\nmodel = \"m \\\"quoted\\\" \\\\ back\"\n"), std::string::npos);
  EXPECT_NE(first.find("\nquery_prefix = \"query: ünïcödé 日本 \"\n"), std::string::npos);
  // Bytes that are not printable text appear as \x escapes, while the valid UTF-8 of the query
  // prefix above stays readable as it is.
  EXPECT_NE(first.find("\ndoc_prefix = \"doc\\t\\x01\\x7f\\xff end\"\n"), std::string::npos);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well as the permissions, so none of
  // those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ConfigDir, ZeroConfigTemplate) {
  ASSERT_TRUE(SaveConfig(dir_, Config{}).has_value());
  const std::string text = read();
  // Section order and the key lines of an empty configuration.
  std::vector<std::string> keyLines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') keyLines.push_back(line);
  // The key lines are compared in order, so moving a key or a section fails here. Only the
  // embedding key_env is filled in when empty; the other two stay empty.
  const std::vector<std::string> want = {
      "[embedding]", "endpoint = \"\"", "model = \"\"", "dim = 0", "key_env = \"QELT_EMBED_KEY\"",
      "query_prefix = \"\"", "doc_prefix = \"\"", "[retrieval]", "weight_fts = 0", "weight_graph = 0",
      "weight_vec = 0", "freshness_half_life_days = 0", "[rerank]", "endpoint = \"\"", "model = \"\"",
      "key_env = \"\"", "blend = 0", "[ann]", "hnsw_threshold = 0", "[code]", "index = false",
      "roots = \"\"", "languages = \"\"", "[secret_bridge]", "base_url = \"\"", "key_env = \"\"",
      "agent_id = \"\""};
  EXPECT_EQ(keyLines, want);
  EXPECT_EQ(text.back(), '\n');
  // Three line breaks in a row would mean two blank lines together.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  // The loop variable is unsigned on purpose: where char is signed, a byte such as 0xc3 would be
  // negative and pass the test for being below 0x80.
  for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << "template must be ASCII";

  auto got = LoadConfig(dir_);
  ASSERT_TRUE(got.has_value());
  // An empty Config does not come back quite equal, because the default embedding key name was
  // written into the file.
  Config want0;
  want0.Embedding.KeyEnv = "QELT_EMBED_KEY";
  EXPECT_EQ(*got, want0);
}

TEST_F(ConfigDir, KeyEnvNamesAreHeldToTheAllowedSet) {
  struct Case {
    std::string embed, rerank, bridge;
    std::string wantEmbed, wantRerank, wantBridge;
  };
  // An allowed name is kept even in another field's place, and a name outside the set gives way to
  // that field's own default. Empty is different: it gives the default for embedding but stays
  // empty for the other two. A single space is not empty, and lower case does not match, so both
  // are replaced.
  const std::vector<Case> cases = {
      {"", "", "", "QELT_EMBED_KEY", "", ""},
      {"HOME", "AWS_SECRET", "PATH", "QELT_EMBED_KEY", "QELT_RERANK_KEY", "QELT_SECRET_BRIDGE_KEY"},
      {"QELT_SECRET_BRIDGE_KEY", "QELT_EMBED_KEY", "QELT_RERANK_KEY", "QELT_SECRET_BRIDGE_KEY",
       "QELT_EMBED_KEY", "QELT_RERANK_KEY"},
      {" ", "qelt_rerank_key", " ", "QELT_EMBED_KEY", "QELT_RERANK_KEY", "QELT_SECRET_BRIDGE_KEY"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Embedding.KeyEnv = tc.embed;
    c.Retrieval.RerankKeyEnv = tc.rerank;
    c.SecretBridge.KeyEnv = tc.bridge;
    ASSERT_TRUE(SaveConfig(dir_, c).has_value());
    // Names are compared after a save and a load, so the table fixes the result of the pair and
    // not which of the two steps replaces a name.
    auto got = LoadConfig(dir_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Embedding.KeyEnv, tc.wantEmbed);
    EXPECT_EQ(got->Retrieval.RerankKeyEnv, tc.wantRerank);
    EXPECT_EQ(got->SecretBridge.KeyEnv, tc.wantBridge);
  }
  EXPECT_TRUE(KeyEnvAllowed("QELT_RERANK_KEY"));
  EXPECT_FALSE(KeyEnvAllowed(""));
  EXPECT_FALSE(KeyEnvAllowed("QELT_EMBED_KEY "));
}

TEST_F(ConfigDir, SaveReplacesEmbeddingAndKeepsTheRest) {
  Config c;
  c.Retrieval.WeightFTS = 0.6;
  c.Retrieval.RerankEndpoint = "https://rr";
  c.Code.Roots = {"/r"};
  c.SecretBridge.AgentID = "bot";
  c.Embedding.Model = "old";
  c.Embedding.QueryPrefix = "q:";
  ASSERT_TRUE(SaveConfig(dir_, c).has_value());

  // The empty query prefix must overwrite the earlier "q:". Save replaces the embedding section as
  // a whole and does not merge field by field.
  Embedding e{"https://e", "new", 384, "", "", ""};
  ASSERT_TRUE(Save(dir_, e).has_value());
  auto got = LoadConfig(dir_);
  ASSERT_TRUE(got.has_value());
  Config want = c;
  want.Embedding = e;
  want.Embedding.KeyEnv = "QELT_EMBED_KEY";
  EXPECT_EQ(*got, want);
}

TEST_F(ConfigDir, SaveOnAFreshFolderWritesDefaultsForTheRest) {
  ASSERT_TRUE(Save(dir_, Embedding{"https://e", "m", 3, "QELT_EMBED_KEY", "", ""}).has_value());
  auto got = LoadConfig(dir_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Embedding.Dim, 3);
  // With no earlier file there is nothing to preserve, so the sections that were not passed in
  // load as zero values.
  EXPECT_EQ(got->Retrieval, Retrieval{});
}

TEST_F(ConfigDir, UnreadableFileFailsLoadersAndSaveTouchesNothing) {
  // A config.toml that exists but cannot be read as a file.
  fs::create_directory(file());
  std::ofstream(file() + "/keep") << "user data";

  auto c = LoadConfig(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(LoadContext(Context::Background(), dir_).has_value());

  // Save has to read the old file to preserve the other sections. If a failed read were taken for
  // an empty file, those settings would be wiped, so the error must stop it and name config.toml.
  auto st = Save(dir_, Embedding{"https://e", "m", 1, "", "", ""});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("config.toml"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(fs::exists(file() + "/keep"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // The writer itself fails at the rename and removes its temporary file.
  auto w = SaveConfig(dir_, Config{});
  ASSERT_FALSE(w.has_value());
  // rfind with position 0 is a prefix test: it can only match at the very start of the message.
  EXPECT_EQ(w.error().Message().rfind("rename ", 0), 0u) << w.error().Message();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ConfigDir, CancelledContextWritesNothing) {
  write("[embedding]\nmodel = keep\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is already cancelled, so the save must give up before it replaces the file. Both
  // the old text and the absence of temporary files are checked.
  auto st = SaveConfigContext(ctx, dir_, Config{});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_EQ(read(), "[embedding]\nmodel = keep\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  auto l = LoadConfigContext(ctx, dir_);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(errors::Is(l.error(), ErrCanceled));
}

TEST_F(ConfigDir, MissingFolderFailsWithoutLeftovers) {
  auto st = SaveConfig(dir_ + "/absent", Config{});
  ASSERT_FALSE(st.has_value());
  // The folder is not created on demand, and the cause stays recognisable through errors::Is.
  EXPECT_TRUE(errors::Is(st.error(), fileutil::ErrNotExist)) << st.error().Message();
}

TEST(ConfigKeyEnv, ResolveWarnsOnlyForDisallowedNames) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it must be reset before this test returns. That is why
  // the reset stands ahead of the ASSERT below, which could leave the function early.
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // An empty name silently means the default, and an allowed name is used as given, so neither
  // call may log.
  EXPECT_EQ(ResolveKeyEnv("rerank.key_env", "", "QELT_RERANK_KEY"), "QELT_RERANK_KEY");
  EXPECT_EQ(ResolveKeyEnv("rerank.key_env", "QELT_EMBED_KEY", "QELT_RERANK_KEY"), "QELT_EMBED_KEY");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ResolveKeyEnv("embedding.key_env", "AWS_SECRET_ACCESS_KEY", "QELT_EMBED_KEY"), "QELT_EMBED_KEY");
  // The repeated call is deliberate: two lines are expected, so a warning is not suppressed the
  // second time.
  EXPECT_EQ(ResolveKeyEnv("embedding.key_env", "AWS_SECRET_ACCESS_KEY", "QELT_EMBED_KEY"), "QELT_EMBED_KEY");
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  const std::string& l = lines[0];
  EXPECT_NE(l.find("WARN qelt: ignoring a disallowed key_env in config.toml; reading the default instead"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("field=embedding.key_env"), std::string::npos) << l;
  EXPECT_NE(l.find("configured=AWS_SECRET_ACCESS_KEY"), std::string::npos) << l;
  EXPECT_NE(l.find("using=QELT_EMBED_KEY"), std::string::npos) << l;
  EXPECT_NE(l.find("allowed=\"QELT_EMBED_KEY, QELT_RERANK_KEY, QELT_SECRET_BRIDGE_KEY\""), std::string::npos) << l;
}

TEST(ConfigEndpoint, AllowedHostsFromTheEnvironment) {
  {
    ScopedEnv v("QELT_ALLOWED_ENDPOINT_HOSTS", "https://API.Example.COM:8443/v1, models.internal\tHost:99,,"
                                            "ftp://[::1]:21/x\nhttp://, :://bad");
    EXPECT_EQ(AllowedEndpointHosts(),
              (std::vector<std::string>{"api.example.com", "models.internal", "host:99", "::1"}));
  }
  {
    ScopedEnv v("QELT_ALLOWED_ENDPOINT_HOSTS", nullptr);
    EXPECT_TRUE(AllowedEndpointHosts().empty());
  }
}

TEST(ConfigEndpoint, CheckEndpointURL) {
  struct Case {
    const char* env;  // QELT_ALLOWED_ENDPOINT_HOSTS (nullptr: unset)
    const char* raw;
    const char* wantErr;  // nullptr: allowed
  };
  const char* list = "https://API.example.com:8443/v1, rr.example";
  // A blank endpoint passes even when no host is listed. Otherwise the URL must parse, use https
  // and name a host before the list is consulted, so a listed host over http still gets the scheme
  // message. Only the host is compared: the list entry has port 8443, yet port 9999 with another
  // path passes.
  const std::vector<Case> cases = {
      {nullptr, "", nullptr},
      {nullptr, "   ", nullptr},
      {list, "http://api.example.com", "embedding.endpoint must use https"},
      {list, "HTTPS://API.EXAMPLE.COM:9999/any/path?q=1", nullptr},
      {list, "https://user@rr.example/", nullptr},
      {list, "https:///nohost", "embedding.endpoint must be an absolute https URL"},
      {list, "https:opaque", "embedding.endpoint must be an absolute https URL"},
      {list, "://x", "embedding.endpoint must be an absolute https URL"},
      {list, "https://bad host/", "embedding.endpoint must be an absolute https URL"},
      {list, "https://a.example:port/", "embedding.endpoint must be an absolute https URL"},
      {list, "api.example.com", "embedding.endpoint must use https"},
      {list, "https://evil.example/v1",
       "embedding.endpoint host \"evil.example\" is not allow-listed; QELT_ALLOWED_ENDPOINT_HOSTS permits "
       "api.example.com, rr.example"},
      {nullptr, "https://api.example.com",
       "embedding.endpoint cannot be set here: no endpoint host is allow-listed (the operator sets "
       "QELT_ALLOWED_ENDPOINT_HOSTS, or the field's own env var)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    ScopedEnv v("QELT_ALLOWED_ENDPOINT_HOSTS", tc.env);
    auto st = CheckEndpointURL("embedding.endpoint", tc.raw);
    if (tc.wantErr == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      // Messages are compared in full, including the permitted hosts in lower case and in the
      // order of the variable.
      EXPECT_EQ(st.error().Message(), tc.wantErr);
    }
  }
}

}  // namespace
}  // namespace qelt::cfg
