// Answer record of the live service API's user search, `SearchUser` (a
// method of `Request`, in api_live.cc).
#ifndef MODULE_REQUEST_API_LIVE_H_
#define MODULE_REQUEST_API_LIVE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "module/request/decode.h"

namespace request {

struct SearchUserResp {
  struct Item {
    int64_t uid = 0;
    std::string face;
    std::string uname;
    REQUEST_FIELDS(Item, REQUEST_FIELD(uid), REQUEST_FIELD(face), REQUEST_FIELD(uname))
  };
  struct Data {
    std::vector<Item> items;
    REQUEST_FIELDS(Data, REQUEST_FIELD(items))
  };

  int64_t code = 0;
  std::string msg;
  std::string message;
  Data data;
  REQUEST_FIELDS(SearchUserResp, REQUEST_FIELD(code), REQUEST_FIELD(msg), REQUEST_FIELD(message), REQUEST_FIELD(data))
};

}  // namespace request

#endif  // MODULE_REQUEST_API_LIVE_H_
