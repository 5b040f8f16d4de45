// Answer record of the app web API's decoration list, `GrabList` (a method
// of `Request`, in app.cc).
#ifndef MODULE_REQUEST_APP_H_
#define MODULE_REQUEST_APP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "module/request/decode.h"

namespace request {

// Record of the GrabList answer. data.list holds one Entry per listed item, and data.count is read
// separately, so the two are not checked against each other.
struct GrabListResp {
  struct Button {
    std::string title;
    std::string uri;
    REQUEST_FIELDS(Button, REQUEST_FIELD(title), REQUEST_FIELD(uri))
  };
  struct Image {
    int64_t id = 0;
    std::string small_image;
    std::string large_image;
    REQUEST_FIELDS(Image, REQUEST_FIELD(id), REQUEST_FIELD(small_image), REQUEST_FIELD(large_image))
  };
  struct Entry {
    std::string garb_title;
    int64_t garb_id = 0;
    // fans_number is kept as text, not as an integer like garb_id.
    std::string fans_number;
    std::string title_color;
    std::string title_bg_image;
    Button button;
    // Empty when an entry lists no images; each Image carries both a small_image and a large_image
    // URL string.
    std::vector<Image> images;
    REQUEST_FIELDS(Entry, REQUEST_FIELD(garb_title), REQUEST_FIELD(garb_id), REQUEST_FIELD(fans_number),
                   REQUEST_FIELD(title_color), REQUEST_FIELD(title_bg_image), REQUEST_FIELD(button),
                   REQUEST_FIELD(images))
  };
  struct Data {
    std::vector<Entry> list;
    int64_t count = 0;
    REQUEST_FIELDS(Data, REQUEST_FIELD(list), REQUEST_FIELD(count))
  };

  int64_t code = 0;
  std::string message;
  int64_t ttl = 0;
  Data data;
  REQUEST_FIELDS(GrabListResp, REQUEST_FIELD(code), REQUEST_FIELD(message), REQUEST_FIELD(ttl), REQUEST_FIELD(data))
};

}  // namespace request

#endif  // MODULE_REQUEST_APP_H_
