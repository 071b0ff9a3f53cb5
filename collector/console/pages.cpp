/*
 * Turns plain input structs into complete HTML documents by appending to one HtmlWriter from top
 * to bottom. Each render function starts with beginPage, adds its sections in reading order and
 * ends with endPage, which has to come last because it moves the finished text out of the writer.
 * Nothing is kept between calls: the helpers share only the writer passed to them. They leave
 * escaping to the writer and must open and close tags in matching order themselves. Links to the
 * record list carry their filter as a query made by formatListQuery, so a link and the filter form
 * describe a view in the same terms.
 */
#include "collector/console/pages.hpp"

#include <algorithm>
#include <cstdio>

#include "collector/console/headers.hpp"
#include "common/answer_text.hpp"
#include "common/ip_address.hpp"

namespace netcheck::collector {

namespace {

std::string number(std::int64_t value) {
  return std::to_string(value);
}

std::string recordHref(std::int64_t id) {
  return std::string(kRecordPathPrefix) + number(id);
}

// An empty query gives the bare path, without a trailing "?".
std::string withQuery(std::string_view path, const std::string& query) {
  std::string href(path);
  if (!query.empty())
    href += "?" + query;
  return href;
}

// No day gives an empty string, which leaves a date input blank; 5 March 2024 gives "2024-03-05",
// the zero-padded form that date inputs require.
std::string dayText(std::optional<std::chrono::year_month_day> day) {
  if (!day)
    return {};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day->year()),
                static_cast<unsigned>(day->month()), static_cast<unsigned>(day->day()));
  return text;
}

// Call it between opening and closing a form that posts; the token is sent only with the form that
// encloses this input.
void csrfInput(HtmlWriter& w, std::string_view token) {
  w.open("input", {{"type", "hidden"}, {"name", kCsrfField}, {"value", token}});
}

// The document up to <main>: the title, the style, and for a signed-in
// user the navigation with the logout form.
void beginPage(HtmlWriter& w, std::string_view title, const PageFrame* frame) {
  // The style goes in unescaped, since browsers do not decode entities inside <style>. Markup's
  // consteval constructor accepts kConsoleStyle only as a compile-time constant, so a style read
  // at run time would not compile here.
  w.markup("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>")
      .text(title)
      .markup(" - netcheck</title><style>")
      .markup(Markup(kConsoleStyle))
      .markup("</style></head><body>");
  // A null frame means nobody is signed in: the login page passes nullptr and gets neither
  // navigation nor logout form.
  if (frame) {
    w.markup("<nav>")
        .element("a", "概览", {{"href", kOverviewPath}})
        .markup(" | ")
        .element("a", "记录", {{"href", kRecordsPath}});
    if (frame->isAdmin)
      w.markup(" | ").element("a", "账户", {{"href", kAccountsPath}});
    w.markup(" | 用户: ").userText(frame->userName).markup(" ");
    // Logging out is a form rather than a link, so that it is sent as a POST and can carry the
    // token.
    w.open("form", {{"method", "post"}, {"action", kLogoutPath}});
    csrfInput(w, frame->csrfToken);
    w.markup("<button type=\"submit\">退出</button></form></nav>");
  }
  w.markup("<main>").element("h1", title);
}

// Closes what beginPage opened and moves the text out of the writer, so the caller must not append
// to `w` afterwards.
Html endPage(HtmlWriter& w) {
  w.markup("</main></body></html>");
  return std::move(w).finish();
}

void errors(HtmlWriter& w, const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    w.element("p", line, {{"class", "error"}});
}

// `selected` is a boolean attribute in HTML: its mere presence selects the option, whatever its
// value. It therefore has to be left out, not set to "false", for the other options.
void option(HtmlWriter& w, std::string_view value, std::string_view label, bool selected) {
  if (selected)
    w.open("option", {{"value", value}, {"selected", "selected"}});
  else
    w.open("option", {{"value", value}});
  w.text(label).close("option");
}

// The one test behind the marked rows, the red bars and the order of schools on the overview, so
// that these cannot disagree about a record.
bool isMismatch(const DnsLine& dns, std::optional<Line> exit) {
  return mismatch(dns, exit);
}

// <tr>, marked when the lines disagree.
void openRow(HtmlWriter& w, bool mismatched) {
  // Only the opening tag is written; the caller adds the cells and closes "tr".
  if (mismatched)
    w.open("tr", {{"class", "mismatch"}});
  else
    w.open("tr");
}

