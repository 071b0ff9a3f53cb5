#!/usr/bin/env bash
# The benchmark's yardstick: one self-check done with standard tools (ip,
# netstat, dig, curl and awk) the way an administrator would script it. Same
# dialogue, same two requests, same probe, same report and record as netcheck.
#
#   baseline.sh BASE_URL PROBE_DOMAIN      (the school's name on standard input)
set -u
shopt -s extglob

base=${1%%+(/)}
domain=$2
rule='====================================='

printf '%s\n    网络环境连通性与 DNS 自检工具\n%s\n' "$rule" "$rule"
printf '请输入您的学校名称 (按回车确认): '
IFS= read -r line || true
school=${line##+([[:space:]])}
school=${school%%+([[:space:]])}
[ -n "$school" ] || school=未知学校
echo '正在收集网络信息，请稍候...'

# Inventory: the outbound address, the IPv4 addresses of the interfaces that
# are up, and the nameservers.
local_ip=$(ip -4 route get 8.8.8.8 2>/dev/null |
  awk '{for (i = 1; i < NF; i++) if ($i == "src") print $(i + 1)}')
addresses=$(ip -o -4 addr show up | awk '$2 != "lo" {split($4, a, "/"); print $2, a[1]}')
nameservers=$(awk '$1 == "nameserver" {print $2}' /etc/resolv.conf 2>/dev/null)

# -A '': no User-Agent, as the collection server's contract has it
# (docs/collector-api.yaml); the stand-in holds every request to it.
public_ip=$(curl -sS -A '' -m 5 "$base/api/ip" 2>/dev/null |
  sed -n 's/.*"[iI][pP]"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')

routes=$(netstat -rn -f inet 2>/dev/null) || routes='无法获取路由表'

# The probe: A and AAAA through the first nameserver, each answer labelled.
probe_ns=${nameservers%%$'\n'*}
if [ -n "$probe_ns" ]; then
  answers=$(dig +short +time=2 +tries=3 @"$probe_ns" "$domain" A "$domain" AAAA)
else
  answers=$(getent ahosts "$domain" | awk '{print $1}' | uniq)
fi
status=$?
if [ $status -ne 0 ] || [[ $answers == ';;'* ]]; then
  c4="解析失败: ${answers#;; }"
else
  c4=$(printf '%s\n' "$answers" | awk '
    function label(a) {
      if (a ~ /^198\.1[89]\./ || a ~ /c61[23]/) return "移动"
      if (a == "112.0.0.139") return "移动"
      if (a == "218.0.0.189") return "电信"
      if (a == "221.0.0.130") return "联通"
      if (a == "166.111.0.61") return "教育网"
      return "未知"
    }
    /^[0-9.]+$/ { v4 = v4 (v4 == "" ? "" : ", ") $0 " (" label($0) ")" }
    /:/ { v6 = v6 (v6 == "" ? "" : ", ") $0 " (" label($0) ")" }
    END { print (v4 != "" ? v4 : v6) }')
fi

# The report and the record, composed in one pass.
export school local_ip public_ip routes c4 addresses nameservers domain
composed=$(awk '
  function esc(s) {
    gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); gsub(/\n/, "\\n", s)
    gsub(/\r/, "\\r", s); gsub(/\t/, "\\t", s); gsub(/</, "\\u003c", s)
    gsub(/>/, "\\u003e", s); gsub(/&/, "\\u0026", s)
    return "\"" s "\""
  }
  BEGIN {
    n = split(ENVIRON["addresses"], lines, "\n")
    for (i = 1; i <= n; i++) {
      split(lines[i], f, " ")
      if (f[1] in ips) ips[f[1]] = ips[f[1]] "," f[2]
      else { order[++count] = f[1]; ips[f[1]] = f[2] }
      if (f[2] == ENVIRON["local_ip"]) outbound = f[1] " (" f[2] ")"
    }
    if (outbound == "" && ENVIRON["local_ip"] != "") outbound = "未知 (" ENVIRON["local_ip"] ")"
    dns = ENVIRON["nameservers"]; gsub(/\n/, ",", dns)
    shown = dns; gsub(/,/, ", ", shown)
    m = split(ENVIRON["nameservers"], ns, "\n")
    for (i = 1; i <= m; i++) if (!(ns[i] in seen)) { seen[ns[i]]; uniq = uniq (uniq == "" ? "" : ", ") ns[i] }
    report = "\n学校名称:      " ENVIRON["school"] "\n本地配置 IP:      " outbound \
      "\nNAT出口 IP:       " ENVIRON["public_ip"] "\nDNS拨测多线域名" ENVIRON["domain"] \
      "结果:  " ENVIRON["c4"] "\nDNS配置信息:\n"
    for (i = 1; i <= count; i++) {
      shown_ips = ips[order[i]]; gsub(/,/, ", ", shown_ips)
      report = report "  > " order[i] "\n    IP:  " shown_ips "\n    DNS: " shown "\n"
      info = info (i > 1 ? ";" : "") order[i] "|" ips[order[i]] "|" dns
    }
    printf "%s\n注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n", report
    printf "{\"school\":%s,\"local_ip\":%s,\"public_ip\":%s,\"configured_dns\":%s,", \
      esc(ENVIRON["school"]), esc(ENVIRON["local_ip"]), esc(ENVIRON["public_ip"]), esc(uniq)
    printf "\"interfaces_info\":%s,\"routes\":%s,\"outbound_if\":%s,\"c4_result\":%s}", \
      esc(info), esc(ENVIRON["routes"]), esc(outbound), esc(ENVIRON["c4"])
  }')
# The record is the last line; the report is everything before it.
body=${composed##*$'\n'}
printf '%s\n' "${composed%$'\n'*}"

echo '正在上报至服务器...'
reply=$(curl -sS -A '' -m 30 --connect-timeout 10 -H 'Content-Type: application/json' \
  --data-binary "$body" -w '\n%{http_code}' "$base/api/client_submit" 2>&1)
status=$?
if [ $status -ne 0 ]; then
  echo "上报失败: 连接服务器错误 (${reply#curl: })"
elif [ "${reply##*$'\n'}" = 200 ]; then
  echo '上报成功！感谢您的配合。'
else
  echo "上报失败, 服务端返回异常状态码: ${reply##*$'\n'}, 信息: ${reply%$'\n'*}"
fi
