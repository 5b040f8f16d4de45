// Query strings of web-API calls: keys in ascending byte order, values
// encoded as in an HTML form (a blank becomes "+", every byte other than
// letters, digits and "-_.~" a percent escape), an empty value sent as the
// key and "=".
#ifndef MODULE_REQUEST_VALUES_H_
#define MODULE_REQUEST_VALUES_H_

#include <map>
#include <string>
#include <string_view>

namespace request {

class Values {
 public:
  // Sets `key` to `value`, replacing an earlier value of the key.
  void Set(std::string key, std::string value);

  // "k1=v1&k2=v2", keys in ascending byte order; empty when no key is set.
  std::string Encode() const;

 private:
  std::map<std::string, std::string> values_;
};

// The HTML-form encoding of `text`.
std::string QueryEscape(std::string_view text);

}  // namespace request

#endif  // MODULE_REQUEST_VALUES_H_