// A table of records, newest first: time, school, public address, both
// lines.
void recordTable(HtmlWriter& w, const std::vector<RecordView>& rows) {
  w.markup(
      "<table><tr><th>接收时间</th><th>学校</th><th>公网地址</th><th>DNS 线路</th>"
      "<th>出口线路</th><th>一致</th></tr>");
  for (const RecordView& row : rows) {
    const bool mismatched = isMismatch(row.dns, row.exit);
    openRow(w, mismatched);
    // The time is the link to the record's own page. School and public address come from the
    // upload and go through userText, which also isolates right-to-left text from the neighbouring
    // cells.
    w.open("td").element("a", formatTimeUtc(row.receivedAt), {{"href", recordHref(row.id)}});
    w.close("td").open("td").userText(row.record.School).close("td");
    w.open("td").userText(row.record.PublicIP).close("td");
    w.element("td", dnsLineLabel(row.dns)).element("td", lineLabel(row.exit));
    w.element("td", mismatched ? "不一致" : "").close("tr");
  }
  w.markup("</table>");
}

void pairChart(HtmlWriter& w, const std::vector<PairCount>& pairs) {
  // Sizes in SVG units: labels take x 0 to 200, bars 200 to 600, and the last 80 leave room for
  // the count after the longest bar, 680 in all. A bar is 16 high within its row of 24.
  constexpr int kRowHeight = 24;
  constexpr int kLabelWidth = 200;
  constexpr int kBarsWidth = 400;
  constexpr int kNumberWidth = 80;
  // Starts at 1, not 0, so that the division below is defined even when every count is zero.
  std::int64_t most = 1;
  for (const PairCount& pair : pairs)
    most = std::max(most, pair.count);
  const std::string width = number(kLabelWidth + kBarsWidth + kNumberWidth);
  // Two pairs give 2 * 24 + 4 = 52. The viewBox repeats width and height, so one unit is drawn as
  // one pixel.
  const std::string height = number(static_cast<std::int64_t>(pairs.size()) * kRowHeight + 4);
  w.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                 {"width", width},
                 {"height", height},
                 {"viewBox", "0 0 " + width + " " + height},
                 {"role", "img"},
                 {"aria-label", "各线路组合的记录数"}});
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const PairCount& pair = pairs[i];
    const std::int64_t top = static_cast<std::int64_t>(i) * kRowHeight;
    // Scaled so that the largest count fills 400 units. Integer division would make small counts
    // vanish: with a largest count of 1000, a count of 1 gives 400 / 1000 = 0 and is raised to 1
    // to stay visible. A count of zero keeps a bar of width 0.
    const std::int64_t bar =
        pair.count <= 0 ? 0 : std::max<std::int64_t>(1, pair.count * kBarsWidth / most);
    const std::string label = "DNS " + std::string(dnsLineLabel(pair.dns)) + " / 出口 " +
                              std::string(lineLabel(pair.exit));
    // An Attribute holds only a view, here into the temporary string that number() returns. That
    // string lives until the end of the full expression, so the attribute list must be written
    // within the call; kept in a variable first, it would dangle.
    w.element("text", label, {{"x", "0"}, {"y", number(top + 17)}, {"font-size", "13"}});
    w.open("rect", {{"x", number(kLabelWidth)},
                    {"y", number(top + 4)},
                    {"width", number(bar)},
                    {"height", "16"},
                    {"fill", isMismatch(pair.dns, pair.exit) ? "#c33" : "#48c"}})
        .close("rect");
    w.element("text", number(pair.count),
              {{"x", number(kLabelWidth + bar + 6)}, {"y", number(top + 17)}, {"font-size", "13"}});
  }
  w.close("svg");
}

}  // namespace

