#include "agent/server/collector.hpp"

#include <exception>
#include <utility>

#include "agent/base/limits.hpp"
#include "agent/server/public_ip.hpp"

namespace netcheck {
namespace {

constexpr std::string_view kPublicIPPath = "/api/ip";
constexpr std::string_view kSubmitPath = "/api/client_submit";

}  // namespace

std::string requestURL(std::string_view baseURL, std::string_view path) {
  const std::size_t end = baseURL.find_last_not_of('/');
  std::string url(baseURL.substr(0, end == std::string_view::npos ? 0 : end + 1));
  url += path;
  return url;
}

Collector::Collector(std::string baseURL) : Collector(std::move(baseURL), CollectorOptions{}) {}

Collector::Collector(std::string baseURL, CollectorOptions options)
    : baseURL_(std::move(baseURL)),
      session_(options.plan ? *options.plan : thisProgramsPlan(), std::move(options.caFile)) {}

std::string Collector::getPublicIP() {
  try {
    HttpRequest request;
    request.url = requestURL(baseURL_, kPublicIPPath);
    request.timeout = kPublicIPTimeout;
    const HttpResponse response = session_.perform(request);
    if (response.error || response.bodyError || response.status != 200) {
      return {};
    }
    return decodePublicIP(response.body);
  } catch (...) {
    return {};
  }
}

UploadOutcome Collector::upload(const ClientData& data) {
  try {
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    request.url = requestURL(baseURL_, kSubmitPath);
    request.body = encodeClientData(data);
    request.contentType = "application/json";
    request.timeout = kUploadTimeout;
    request.connectTimeout = kUploadConnectTimeout;
    // The status decides: a 200 is a success however slowly its body comes.
    request.successBody = HttpRequest::SuccessBody::skip;
    HttpResponse response = session_.perform(request);
    // A body cut short is kept as far as it came.
    return UploadOutcome{.error = std::move(response.error),
                         .status = response.status,
                         .body = std::move(response.body)};
  } catch (const std::exception& e) {
    return UploadOutcome{.error = e.what(), .status = 0, .body = {}};
  } catch (...) {
    return UploadOutcome{.error = "unknown error", .status = 0, .body = {}};
  }
}

}  // namespace netcheck
