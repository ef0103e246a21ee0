/*
 * Sends texts to an embeddings endpoint in one request and puts the returned vectors back in input
 * order, whatever order the reply lists them in. The first successful reply with a non-empty
 * vector also fixes the width that later width queries answer without a request. When no width is
 * known yet, a query sends one short probe through the same embedding path, and a failed probe is
 * remembered so it is not repeated. Cosine compares two such vectors and needs no client.
 */
#include "embed/embed.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qelt::embed {

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(60);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Embed appends "/embeddings" to the result, so "host/v1//" must become "host/v1" to avoid doubled
// slashes in the request URL.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A JSON decoding error in the words the decoder of the service's reply uses.
Error decodeError(const nlohmann::json::exception& e, bool truncated) {
  if (truncated) return Error::New("unexpected EOF");
  return Error::New(e.what());
}

}  // namespace

HTTP::HTTP(std::string baseURL, std::string model, std::string key, safehttp::Client client)
    : BaseURL(trimSlashes(std::move(baseURL))), ModelID(std::move(model)), Key(std::move(key)), Client(client) {}

// Fails as a whole rather than returning a partial result: the item count must match, each index
// must be in range and used once, and each position must end up filled.
Result<std::vector<std::vector<float>>> HTTP::Embed(const Context& ctx, const std::vector<std::string>& texts) {
  json::Writer w;
  w.BeginObject().Key("input").BeginArray();
  for (const auto& t : texts) w.String(t);
  w.EndArray().Key("model").String(ModelID).EndObject();
  safehttp::Request req;
  req.Method = "POST";
  req.URL = BaseURL + "/embeddings";
  req.Header = {{"Content-Type", "application/json"}};
  if (!Key.empty()) req.Header.emplace_back("Authorization", "Bearer " + Key);
  req.Body = w.Take();
  QELT_ASSIGN_OR_RETURN(auto resp, Client.Do(ctx, req, kMaxEmbedBody));
  if (resp.Status != 200) return Fail(Errorf("embed endpoint {}: status {}", BaseURL, resp.Status));

  // Each item lands at its index; an item whose embedding is null leaves its position empty.
  std::vector<std::optional<std::vector<float>>> placed(texts.size());
  try {
    const auto doc = nlohmann::json::parse(resp.Body);
    if (!doc.is_object()) return Fail("json: cannot unmarshal the response into an embeddings object");
    // A missing "data" field is read as null and counts as zero items, which passes the count
    // check only when texts is empty.
    static const nlohmann::json kNone;
    const auto data = doc.find("data");
    const nlohmann::json& list = data != doc.end() ? *data : kNone;
    if (!list.is_null() && !list.is_array()) return Fail("json: cannot unmarshal data into a list");
    const size_t items = list.is_array() ? list.size() : 0;
    if (items != texts.size()) return Fail(Errorf("embed: got {} vectors for {} inputs", items, texts.size()));
    for (size_t k = 0; k < items; k++) {
      const auto& item = list[k];
      int64_t index = 0;
      const nlohmann::json* emb = nullptr;
      if (item.is_object()) {
        // An item without a numeric index goes to position 0. In a two-item reply lacking indexes,
        // the first vector fills slot 0 and the second fails as a duplicate.
        if (auto it = item.find("index"); it != item.end() && it->is_number()) index = it->get<int64_t>();
        if (auto it = item.find("embedding"); it != item.end() && !it->is_null()) emb = &*it;
      }
      if (index < 0 || index >= static_cast<int64_t>(texts.size())) {
        return Fail(Errorf("embed: response index {} out of range [0,{})", index, texts.size()));
      }
      auto& slot = placed[static_cast<size_t>(index)];
      if (slot) return Fail(Errorf("embed: duplicate response index {}", index));
      // Leaves the slot unset, so the final loop reports which input got no vector.
      if (!emb) continue;
      if (!emb->is_array()) return Fail("json: cannot unmarshal embedding into a list of numbers");
      std::vector<float> v;
      v.reserve(emb->size());
      for (const auto& x : *emb) {
        if (!x.is_number()) return Fail("json: cannot unmarshal a non-number into an embedding value");
        v.push_back(static_cast<float>(x.get<double>()));
      }
      slot = std::move(v);
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(decodeError(e, resp.Truncated));
  }
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (size_t i = 0; i < placed.size(); i++) {
    if (!placed[i]) return Fail(Errorf("embed: no vector returned for input {}", i));
    out.push_back(std::move(*placed[i]));
  }
  if (!out.empty() && !out.front().empty()) {
    std::lock_guard lk(mu_);
    // Only the first learned width is kept; later replies do not change it.
    if (dim_ == 0) dim_ = static_cast<int>(out.front().size());
  }
  return out;
}

// Answers from the learned width if there is one. After a remembered probe failure it returns 0
// without an error, while the call that made the failing probe returned the error itself.
Result<int> HTTP::DimContext(const Context& ctx) {
  QELT_TRY(CheckContext(ctx));
  {
    std::lock_guard lk(mu_);
    if (dim_ > 0) return dim_;
    if (probeFail_) return 0;
  }
  auto [pctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  auto got = Embed(pctx, {"dim probe"});
  cancel();
  if (!got || got->empty()) {
    // Tests the caller's ctx, not pctx: a caller who gave up must not mark the service as failed,
    // but the 5-second probe limit running out does.
    if (auto e = ctx.Err()) return Fail(e);
    std::lock_guard lk(mu_);
    probeFail_ = true;
    if (!got) return Fail(got.error());
    return Fail("embed: dim probe returned no vectors");
  }
  if (auto e = ctx.Err()) return Fail(e);
  return static_cast<int>(got->front().size());
}

int HTTP::Dim() {
  auto d = DimContext(Context::Background());
  return d ? *d : 0;
}

std::shared_ptr<HTTP> NewHTTP(std::string baseURL, std::string model, std::string key) {
  return std::make_shared<HTTP>(std::move(baseURL), std::move(model), std::move(key),
                                safehttp::LLMClient(kClientTimeout));
}

std::shared_ptr<HTTP> NewOperatorHTTP(std::string baseURL, std::string model, std::string key) {
  return std::make_shared<HTTP>(std::move(baseURL), std::move(model), std::move(key),
                                safehttp::OperatorLLMClient(kClientTimeout));
}

double Cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  // A zero norm would make the division 0/0. Otherwise (1,0) and (1,1) give 1 / (1 * 1.414), about
  // 0.707.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace qelt::embed
