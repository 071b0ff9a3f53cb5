#pragma once

// What the run driver's tests share: a fixture inventory, fixture steps that
// log each call, and an output that shows what a reader has been given.

#include <functional>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "agent/inventory/interfaces.hpp"
#include "agent/run.hpp"

namespace netcheck::test {

// Two interfaces sharing 8.8.8.8; en0 carries the outbound address.
inline Inventory twoInterfaces() {
  return Inventory{
      .details =
          {
              {.Name = "en0",
               .IPs = {"192.168.1.20", "192.168.1.21"},
               .DNS = {"192.168.1.1", "8.8.8.8"}},
              {.Name = "utun3", .IPs = {"10.8.0.2"}, .DNS = {}},
          },
      .outbound = OutboundInterface{.name = "en0", .address = "192.168.1.20"},
  };
}

// Output that is held until flushed, as a pipe's buffer would be.
class HeldOutput : public std::streambuf {
 public:
  // What a reader has been given so far; may be asked from another thread.
  std::string flushed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return flushed_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    flushed_ += pending_;
    pending_.clear();
    return 0;
  }

 private:
  mutable std::mutex mutex_;
  std::string flushed_;
  std::string pending_;
};

// Fixture collectors that log each call and what had reached the output then.
struct RecordedRun {
  std::vector<std::string> calls;
  ClientData uploaded;
  bool uploadCalled = false;
  std::function<std::string()> seenOutput = [] { return std::string(); };
  std::vector<std::string> outputAtCall;

  RunSteps steps(Inventory info) {
    const auto log = [this](std::string call) {
      calls.push_back(std::move(call));
      outputAtCall.push_back(seenOutput());
    };
    return RunSteps{
        .getInterfacesInfo =
            [log, info] {
              log("getInterfacesInfo");
              return info;
            },
        .getOutboundIP =
            [log] {
              log("getOutboundIP");
              return std::string("10.9.9.9");
            },
        .getPublicIP =
            [log] {
              log("getPublicIP");
              return std::string("203.0.113.7");
            },
        .getRoutes =
            [log] {
              log("getRoutes");
              return std::string("Routing tables\n");
            },
        .resolveDomainWithDNS =
            [log](const std::string& domain, const std::string& dnsServer) {
              log("resolveDomainWithDNS " + domain + " [" + dnsServer + "]");
              return std::string("218.0.0.189 (电信)");
            },
        .upload =
            [log, this](const ClientData& data) {
              log("upload");
              uploaded = data;
              uploadCalled = true;
              return UploadOutcome{.error = std::nullopt, .status = 200, .body = {}};
            },
    };
  }
};

}  // namespace netcheck::test
