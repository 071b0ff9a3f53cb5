#include "agent/run.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace netcheck {
namespace {

TEST(RunSelfCheck, PrintsBannerPromptAndReport) {
  std::istringstream in("  一中\r\n");
  std::ostringstream out;
  ClientData uploaded;
  const RunSteps steps{
      .getInterfacesInfo = [] { return InterfacesInfo{}; },
      .getOutboundIP = [] { return std::string(); },
      .getPublicIP = [] { return std::string(); },
      .getRoutes = [] { return std::string(); },
      .resolveDomainWithDNS = [](const std::string&, const std::string&) { return std::string(); },
      .upload = [&](const ClientData& data, std::ostream&) { uploaded = data; },
  };
  runSelfCheck(in, out, steps, "probe.example.org");
  EXPECT_EQ(uploaded.School, "一中");
  EXPECT_EQ(out.str(),
            "=====================================\n"
            "    网络环境连通性与 DNS 自检工具\n"
            "=====================================\n"
            "请输入您的学校名称 (按回车确认): 正在收集网络信息，请稍候...\n"
            "\n"
            "学校名称:      一中\n"
            "本地配置 IP:      \n"
            "NAT出口 IP:       \n"
            "DNS拨测多线域名probe.example.org结果:  \n"
            "DNS配置信息:\n"
            "\n"
            "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n");
}

}  // namespace
}  // namespace netcheck
