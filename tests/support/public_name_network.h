// A network for the outbound HTTP guard's tests: one host name resolves to a public address, and
// connections to that address go to loopback, where a stand-in listens. The guard sees a public
// peer while the test stays on 127.0.0.1. Restores the previous network when it goes out of scope.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "safehttp/client.h"

namespace qelt::testsupport {

class PublicNameNetwork {
 public:
  explicit PublicNameNetwork(std::string host) {
    safehttp::Network n;
    n.resolve = [host = std::move(host)](const Context& ctx,
                                         const std::string& h) -> Result<std::vector<std::string>> {
      if (h == host) return std::vector<std::string>{kPublicAddress};
      return safehttp::SystemResolve(ctx, h);
    };
    n.dialAddress = [](const std::string& a) { return a == kPublicAddress ? std::string("127.0.0.1") : a; };
    old_ = safehttp::SetNetwork(std::move(n));
  }
  ~PublicNameNetwork() { safehttp::SetNetwork(std::move(old_)); }
  PublicNameNetwork(const PublicNameNetwork&) = delete;
  PublicNameNetwork& operator=(const PublicNameNetwork&) = delete;

 private:
  static constexpr const char* kPublicAddress = "93.184.216.34";
  safehttp::Network old_;
};

}  // namespace qelt::testsupport