Html renderOverview(const PageFrame& frame, const OverviewInput& input) {
  HtmlWriter w;
  beginPage(w, "概览", &frame);
  w.open("p").text("最近一次上传: ");
  w.text(input.lastUpload ? formatTimeUtc(*input.lastUpload) : std::string("尚无记录"));
  w.close("p");

  w.element("h2", "DNS 线路与出口线路");
  w.markup("<table><tr><th>DNS 线路</th><th>出口线路</th><th>记录数</th></tr>");
  for (const PairCount& pair : input.pairs) {
    openRow(w, isMismatch(pair.dns, pair.exit));
    w.element("td", dnsLineLabel(pair.dns)).element("td", lineLabel(pair.exit));
    // Each count links to the list of just the records it counts. The exit choice is set even when
    // the pair has no exit line: a choice holding no line asks for records of unknown exit,
    // whereas an unset filter.exit would ask for records of any exit.
    RecordFilter filter;
    filter.dns = pair.dns;
    filter.exit = ExitLineChoice{pair.exit};
    w.open("td")
        .element("a", number(pair.count),
                 {{"href", withQuery(kRecordsPath, formatListQuery(filter))}})
        .close("td")
        .close("tr");
  }
  w.markup("</table>");
  pairChart(w, input.pairs);

  w.element("h2", "各学校最近一次记录 (线路不一致的在前)");
  w.open("p");
  // Shown only when the list is partial: with 120 schools known and 50 passed in, it says so; when
  // the numbers are equal it is left out.
  if (input.schoolCount > static_cast<std::int64_t>(input.schools.size()))
    w.text("共 " + number(input.schoolCount) + " 所学校，此处列出最近上传的 " +
           number(static_cast<std::int64_t>(input.schools.size())) + " 所。");
  RecordFilter mismatches;
  mismatches.mismatchOnly = true;
  w.element("a", "线路不一致的全部记录",
            {{"href", withQuery(kRecordsPath, formatListQuery(mismatches))}});
  w.close("p");
  // Pointers into the const input are reordered, which leaves the input as it is and avoids
  // copying the entries.
  std::vector<const SchoolLatest*> schools;
  for (const SchoolLatest& school : input.schools)
    schools.push_back(&school);
  // A stable partition keeps the input's order within both groups: A, B, C, D with B and D
  // mismatched becomes B, D, A, C. A plain std::partition could shuffle them.
  std::stable_partition(schools.begin(), schools.end(), [](const SchoolLatest* school) {
    return isMismatch(school->dns, school->exit);
  });
  w.markup(
      "<table><tr><th>学校</th><th>接收时间</th><th>DNS 线路</th><th>出口线路</th>"
      "<th>一致</th></tr>");
  for (const SchoolLatest* school : schools) {
    const bool mismatched = isMismatch(school->dns, school->exit);
    openRow(w, mismatched);
    w.open("td").userText(school->school).close("td");
    w.open("td")
        .element("a", formatTimeUtc(school->receivedAt), {{"href", recordHref(school->recordId)}})
        .close("td");
    w.element("td", dnsLineLabel(school->dns)).element("td", lineLabel(school->exit));
    w.element("td", mismatched ? "不一致" : "").close("tr");
  }
  w.markup("</table>");
  return endPage(w);
}

// The position is the time in whole microseconds since the epoch, any finer part dropped, together
// with the id, which tells apart records received within the same microsecond.
PageCursor cursorAt(const RecordView& row, CursorDirection direction) {
  return {std::chrono::duration_cast<std::chrono::microseconds>(row.receivedAt.time_since_epoch())
              .count(),
          row.id, direction};
}

