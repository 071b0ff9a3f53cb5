#include "agent/run.hpp"

#include <unordered_set>

#include "agent/base/limits.hpp"
#include "common/text.hpp"

namespace netcheck {

namespace {

const std::string kRule(37, '=');

// Everything up to the first line feed, or up to the end of input when none
// comes, cut at kMaxInputLine bytes. End of input or a read error keeps
// whatever was read.
std::string readLine(std::istream& in) {
  std::string line;
  char c;
  while (line.size() < kMaxInputLine && in.get(c) && c != '\n')
    line.push_back(c);
  return line;
}

}  // namespace

std::string schoolFromInput(std::string_view line) {
  const std::string_view name = trimSpace(line);
  return name.empty() ? std::string("未知学校") : std::string(name);
}

std::vector<std::string> uniqueNameservers(const std::vector<InterfaceDetails>& details) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  const NameserverList* walked = nullptr;
  for (const auto& entry : details) {
    // Entries of one inventory share one list: walking it again adds nothing.
    if (walked != nullptr && entry.DNS.sharedWith(*walked))
      continue;
    walked = &entry.DNS;
    for (const auto& server : entry.DNS) {
      if (!server.empty() && seen.insert(server).second)
        unique.push_back(server);
    }
  }
  return unique;
}

std::string probeNameserver(const std::vector<InterfaceDetails>& details,
                            const std::optional<OutboundInterface>& outbound) {
  if (!outbound || outbound->name.empty())
    return {};
  for (const auto& entry : details) {
    if (entry.Name == outbound->name && !entry.DNS.empty())
      return entry.DNS.servers().front();
  }
  return {};
}

std::string outboundText(const std::optional<OutboundInterface>& outbound) {
  if (!outbound)
    return {};
  return (outbound->name.empty() ? std::string("未知") : outbound->name) + " (" +
         outbound->address + ")";
}

std::string interfacesSummary(const std::vector<InterfaceDetails>& details) {
  std::vector<std::string> entries;
  entries.reserve(details.size());
  // Entries sharing one nameserver list share its joined text too.
  const NameserverList* joinedList = nullptr;
  std::string joined;
  for (const auto& entry : details) {
    if (joinedList == nullptr || !entry.DNS.sharedWith(*joinedList)) {
      joined = join(entry.DNS.servers(), ",");
      joinedList = &entry.DNS;
    }
    entries.push_back(entry.Name + "|" + join(entry.IPs, ",") + "|" + joined);
  }
  return join(entries, ";");
}

std::string renderReport(const ClientData& data, const std::vector<InterfaceDetails>& details,
                         std::string_view probeDomain) {
  std::string out = "\n";
  out += "学校名称:      " + data.School + "\n";
  out += "本地配置 IP:      " + data.OutboundIF + "\n";
  // The public address is the server's text, taken as it came: shown on its
  // one line whatever it holds.
  out += "NAT出口 IP:       " + printableText(data.PublicIP, Lines::one) + "\n";
  out += "DNS拨测多线域名" + std::string(probeDomain) + "结果:  " + data.C4Result + "\n";
  out += "DNS配置信息:\n";
  // Entries sharing one nameserver list share its joined text too.
  const NameserverList* joinedList = nullptr;
  std::string joined;
  for (const auto& entry : details) {
    if (joinedList == nullptr || !entry.DNS.sharedWith(*joinedList)) {
      joined = join(entry.DNS.servers(), ", ");
      joinedList = &entry.DNS;
    }
    out += "  > " + entry.Name + "\n";
    out += "    IP:  " + join(entry.IPs, ", ") + "\n";
    out += "    DNS: " + joined + "\n";
  }
  out += "\n";
  out += "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n";
  return out;
}

std::string renderUploadOutcome(const UploadOutcome& outcome) {
  // The error text may quote the peer (a certificate's name, a proxy's
  // answer) and stays on the line it explains; the body is the server's own
  // message, the last thing written, and keeps its lines.
  if (outcome.error)
    return "上报失败: 连接服务器错误 (" + printableText(*outcome.error, Lines::one) + ")\n";
  if (outcome.status == 200)
    return "上报成功！感谢您的配合。\n";
  return "上报失败, 服务端返回异常状态码: " + std::to_string(outcome.status) +
         ", 信息: " + printableText(outcome.body, Lines::many) + "\n";
}

void runSelfCheck(std::istream& in, std::ostream& out, const RunSteps& steps,
                  std::string_view probeDomain) {
  // Every write is flushed as it is made: the prompt has no line end, and
  // each line must be seen before the slow step after it.
  out << std::unitbuf;
  out << kRule + "\n" + "    网络环境连通性与 DNS 自检工具\n" + kRule + "\n";
  out << "请输入您的学校名称 (按回车确认): ";
  const std::string school = schoolFromInput(readLine(in));
  out << "正在收集网络信息，请稍候...\n";

  const Inventory info = steps.getInterfacesInfo();
  const std::string outIP = steps.getOutboundIP();
  const std::vector<std::string> uniqueDNS = uniqueNameservers(info.details);
  const std::string outboundDNS = probeNameserver(info.details, info.outbound);

  ClientData data;
  data.School = school;
  data.LocalIP = outIP;
  data.PublicIP = steps.getPublicIP();
  data.ConfiguredDNS = join(uniqueDNS, ", ");
  data.InterfacesInfo = interfacesSummary(info.details);
  data.Routes = steps.getRoutes();
  data.OutboundIF = outboundText(info.outbound);
  data.C4Result = steps.resolveDomainWithDNS(std::string(probeDomain), outboundDNS);

  out << renderReport(data, info.details, probeDomain);
  out << "正在上报至服务器...\n";
  out << renderUploadOutcome(steps.upload(data));
}

}  // namespace netcheck
