#include "collector/intake/record_check.hpp"

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "collector/base/limits.hpp"
#include "common/text.hpp"

namespace netcheck::collector {

namespace {

// Reads the record's members straight from the parser's events: the top
// value must be an object whose members are the record's, each once, each a
// string. nlohmann's own object would keep the last of two equal keys
// without a word, so the check keeps its own count. The first fault stops
// the parse and is kept in `reason`.
class RecordReader final : public nlohmann::json::json_sax_t {
 public:
  ClientData record;
  std::string reason;

  bool complete() {
    for (std::size_t i = 0; i < kClientDataMembers.size(); ++i) {
      if (!seen_[i])
        return fail("the member \"" + std::string(kClientDataMembers[i].first) + "\" is missing");
    }
    return true;
  }

  bool null() override { return notString(); }
  bool boolean(bool) override { return notString(); }
  bool number_integer(number_integer_t) override { return notString(); }
  bool number_unsigned(number_unsigned_t) override { return notString(); }
  bool number_float(number_float_t, const string_t&) override { return notString(); }
  bool binary(binary_t&) override { return notString(); }
  bool start_array(std::size_t) override { return notString(); }
  bool end_array() override { return notString(); }

  bool string(string_t& value) override {
    if (depth_ != 1)
      return notString();
    record.*kClientDataMembers[current_].second = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ != 0)
      return notString();
    depth_ = 1;
    return true;
  }

  bool end_object() override {
    depth_ = 2;  // nothing may follow
    return true;
  }

  bool key(string_t& name) override {
    for (std::size_t i = 0; i < kClientDataMembers.size(); ++i) {
      if (name == kClientDataMembers[i].first) {
        if (seen_[i])
          return fail("the member \"" + name + "\" appears more than once");
        seen_[i] = true;
        current_ = i;
        return true;
      }
    }
    return fail("the record has a member it does not define");
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    return fail("the body is not JSON (at byte " + std::to_string(position) + ")");
  }

 private:
  bool notString() {
    if (depth_ == 0)
      return fail("the body is not a JSON object");
    return fail("the member \"" + std::string(kClientDataMembers[current_].first) +
                "\" is not a string");
  }

  bool fail(std::string why) {
    if (reason.empty())
      reason = std::move(why);
    return false;
  }

  int depth_ = 0;
  std::size_t current_ = 0;
  std::array<bool, kClientDataMembers.size()> seen_{};
};

// Whether `body` is `encoded`, the re-encoding of its members, byte for
// byte, but for one freedom: the encoder writes a byte outside UTF-8 as
// "\ufffd" and a U+FFFD of the text raw, and both decode to U+FFFD; so
// where the re-encoding has a raw U+FFFD the body may hold either.
bool sameByteForm(std::string_view body, std::string_view encoded) {
  constexpr std::string_view kRaw = "\xef\xbf\xbd";
  constexpr std::string_view kEscaped = "\\ufffd";
  while (!body.empty() && !encoded.empty()) {
    if (encoded.substr(0, kRaw.size()) == kRaw && body.substr(0, kEscaped.size()) == kEscaped) {
      encoded.remove_prefix(kRaw.size());
      body.remove_prefix(kEscaped.size());
    } else if (body.front() == encoded.front()) {
      encoded.remove_prefix(1);
      body.remove_prefix(1);
    } else {
      return false;
    }
  }
  return body.empty() && encoded.empty();
}

RecordCheck refused(Refusal refusal, std::string reason) {
  RecordCheck check;
  check.refusal = refusal;
  check.reason = std::move(reason);
  return check;
}

}  // namespace

bool isJSONContentType(std::string_view contentType) {
  constexpr std::string_view kJSON = "application/json";
  const std::size_t end = contentType.find(';');
  const std::string_view type = trimSpace(contentType.substr(0, end));
  if (type.size() != kJSON.size())
    return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != kJSON[i])
      return false;
  }
  return true;
}

RecordCheck checkRecord(std::string_view body, std::string_view contentType) {
  if (!isJSONContentType(contentType))
    return refused(Refusal::wrongType, "the record must be sent as application/json");
  if (body.size() > kMaxRecordBody)
    return refused(Refusal::tooLarge, "the record is larger than the server takes");
  if (body.find('\0') != std::string_view::npos)
    return refused(Refusal::badRecord, "the body holds a NUL byte");
  if (!isValidUTF8(body))
    return refused(Refusal::badRecord, "the body is not valid UTF-8");

  RecordReader reader;
  const bool parsed = nlohmann::json::sax_parse(body, &reader);
  if (!parsed || !reader.complete())
    return refused(Refusal::badRecord,
                   reader.reason.empty() ? "the body is not a JSON record" : reader.reason);
  if (!sameByteForm(body, encodeClientData(reader.record)))
    return refused(Refusal::badRecord,
                   "the record is JSON but not in the program's exact byte form");
  RecordCheck check;
  check.record = std::move(reader.record);
  return check;
}

}  // namespace netcheck::collector