Html renderRecordList(const PageFrame& frame, const RecordListInput& input) {
  HtmlWriter w;
  beginPage(w, "记录", &frame);
  errors(w, input.errors);
  const RecordFilter& filter = input.filter;

  // A GET form: its fields become the address, which carries no token.
  w.open("form", {{"method", "get"}, {"action", kRecordsPath}});
  // The form has no field for a cursor, so submitting it drops the current page position and
  // starts the new filter from its first page.
  w.markup("<label>学校 ")
      .open("input", {{"type", "search"}, {"name", "school"}, {"value", filter.school}})
      .markup("</label> <label>从 ")
      .open("input", {{"type", "date"}, {"name", "from"}, {"value", dayText(filter.from)}})
      .markup("</label> <label>到 ")
      .open("input", {{"type", "date"}, {"name", "to"}, {"value", dayText(filter.to)}})
      .markup("</label> <label>DNS 线路 <select name=\"dns\">");
  // The empty value stands for no filter and is selected when filter.dns is unset. An unset
  // optional equals none of the values compared below, so no second option is selected with it.
  option(w, "", "全部", !filter.dns);
  for (const LineInfo& info : kLines) {
    const DnsLine dns{DnsOutcome::line, info.line};
    option(w, info.name, info.label, filter.dns == dns);
  }
  // These outcomes belong to no single line, so they are compared with an empty line field; the
  // loop above covers DnsOutcome::line.
  for (const DnsOutcome outcome : {DnsOutcome::unknown, DnsOutcome::mixed, DnsOutcome::failed}) {
    const DnsLine dns{outcome, std::nullopt};
    option(w, dnsLineWord(dns), dnsLineLabel(dns), filter.dns == dns);
  }
  w.markup("</select></label> <label>出口线路 <select name=\"exit\">");
  option(w, "", "全部", !filter.exit);
  for (const LineInfo& info : kLines)
    option(w, info.name, info.label, filter.exit == ExitLineChoice{info.line});
  // ExitLineChoice{} is a choice that holds no line, meaning an unknown exit. It differs from an
  // unset filter.exit, which selects the "全部" option above.
  option(w, "unknown", kUnknownLabel, filter.exit == ExitLineChoice{});
  w.markup("</select></label> <label>");
  // As with `selected`, the presence of `checked` is what ticks the box. Browsers leave an
  // unticked box out of the query altogether.
  if (filter.mismatchOnly)
    w.open("input",
           {{"type", "checkbox"}, {"name", "mismatch"}, {"value", "1"}, {"checked", "checked"}});
  else
    w.open("input", {{"type", "checkbox"}, {"name", "mismatch"}, {"value", "1"}});
  w.markup(" 仅线路不一致</label> <button type=\"submit\">筛选</button></form>");

  // Made without a cursor, so the export links name the whole filter and not the page on view; the
  // paging links below add input.newer or input.older to the same filter.
  const std::string query = formatListQuery(filter);
  w.open("p")
      .element("a", "导出 CSV", {{"href", withQuery(kCsvExportPath, query)}})
      .markup(" | ")
      .element("a", "导出 JSON Lines", {{"href", withQuery(kJsonLinesExportPath, query)}})
      .close("p");

  if (input.rows.empty())
    w.element("p", "没有符合条件的记录。");
  else
    recordTable(w, input.rows);

  w.open("p");
  if (input.newer)
    w.element("a", "上一页",
              {{"href", withQuery(kRecordsPath, formatListQuery(filter, input.newer))}});
  // The separator needs both neighbours; on the first or last page a single link stands alone.
  if (input.newer && input.older)
    w.markup(" | ");
  if (input.older)
    w.element("a", "下一页",
              {{"href", withQuery(kRecordsPath, formatListQuery(filter, input.older))}});
  w.close("p");
  return endPage(w);
}

Html renderRecord(const PageFrame& frame, const RecordPageInput& input) {
  const RecordView& view = input.view;
  const ClientData& r = view.record;
  HtmlWriter w;
  beginPage(w, "记录 " + number(view.id), &frame);

  w.markup("<table>");
  // Values go through userText even where the server produced them, so a new row needs no decision
  // about whether its text came from the client.
  const auto row = [&](std::string_view name, std::string_view value) {
    w.open("tr").element("th", name).open("td").userText(value).close("td").close("tr");
  };
  row("学校", r.School);
  row("接收时间", formatTimeUtc(view.receivedAt));
  row("来访地址", view.callerAddress);
  row("Host", view.host);
  row("本机地址", r.LocalIP);
  row("公网地址", r.PublicIP);
  row("配置的 DNS", r.ConfiguredDNS);
  row("出口网卡", r.OutboundIF);
  w.markup("</table>");

  w.element("h2", "线路");
  const bool mismatched = isMismatch(view.dns, view.exit);
  w.open("p").text("DNS 线路: ").text(dnsLineLabel(view.dns)).text("; 出口线路: ");
  w.text(lineLabel(view.exit)).text(mismatched ? " (不一致)" : "").close("p");

  w.element("h3", "DNS 线路的依据: 探测的应答");
  // The answers are parsed again from the stored probe text for display. A text that cannot be
  // parsed and one without answers lead to the same message, and the raw text follows in either
  // case.
  const std::optional<std::vector<LabelledAnswer>> answers = parseProbeAnswers(r.C4Result);
  if (!answers || answers->empty()) {
    w.element("p", "探测结果中没有可读的应答, 记为解析失败。");
  } else {
    w.markup("<table><tr><th>应答地址</th><th>线路</th></tr>");
    for (const LabelledAnswer& answer : *answers) {
      w.open("tr").element("td", formatIPAddress(answer.address));
      w.open("td").userText(answer.label).close("td").close("tr");
    }
    w.markup("</table>");
  }
  w.element("pre", r.C4Result);

  w.element("h3", "出口线路的依据");
  w.open("p").text("出口地址 ").open("bdi").text(input.exitAddress).close("bdi");
  // Whether the exit line is set decides the wording; input.exitListFile is used only in the first
  // branch.
  if (view.exit) {
    w.text(" 在" + std::string(lineLabel(view.exit)) + "线路的地址列表 ");
    w.open("bdi").text(input.exitListFile).close("bdi").text(" 中。");
  } else {
    w.text(" 不在任何线路的地址列表中 (或是内网、保留地址)。");
  }
  w.close("p");

  w.element("h2", "路由表").element("pre", r.Routes);
  w.element("h2", "网络接口").element("pre", r.InterfacesInfo);
  w.element("h2", "原始上传内容").element("pre", input.body);

  w.element("h2", "该校更早的记录");
  if (input.earlier.empty())
    w.element("p", "没有更早的记录。");
  else
    recordTable(w, input.earlier);
  return endPage(w);
}

