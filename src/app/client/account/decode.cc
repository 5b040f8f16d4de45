// Decoding "cookies.json".
//
// The text is decoded as a stream of parse events rather than through a
// document tree: a tree would sort an object's keys and merge equal ones,
// while here the later of two keys must win in document order, also when the
// two differ only in letter case.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "app/client/account/account.h"

namespace account {
namespace {

using Json = nlohmann::json;

// Builds the records from the parse events. After the first shape error the
// remaining events are only consumed, so that a syntax error later in the
// text still takes precedence.
class Decoder : public nlohmann::json_sax<Json> {
 public:
  explicit Decoder(const NullElementHandler& on_null) : on_null_(on_null) {}

  bool null() override {
    if (Ignoring()) return true;
    switch (Context()) {
      case kTop:
        done_ = true;  // no accounts at all
        break;
      case kList:
        if (on_null_) on_null_(next_index_);
        ++next_index_;
        break;
      case kRecord:
      case kCookies:
        if (text_ != nullptr) text_->clear();
        if (expect_cookies_) records_.back().Cookies = {};
        break;
    }
    ClearPending();
    return true;
  }

  bool boolean(bool) override { return Scalar("a bool"); }
  bool number_integer(number_integer_t) override { return Scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("a number"); }
  bool binary(binary_t&) override { return Scalar("binary data"); }

  bool string(string_t& value) override {
    if (Ignoring()) return true;
    if (text_ != nullptr) {
      *text_ = std::move(value);
      ClearPending();
      return true;
    }
    return Scalar("a string");
  }

  bool start_object(std::size_t) override {
    if (Ignoring()) return Nest();
    if (Context() == kList) {
      records_.emplace_back();
      ++next_index_;
      frames_.push_back(kRecord);
      return true;
    }
    if (expect_cookies_) {
      records_.back().Cookies = {};
      frames_.push_back(kCookies);
      ClearPending();
      return true;
    }
    return Container("an object");
  }

  bool start_array(std::size_t) override {
    if (Ignoring()) return Nest();
    if (Context() == kTop) {
      frames_.push_back(kList);
      return true;
    }
    return Container("an array");
  }

  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  bool key(string_t& name) override {
    if (Ignoring()) return true;
    ClearPending();
    key_ = name;
    const std::string lower = absl::AsciiStrToLower(name);
    if (Context() == kRecord) {
      config::Account& a = records_.back();
      if (lower == "uname") text_ = &a.Uname;
      if (lower == "accesskey") text_ = &a.AccessKey;
      if (lower == "refresh_token") text_ = &a.RefreshToken;
      if (lower == "device_id") text_ = &a.DeviceId;
      if (lower == "cookies") expect_cookies_ = true;
    } else {
      config::Cookies& c = records_.back().Cookies;
      if (lower == "sessdata") text_ = &c.SESSDATA;
      if (lower == "bilijct") text_ = &c.BiliJct;
      if (lower == "dedeuserid") text_ = &c.DedeUserID;
      if (lower == "dedeuseridckmd5") text_ = &c.DedeUserIDCkMd5;
      if (lower == "sid") text_ = &c.Sid;
      if (lower == "buvid") text_ = &c.Buvid;
    }
    // A key of neither list leaves nothing pending: its value is skipped.
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error_ = ex.what();
    return false;
  }

  absl::StatusOr<std::vector<config::Account>> Result() && {
    if (!syntax_error_.empty()) return absl::InvalidArgumentError(syntax_error_);
    if (!shape_error_.empty()) return absl::InvalidArgumentError(shape_error_);
    return std::move(records_);
  }

 private:
  enum Frame { kTop, kList, kRecord, kCookies };

  Frame Context() const { return frames_.empty() ? kTop : frames_.back(); }

  // True while events are only consumed: inside a skipped value, or after
  // a shape error.
  bool Ignoring() const { return skip_depth_ > 0 || !shape_error_.empty() || done_; }

  bool Pending() const { return text_ != nullptr || expect_cookies_; }

  void ClearPending() {
    text_ = nullptr;
    expect_cookies_ = false;
  }

  bool Nest() {
    ++skip_depth_;
    return true;
  }

  bool End() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (shape_error_.empty() && !frames_.empty()) {
      frames_.pop_back();
    }
    return true;
  }

  // A number, bool or string where it does not belong, or an unknown key's
  // scalar value, which is skipped.
  bool Scalar(const char* kind) {
    if (Ignoring()) return true;
    if (Pending() || Context() == kTop || Context() == kList) Fail(kind);
    ClearPending();
    return true;
  }

  // An object or array that is not an account or its cookies: an error where
  // text is expected, else the value of an unknown key, skipped whole.
  bool Container(const char* kind) {
    if (Pending() || Context() == kTop || Context() == kList) Fail(kind);
    ClearPending();
    return Nest();
  }

  void Fail(const char* kind) {
    const int64_t account = next_index_ - 1;
    switch (Context()) {
      case kTop:
        shape_error_ = absl::StrFormat("cannot decode %s as the list of accounts", kind);
        break;
      case kList:
        shape_error_ = absl::StrFormat("cannot decode %s as account %d", kind, next_index_);
        break;
      case kRecord:
        shape_error_ = absl::StrFormat("cannot decode %s as the text of \"%s\" of account %d", kind, key_, account);
        if (expect_cookies_) {
          shape_error_ = absl::StrFormat("cannot decode %s as the cookies of account %d", kind, account);
        }
        break;
      case kCookies:
        shape_error_ =
            absl::StrFormat("cannot decode %s as the text of cookie \"%s\" of account %d", kind, key_, account);
        break;
    }
  }

  const NullElementHandler& on_null_;
  std::vector<config::Account> records_;
  std::vector<Frame> frames_;
  int64_t next_index_ = 0;  // position of the next element of the list
  int64_t skip_depth_ = 0;  // containers open inside a skipped value
  bool done_ = false;       // the document is null
  std::string key_;         // the last key, for error texts
  // What the value after the last key fills: one text member, or the cookies.
  std::string* text_ = nullptr;
  bool expect_cookies_ = false;
  std::string shape_error_;
  std::string syntax_error_;
};

}  // namespace

absl::StatusOr<std::vector<config::Account>> ParseAccounts(std::string_view json, const NullElementHandler& on_null) {
  Decoder decoder(on_null);
  try {
    Json::sax_parse(json.data(), json.data() + json.size(), &decoder);
  } catch (const Json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  return std::move(decoder).Result();
}

absl::StatusOr<std::vector<config::Account>> ReadAccounts(const std::string& path, const NullElementHandler& on_null) {
  absl::StatusOr<std::string> text = config::ReadWholeFile(path);
  if (!text.ok()) return text.status();
  return ParseAccounts(*text, on_null);
}

}  // namespace account
