#include "agent/server/collector.hpp"

#include <chrono>
#include <utility>

#include "agent/server/public_ip.hpp"

namespace netcheck {
namespace {

using std::chrono::seconds;

constexpr std::string_view kPublicIPPath = "/api/ip";
constexpr std::string_view kSubmitPath = "/api/client_submit";
constexpr seconds kPublicIPTimeout{5};
constexpr seconds kUploadConnectTimeout{10};
constexpr seconds kUploadTimeout{30};

}  // namespace

std::string requestURL(std::string_view baseURL, std::string_view path) {
  const std::size_t end = baseURL.find_last_not_of('/');
  std::string url(baseURL.substr(0, end == std::string_view::npos ? 0 : end + 1));
  url += path;
  return url;
}

Collector::Collector(std::string baseURL) : Collector(std::move(baseURL), CollectorOptions{}) {}

Collector::Collector(std::string baseURL, CollectorOptions options)
    : baseURL_(std::move(baseURL)), session_(std::move(options.caFile), options.lookup) {}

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

void Collector::upload(const ClientData& data, std::ostream& out) {
  try {
    out << "正在上报至服务器...\n";
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    request.url = requestURL(baseURL_, kSubmitPath);
    request.body = encodeClientData(data);
    request.contentType = "application/json";
    request.timeout = kUploadTimeout;
    request.connectTimeout = kUploadConnectTimeout;
    // The status decides: a 200 is a success however slowly its body comes.
    request.successBody = HttpRequest::SuccessBody::skip;
    const HttpResponse response = session_.perform(request);
    if (response.error) {
      out << "上报失败: 连接服务器错误 (" << *response.error << ")\n";
    } else if (response.status == 200) {
      out << "上报成功！感谢您的配合。\n";
    } else {
      // A body cut short is shown as far as it came.
      out << "上报失败, 服务端返回异常状态码: " << response.status << ", 信息: " << response.body
          << "\n";
    }
  } catch (...) {
    // A failing `out` must not end the run.
  }
}

}  // namespace netcheck
