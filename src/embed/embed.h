// The embedding service: the interface retrieval and the embed command use, and its client of an
// OpenAI-style embeddings endpoint (POST <base>/embeddings).
//
// An HTTP client may be used from several threads at once: its learned width and its failed-probe
// flag sit behind its own mutex, held only to read or set them, never across a request.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "safehttp/client.h"

namespace qelt::embed {

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The vector width the service produces; 0 when unknown.
  virtual int Dim() = 0;
  // One vector per text, in input order.
  virtual Result<std::vector<std::vector<float>>> Embed(const Context& ctx, const std::vector<std::string>& texts) = 0;
  virtual std::string Model() const = 0;
  // The width, asked under ctx; clients that can probe the service override it. A failure counts as
  // width 0 to the caller unless ctx has ended.
  virtual Result<int> DimContext(const Context& ctx) { return Dim(); }
};

// At most this much of an embeddings response body is read.
inline constexpr size_t kMaxEmbedBody = size_t{256} << 20;

class HTTP : public Embedder {
 public:
  // baseURL loses every trailing "/"; an empty key sends no Authorization header.
  HTTP(std::string baseURL, std::string model, std::string key, safehttp::Client client);

  int Dim() override;
  Result<int> DimContext(const Context& ctx) override;
  Result<std::vector<std::vector<float>>> Embed(const Context& ctx, const std::vector<std::string>& texts) override;
  std::string Model() const override { return ModelID; }

  const std::string BaseURL;
  const std::string ModelID;
  const std::string Key;
  const safehttp::Client Client;

 private:
  std::mutex mu_;
  int dim_ = 0;
  bool probeFail_ = false;
};

// For an endpoint from the vault's configuration file: the address-checked model client, 60 s.
std::shared_ptr<HTTP> NewHTTP(std::string baseURL, std::string model, std::string key);
// For an endpoint the operator gave (flag or environment): no address check, 60 s.
std::shared_ptr<HTTP> NewOperatorHTTP(std::string baseURL, std::string model, std::string key);

// The cosine similarity of two vectors, accumulated in doubles from the first element: 0 when the
// lengths differ or are 0, or when either vector is all zeros.
double Cosine(std::span<const float> a, std::span<const float> b);

}  // namespace qelt::embed