// There is no PageFrame here, so the token comes from the input itself. After a failed attempt the
// typed name is filled in again, while the password field is written without a value.
Html renderLogin(const LoginPageInput& input) {
  HtmlWriter w;
  beginPage(w, "登录", nullptr);
  if (!input.error.empty())
    w.element("p", input.error, {{"class", "error"}});
  w.open("form", {{"method", "post"}, {"action", kLoginPath}});
  csrfInput(w, input.csrfToken);
  w.markup("<p><label>用户名 ")
      .open("input", {{"name", kAccountNameField},
                      {"value", input.name},
                      {"autocomplete", "username"},
                      {"required", "required"}})
      .markup("</label></p><p><label>密码 ")
      .open("input", {{"type", "password"},
                      {"name", kPasswordField},
                      {"autocomplete", "current-password"},
                      {"required", "required"}})
      .markup("</label></p><p><button type=\"submit\">登录</button></p></form>");
  return endPage(w);
}

// Deleting, adding and purging all post to kAccountsPath; the hidden kActionField is what tells
// them apart, so each form here must set it.
Html renderAccounts(const PageFrame& frame, const AccountsPageInput& input) {
  HtmlWriter w;
  beginPage(w, "账户", &frame);
  if (!input.notice.empty())
    w.element("p", input.notice);
  if (!input.error.empty())
    w.element("p", input.error, {{"class", "error"}});

  w.markup("<table><tr><th>用户名</th><th>角色</th><th>最近登录</th><th></th></tr>");
  for (const AccountRow& account : input.accounts) {
    w.open("tr").open("td").userText(account.name).close("td");
    w.element("td", account.isAdmin ? "管理员" : "查看者");
    w.element("td", account.lastLogin ? formatTimeUtc(*account.lastLogin) : std::string("从未"));
    w.open("td");
    // The viewer's own row is recognised by name and gets an empty cell, which keeps the row at
    // the four columns of the header.
    if (account.name != frame.userName) {
      w.open("form", {{"method", "post"}, {"action", kAccountsPath}});
      csrfInput(w, frame.csrfToken);
      w.open("input", {{"type", "hidden"}, {"name", kActionField}, {"value", "delete"}});
      w.open("input", {{"type", "hidden"}, {"name", kAccountNameField}, {"value", account.name}});
      w.markup("<button type=\"submit\">删除</button></form>");
    }
    w.close("td").close("tr");
  }
  w.markup("</table>");

  w.element("h2", "添加账户");
  w.open("form", {{"method", "post"}, {"action", kAccountsPath}});
  csrfInput(w, frame.csrfToken);
  w.open("input", {{"type", "hidden"}, {"name", kActionField}, {"value", "add"}});
  w.markup("<p><label>用户名 ")
      .open("input", {{"name", kAccountNameField}, {"required", "required"}})
      .markup("</label> <label>密码 ")
      .open("input", {{"type", "password"},
                      {"name", kPasswordField},
                      {"autocomplete", "new-password"},
                      {"required", "required"}})
      .markup("</label> <label>角色 ")
      .open("select", {{"name", kRoleField}});
  // The viewer role is preselected, so making an admin takes a deliberate choice.
  option(w, "viewer", "查看者", true);
  option(w, "admin", "管理员", false);
  w.markup("</select></label> <button type=\"submit\">添加</button></p></form>");

  w.element("h2", "清除旧记录");
  w.open("form", {{"method", "post"}, {"action", kAccountsPath}});
  csrfInput(w, frame.csrfToken);
  w.open("input", {{"type", "hidden"}, {"name", kActionField}, {"value", "purge"}});
  w.markup("<p><label>删除此日期 (UTC) 之前接收的全部记录 ")
      .open("input", {{"type", "date"}, {"name", kPurgeBeforeField}, {"required", "required"}})
      .markup("</label> <button type=\"submit\">清除</button></p></form>");
  return endPage(w);
}

}  // namespace netcheck::collector
