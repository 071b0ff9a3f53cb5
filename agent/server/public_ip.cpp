#include "agent/server/public_ip.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace netcheck {
namespace {

bool isIPKeyIgnoringCase(const std::string& key) {
  return key.size() == 2 && (key[0] == 'i' || key[0] == 'I') && (key[1] == 'p' || key[1] == 'P');
}

// Follows the events of the body's first JSON value and keeps the candidate
// members of the top-level object. Nothing below the top level is stored, so
// a deeply nested body costs no memory. Any first value other than an object
// stops the parse.
class IPMemberFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  IPMemberFinder() = default;
  IPMemberFinder(const IPMemberFinder&) = delete;
  IPMemberFinder& operator=(const IPMemberFinder&) = delete;

  // The chosen member's text; empty when it is missing or not a string.
  std::string chosen() const {
    const Member& member = exact_.seen ? exact_ : folded_;
    return member.isString ? member.text : std::string();
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool binary(binary_t&) override { return value(nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ > 0) {
      value(nullptr);
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value(nullptr)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& name) override {
    if (depth_ == 1) {
      pending_ = name == "ip" ? &exact_ : isIPKeyIgnoringCase(name) ? &folded_ : nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Member {
    bool seen = false;
    bool isString = false;
    std::string text;
  };

  // A value seen at the current depth, or the start of a nested one;
  // `text` is set for a string.
  bool value(std::string* text) {
    if (depth_ == 0) {
      return false;  // the first value is not an object
    }
    if (depth_ == 1 && pending_ != nullptr) {
      pending_->seen = true;
      pending_->isString = text != nullptr;
      pending_->text = text != nullptr ? std::move(*text) : std::string();
      pending_ = nullptr;
    }
    return true;
  }

  int depth_ = 0;
  Member exact_;
  Member folded_;
  Member* pending_ = nullptr;
};

}  // namespace

std::string decodePublicIP(std::string_view body) {
  IPMemberFinder finder;
  // Not strict: the parse ends with the first complete value.
  const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &finder,
                                                nlohmann::json::input_format_t::json,
                                                /*strict=*/false);
  return parsed ? finder.chosen() : std::string();
}

}  // namespace netcheck
