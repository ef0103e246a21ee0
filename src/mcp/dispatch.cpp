// The method table of the agent server and the replies shared by every tool.
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "mcp/catalogue.h"
#include "mcp/contract.h"
#include "mcp/graph_views.h"
#include "mcp/server.h"
#include "mcp/tool_args.h"

namespace qelt::mcp {

namespace {

// Sent in every initialize reply, whatever version the client named: that part of its request is
// not read.
constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kServerName = "qelt";
constexpr std::string_view kServerVersion = "0.1.0";

using ToolHandler = Reply (Server::*)(const CallContext&, std::string_view);

bool rawString(std::string_view raw, std::string& out) { return DecodeStringValue(raw, out); }

// The data argument is finished JSON text, not a plain string: names pass through json::Quote
// first, and the retrieval errors build an object with a Writer.
RPCError rpcErr(int code, std::string message, std::string data = "") {
  return RPCError{code, std::move(message), std::move(data)};
}

}  // namespace

// Text "hi" becomes {"content":[{"text":"hi","type":"text"}]}. A tool that answers in JSON passes
// it as text too, so it arrives as an escaped string and not as a nested object.
std::string textResult(std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key("content").BeginArray();
  w.BeginObject().Key("text").String(text).Key("type").String("text").EndObject();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// The cause goes to the log alone; the client gets a fixed message, so details of the error do not
// reach the agent.
RPCError internalErr(const Error& err) {
  log::Error("qelt mcp internal error", {{"err", err}});
  return rpcErr(codeInternalError, "internal error");
}

// Keeps a search that did not finish apart from one that found nothing, since an agent would read
// silence as "no prior knowledge". Timeouts and cancellations get their own message and data; any
// other error falls through to internalErr, which does its own logging.
RPCError retrievalErr(const Error& err) {
  auto data = [](std::string_view reason) {
    json::Writer w;
    // A timeout gives {"empty":false,"reason":"search_timeout","retryable":true}, so a client can
    // decide on a retry without parsing the message.
    w.BeginObject().Key("empty").Bool(false).Key("reason").String(reason).Key("retryable").Bool(true).EndObject();
    return w.Take();
  };
  if (errors::Is(err, ErrDeadlineExceeded)) {
    log::Error("qelt mcp retrieval timed out", {{"err", err}});
    return rpcErr(codeInternalError,
                  "retrieval unavailable: the index did not answer in time. This is NOT an empty result: prior "
                  "knowledge may exist and was NOT searched. Do not conclude the vault is silent on your topic. "
                  "Retry once with fewer, more specific words; if it repeats, the qelt MCP daemon is degraded and "
                  "needs a restart.",
                  data("search_timeout"));
  }
  if (errors::Is(err, ErrCanceled)) {
    log::Error("qelt mcp retrieval cancelled", {{"err", err}});
    return rpcErr(codeInternalError,
                  "retrieval cancelled before it completed. This is NOT an empty result: prior knowledge may exist "
                  "and was NOT searched.",
                  data("search_cancelled"));
  }
  return internalErr(err);
}

RPCError invalidParams(std::string message, std::string data) {
  return rpcErr(codeInvalidParams, std::move(message), std::move(data));
}

// The first four methods are answered without waiting, so a client can connect and list the tools
// while the server is still getting ready. Only tool calls and resource reads go through
// awaitReady, and its message is passed on to the client if it fails.
Reply Server::dispatch(const CallContext& cc, const Request& req) {
  const std::string& m = req.Method;
  if (m == "initialize") return handleInitialize(req.Params);
  if (m == "tools/list") return Reply::Ok("{\"tools\":" + ToolSpecsJSON() + "}");
  if (m == "resources/list") return Reply::Ok("{\"resources\":" + ResourcesJSON() + "}");
  if (m == "ping") return Reply::Ok("{}");
  if (m == "tools/call" || m == "resources/read") {
    if (auto st = awaitReady(cc.ctx); !st) return Reply::Err(rpcErr(codeInternalError, st.error().Message()));
    return m == "tools/call" ? handleToolsCall(cc, req.Params) : handleResourcesRead(cc, req.Params);
  }
  // The method name comes from the client and may contain quotes, hence json::Quote.
  return Reply::Err(rpcErr(codeMethodNotFound, "method not found", json::Quote(m)));
}

// Has no failing path: undecodable parameters cost only the agent's name, and the reply is the
// same. Each initialize with a usable name replaces the stored one.
Reply Server::handleInitialize(std::string_view params) {
  // Only clientInfo.name is read; anything that does not decode is ignored.
  if (!params.empty()) {
    auto members = DecodeObject(params);
    // The first test asks whether decoding worked, the second whether it yielded any members.
    if (members && *members) {
      std::string_view info = FindMember(**members, "clientInfo");
      auto infoMembers = info.empty() ? Result<std::optional<RawMembers>>(std::optional<RawMembers>())
                                      : DecodeObject(info);
      std::string name;
      if (infoMembers && *infoMembers && rawString(FindMember(**infoMembers, "name"), name) &&
          !utf8::TrimSpace(name).empty()) {
        // The lock covers just the assignment. Trimming serves only the blank test above, so the
        // name is stored with any surrounding spaces.
        std::unique_lock lk(mu_);
        agent_ = name;
      }
    }
  }
  json::Writer w;
  w.BeginObject();
  w.Key("capabilities").BeginObject();
  w.Key("resources").BeginObject().Key("listChanged").Bool(false).Key("subscribe").Bool(false).EndObject();
  w.Key("tools").BeginObject().Key("listChanged").Bool(false).EndObject();
  w.EndObject();
  w.Key("instructions").String(Contract());
  w.Key("protocolVersion").String(kProtocolVersion);
  w.Key("serverInfo").BeginObject().Key("name").String(kServerName).Key("version").String(kServerVersion).EndObject();
  w.EndObject();
  return Reply::Ok(w.Take());
}

// Goes from name to handler to argument check to call, so a handler runs only after its arguments
// have passed.
Reply Server::handleToolsCall(const CallContext& cc, std::string_view params) {
  static const std::map<std::string, ToolHandler, std::less<>> handlers = [] {
    std::map<std::string, ToolHandler, std::less<>> m;
    // Seeding must come before the assignments below, or it would wipe them out. A catalogue name
    // left at null is answered as not available instead of unknown.
    for (const auto& name : ToolNames()) m[name] = nullptr;  // not built yet
    m["qelt_search"] = &Server::toolSearch;
    m["qelt_secret_status"] = &Server::toolSecretStatus;
    m["qelt_secret_list"] = &Server::toolSecretList;
    m["qelt_secret_use"] = &Server::toolSecretUse;
    m["qelt_fetch"] = &Server::toolFetch;
    m["qelt_god_nodes"] = &Server::toolGodNodes;
    m["qelt_neighbors"] = &Server::toolNeighbors;
    m["qelt_community"] = &Server::toolCommunity;
    m["qelt_code_search"] = &Server::toolCodeSearch;
    m["qelt_code_neighbors"] = &Server::toolCodeNeighbors;
    m["qelt_code_context"] = &Server::toolCodeContext;
    m["qelt_changed_since"] = &Server::toolChangedSince;
    m["qelt_append_note"] = &Server::toolAppendNote;
    m["qelt_write_entity"] = &Server::toolWriteEntity;
    m["qelt_setup_hooks"] = &Server::toolSetupHooks;
    m["qelt_reindex"] = &Server::toolReindex;
    m["qelt_health"] = &Server::toolHealth;
    return m;
  }();
  auto members = DecodeObject(params);
  if (!members) return Reply::Err(invalidParams("bad params"));
  std::string name;
  std::string_view args;
  // Without members the name stays empty, which matches no handler, and the call ends as an
  // unknown tool.
  if (*members) {
    if (!rawString(FindMember(**members, "name"), name)) return Reply::Err(invalidParams("bad params"));
    args = FindMember(**members, "arguments");
  }
  auto it = handlers.find(name);
  if (it == handlers.end()) return Reply::Err(rpcErr(codeMethodNotFound, "unknown tool", json::Quote(name)));
  if (it->second == nullptr) {
    return Reply::Err(rpcErr(codeMethodNotFound, fmt::format("tool {} is not available in this build yet", name),
                             json::Quote(name)));
  }
  // An argument of the wrong type would otherwise read as its default (a limit of "2" as 20 cards,
  // a since of "2026-01-01" as 0): the call is refused, naming the argument and the type it needs.
  if (const ToolSpec* spec = FindToolSpec(name)) {
    if (auto problem = CheckToolArgs(*spec, args)) {
      return Reply::Err(invalidParams(std::move(problem->message), std::move(problem->data)));
    }
  }
  return (this->*(it->second))(cc, args);
}

// Settles the URI and its MIME type first, then builds the text for it; JSON resources are also
// delivered as a string inside contents.
Reply Server::handleResourcesRead(const CallContext& cc, std::string_view params) {
  auto members = DecodeObject(params);
  if (!members) return Reply::Err(invalidParams("bad params"));
  std::string uri;
  if (*members && !rawString(FindMember(**members, "uri"), uri)) return Reply::Err(invalidParams("bad params"));
  std::string mime;
  for (const auto& r : Resources()) {
    if (r.uri == uri) mime = r.mimeType;
  }
  // An empty MIME type doubles as "not found".
  if (mime.empty()) return Reply::Err(invalidParams("unknown resource", json::Quote(uri)));

  std::string text;
  if (uri == "qelt://contract") {
    text = std::string(Contract());
  } else if (uri == "qelt://capabilities") {
    // A count that fails reads as 0, so that one table cannot fail the whole reply.
    auto count = [&](std::string_view table) -> int64_t {
      auto n = store_->CountContext(cc.ctx, table);
      return n ? *n : 0;
    };
    // The root may be relative: for "." the last element says nothing, while the absolute path
    // ends in the directory's name. The plain form remains as the fallback.
    std::string vaultName = path::Base(vaultRoot_);
    if (auto abs = path::Abs(vaultRoot_)) vaultName = path::Base(*abs);
    json::Writer w;
    w.BeginObject();
    w.Key("contract").String("qelt://contract");
    w.Key("counts").BeginObject();
    w.Key("edges").Int(count("edges")).Key("nodes").Int(count("nodes")).Key("notes").Int(count("notes"));
    w.EndObject();
    w.Key("server").BeginObject().Key("name").String(kServerName).Key("version").String(kServerVersion).EndObject();
    w.Key("stats").String("qelt://stats");
    w.Key("tools").StringList(ToolNames());
    w.Key("vault").String(vaultName);
    w.EndObject();
    text = w.Take();
  } else if (uri == "qelt://community") {
    // The local snapshot keeps its graph alive while the overview is built and written.
    Snapshot snap = snapshot();
    json::Writer w;
    w.BeginObject();
    w.Key("communities");
    writeCommunities(w, communityOverview(snap.graph.get(), CommunityResourceClusters));
    w.EndObject();
    text = w.Take();
  } else {
    text = statsJSON(cc.ctx);
  }
  json::Writer w;
  w.BeginObject();
  w.Key("contents").BeginArray();
  w.BeginObject().Key("mimeType").String(mime).Key("text").String(text).Key("uri").String(uri).EndObject();
  w.EndArray();
  w.EndObject();
  return Reply::Ok(w.Take());
}

}  // namespace qelt::mcp
