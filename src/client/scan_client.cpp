// Placeholder until the client lands: every exchange fails.
#include "client/scan_client.hpp"

namespace brastow::client {
namespace {
class PendingClient final : public Client {
 public:
  support::Result<ScanResponse> Scan(const ScanRequest&) override {
    return support::Error("not built yet").wrap("send request");
  }
};
}  // namespace
std::unique_ptr<Client> NewClient(std::string, std::string) { return std::make_unique<PendingClient>(); }
}  // namespace brastow::client
