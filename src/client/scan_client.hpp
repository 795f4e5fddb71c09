#pragma once
// The client of the scanning service: one per scan, a budget of requests per
// window, and the repetition of a request after the service's 429 answer.

#include <memory>
#include <string>

#include "client/wire.hpp"
#include "support/error.hpp"

namespace brastow::client {

class Client {
 public:
  virtual ~Client() = default;
  // Waits for the budget, posts req, repeats after each 429; a response or an error.
  virtual support::Result<ScanResponse> Scan(const ScanRequest& req) = 0;
};

std::unique_ptr<Client> NewClient(std::string baseURL, std::string apiKey);

}  // namespace brastow::client
