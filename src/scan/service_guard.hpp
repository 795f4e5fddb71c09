#pragma once
// A run's judgment of its service: whether another request could succeed.
// Some failures no retry cures soon: a key the service refuses (401 or 403)
// is refused for every file, and a service that cannot be reached (its name
// does not resolve, it refuses the connection, the TLS handshake fails) is
// as unreachable for the next file. Spending a row, and a wait for the
// budget, on each file after that says nothing new, so a run ends instead:
// at the first refusal of the key, or at the third failure to reach the
// service in a row (one may be a passing glitch of the network).

#include <cstdint>
#include <string>

#include "client/scan_client.hpp"

namespace brastow::scan {

class ServiceGuard final : public client::Client {
 public:
  static constexpr int kUnreachedInARow = 3;

  // `baseURL`: the service's, named in the failure's words.
  ServiceGuard(client::Client& inner, std::string baseURL) : inner_(inner), baseURL_(std::move(baseURL)) {}

  // The inner client's Scan; once the run has ended (failure() is not
  // empty), nothing is sent: the error kNotSent.
  support::Result<client::ScanResponse> Scan(const client::ScanRequest& req) override;

  // Why no request can succeed now, worded for the user ("the service
  // refused the API key (401)", "cannot reach the service at HOST: reason");
  // "" while one could.
  const std::string& failure() const { return failure_; }
  // Whether the last exchange failed in one of the two ways above, whether
  // or not it ended the run yet.
  bool lastIncurable() const { return lastIncurable_; }
  // Forgets the failures: the next request is sent (a paused watch trying again).
  void reset();

  // The error of a request not sent because the run had ended.
  static constexpr std::string_view kNotSent = "not sent: the service cannot be used";

 private:
  client::Client& inner_;
  std::string baseURL_;
  std::string failure_;
  int unreachedInARow_ = 0;
  bool lastIncurable_ = false;
};

}  // namespace brastow::scan
