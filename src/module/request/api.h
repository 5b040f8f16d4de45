// Answer records of the main web API and of the older dynamic web API: those
// of `Request`'s calls `FanRecent`, `SearchType`, `FeedSpace`
// and `DynamicV1Detail` (in api.cc), and the login check's `NavResp`.
// Each record declares the answer's full shape, more than its callers read.
#ifndef MODULE_REQUEST_API_H_
#define MODULE_REQUEST_API_H_

#include <cstdint>
#include <string>
#include <vector>

#include "module/request/decode.h"

namespace request {

// Record of the FanRecent answer. Its four top members, code, message, ttl and data, are the
// envelope that every response record in this header repeats. Each nested struct is a record of
// its own, whose REQUEST_FIELDS list ties members to answer keys; a plain REQUEST_FIELD uses the
// member's own name as the key. Members start at zero, false or empty, and that is what a caller
// reads for anything the answer does not fill.
struct FanRecentResp {
  struct Rank {
    int64_t mid = 0;
    std::string nickname;
    std::string avatar;
    int64_t number = 0;
    REQUEST_FIELDS(Rank, REQUEST_FIELD(mid), REQUEST_FIELD(nickname), REQUEST_FIELD(avatar), REQUEST_FIELD(number))
  };
  struct Data {
    // An answer with no entries leaves rank empty, so code that reads its first entry must check
    // the size first.
    std::vector<Rank> rank;
    REQUEST_FIELDS(Data, REQUEST_FIELD(rank))
  };

  // code comes from the body, apart from the HTTP status that Decoded keeps in raw.status, so
  // checking one does not check the other; the same holds for every record here.
  int64_t code = 0;
  std::string message;
  int64_t ttl = 0;
  Data data;
  REQUEST_FIELDS(FanRecentResp, REQUEST_FIELD(code), REQUEST_FIELD(message), REQUEST_FIELD(ttl), REQUEST_FIELD(data))
};

// Record of the SearchType answer. data.result holds the listed entries as Result values, and the
// rest of data describes the page and the search run, including the cost_time and exp_list blocks.
struct SearchTypeResp {
  // Every entry of cost_time is declared as a string, so each value is kept as text and is never
  // parsed into a number here.
  struct CostTime {
    std::string params_check;
    std::string get_upuser_live_status;
    std::string is_risk_query;
    std::string illegal_handler;
    std::string as_response_format;
    std::string as_request;
    std::string save_cache;
    std::string deserialize_response;
    std::string as_request_format;
    std::string total;
    std::string main_handler;
    // The key "get upuser live status" holds spaces, which no C++ name can, so REQUEST_KEY pairs
    // it with get_upuser_live_status; every other key in this list equals its member's name.
    REQUEST_FIELDS(CostTime, REQUEST_FIELD(params_check), REQUEST_KEY("get upuser live status", get_upuser_live_status),
                   REQUEST_FIELD(is_risk_query), REQUEST_FIELD(illegal_handler), REQUEST_FIELD(as_response_format),
                   REQUEST_FIELD(as_request), REQUEST_FIELD(save_cache), REQUEST_FIELD(deserialize_response),
                   REQUEST_FIELD(as_request_format), REQUEST_FIELD(total), REQUEST_FIELD(main_handler))
  };
  // These keys are bare numbers, which cannot begin a C++ name, so each member takes an exp_
  // prefix. REQUEST_KEY maps key "6604" to exp_6604, and likewise for the others. The values are
  // Any, so no shape is assumed for them.
  struct ExpList {
    Any exp_6604;
    Any exp_7708;
    Any exp_5509;
    REQUEST_FIELDS(ExpList, REQUEST_KEY("6604", exp_6604), REQUEST_KEY("7708", exp_7708), REQUEST_KEY("5509", exp_5509))
  };
  // Shares its name with DynamicAuthor::OfficialVerify and NavResp::OfficialVerify, but each is a
  // separate nested type of its own record, and none converts to another.
  struct OfficialVerify {
    int64_t type = 0;
    std::string desc;
    REQUEST_FIELDS(OfficialVerify, REQUEST_FIELD(type), REQUEST_FIELD(desc))
  };
  struct Result {
    std::string type;
    int64_t mid = 0;
    std::string uname;
    std::string usign;
    int64_t fans = 0;
    int64_t videos = 0;
    std::string upic;
    // face_nft is an integer in this answer, while DynamicAuthor reads a key of the same name as a
    // bool; each record declares the type its own answer carries.
    int64_t face_nft = 0;
    int64_t face_nft_type = 0;
    std::string verify_info;
    int64_t level = 0;
    int64_t gender = 0;
    int64_t is_upuser = 0;
    int64_t is_live = 0;
    int64_t room_id = 0;
    // res keeps each element as Any, so elements of differing shape decode without a matching
    // struct.
    std::vector<Any> res;
    OfficialVerify official_verify;
    std::vector<std::string> hit_columns;
    int64_t is_senior_member = 0;
    REQUEST_FIELDS(Result, REQUEST_FIELD(type), REQUEST_FIELD(mid), REQUEST_FIELD(uname), REQUEST_FIELD(usign),
                   REQUEST_FIELD(fans), REQUEST_FIELD(videos), REQUEST_FIELD(upic), REQUEST_FIELD(face_nft),
                   REQUEST_FIELD(face_nft_type), REQUEST_FIELD(verify_info), REQUEST_FIELD(level),
                   REQUEST_FIELD(gender), REQUEST_FIELD(is_upuser), REQUEST_FIELD(is_live), REQUEST_FIELD(room_id),
                   REQUEST_FIELD(res), REQUEST_FIELD(official_verify), REQUEST_FIELD(hit_columns),
                   REQUEST_FIELD(is_senior_member))
  };
  struct Data {
    std::string seid;
    int64_t page = 0;
    int64_t pagesize = 0;
    // numResults and numPages keep the answer's camelCase spelling because REQUEST_FIELD takes the
    // key from the member's name; renaming either member to snake case would stop it matching.
    int64_t numResults = 0;
    int64_t numPages = 0;
    std::string suggest_keyword;
    std::string rqt_type;
    CostTime cost_time;
    ExpList exp_list;
    int64_t egg_hit = 0;
    // Empty when the answer lists no entries.
    std::vector<Result> result;
    int64_t show_column = 0;
    int64_t in_black_key = 0;
    int64_t in_white_key = 0;
    REQUEST_FIELDS(Data, REQUEST_FIELD(seid), REQUEST_FIELD(page), REQUEST_FIELD(pagesize), REQUEST_FIELD(numResults),
                   REQUEST_FIELD(numPages), REQUEST_FIELD(suggest_keyword), REQUEST_FIELD(rqt_type),
                   REQUEST_FIELD(cost_time), REQUEST_FIELD(exp_list), REQUEST_FIELD(egg_hit), REQUEST_FIELD(result),
                   REQUEST_FIELD(show_column), REQUEST_FIELD(in_black_key), REQUEST_FIELD(in_white_key))
  };

  int64_t code = 0;
  std::string message;
  int64_t ttl = 0;
  Data data;
  REQUEST_FIELDS(SearchTypeResp, REQUEST_FIELD(code), REQUEST_FIELD(message), REQUEST_FIELD(ttl), REQUEST_FIELD(data))
};

// The parts of a dynamic item that `FeedSpaceResp` and
// `DynamicV1DetailResp` describe alike.

struct DynamicBasic {
  struct LikeIcon {
    std::string action_url;
    std::string end_url;
    int64_t id = 0;
    std::string start_url;
    REQUEST_FIELDS(LikeIcon, REQUEST_FIELD(action_url), REQUEST_FIELD(end_url), REQUEST_FIELD(id),
                   REQUEST_FIELD(start_url))
  };

  // comment_id_str and rid_str are kept as text, while comment_type is read as an integer.
  std::string comment_id_str;
  int64_t comment_type = 0;
  LikeIcon like_icon;
  std::string rid_str;
  REQUEST_FIELDS(DynamicBasic, REQUEST_FIELD(comment_id_str), REQUEST_FIELD(comment_type), REQUEST_FIELD(like_icon),
                 REQUEST_FIELD(rid_str))
};

// Author part of a dynamic item, reached as modules.module_author in both dynamic records. Most of
// its depth is the avatar: Avatar holds FallbackLayers. Each Layer there pairs a GeneralSpec of
// position, opacity and size with a LayerConfig and a Resource, and the Resource leads down to the
// image URL in Remote.
struct DynamicAuthor {
  // Size serves both Avatar::container_size and GeneralSpec::size_spec, and reads height and width
  // as doubles in each.
  struct Size {
    double height = 0;
    double width = 0;
    REQUEST_FIELDS(Size, REQUEST_FIELD(height), REQUEST_FIELD(width))
  };
  struct PosSpec {
    double axis_x = 0;
    double axis_y = 0;
    int64_t coordinate_pos = 0;
    REQUEST_FIELDS(PosSpec, REQUEST_FIELD(axis_x), REQUEST_FIELD(axis_y), REQUEST_FIELD(coordinate_pos))
  };
  struct RenderSpec {
    int64_t opacity = 0;
    REQUEST_FIELDS(RenderSpec, REQUEST_FIELD(opacity))
  };
  struct GeneralSpec {
    PosSpec pos_spec;
    RenderSpec render_spec;
    Size size_spec;
    REQUEST_FIELDS(GeneralSpec, REQUEST_FIELD(pos_spec), REQUEST_FIELD(render_spec), REQUEST_FIELD(size_spec))
  };
  // An empty REQUEST_FIELDS list names no key, so EmptyTag keeps nothing of the object at its key.
  // AVATAR_LAYER, PENDENT_LAYER and ICON_LAYER use it, which leaves GENERAL_CFG as the only member
  // of Tags with content.
  struct EmptyTag {
    REQUEST_FIELDS(EmptyTag)
  };
  struct WebCssStyle {
    std::string borderRadius;
    std::string background_color;
    std::string border;
    std::string boxSizing;
    // The hyphen in "background-color" cannot appear in a C++ name, so REQUEST_KEY maps it to
    // background_color; borderRadius and boxSizing stay camelCase because their names are the
    // keys.
    REQUEST_FIELDS(WebCssStyle, REQUEST_FIELD(borderRadius), REQUEST_KEY("background-color", background_color),
                   REQUEST_FIELD(border), REQUEST_FIELD(boxSizing))
  };
  struct GeneralConfig {
    WebCssStyle web_css_style;
    REQUEST_FIELDS(GeneralConfig, REQUEST_FIELD(web_css_style))
  };
  struct GeneralCfg {
    int64_t config_type = 0;
    GeneralConfig general_config;
    REQUEST_FIELDS(GeneralCfg, REQUEST_FIELD(config_type), REQUEST_FIELD(general_config))
  };
  struct Tags {
    // The upper-case member names match the answer's keys as written, which REQUEST_FIELD
    // requires.
    EmptyTag AVATAR_LAYER;
    GeneralCfg GENERAL_CFG;
    EmptyTag PENDENT_LAYER;
    EmptyTag ICON_LAYER;
    REQUEST_FIELDS(Tags, REQUEST_FIELD(AVATAR_LAYER), REQUEST_FIELD(GENERAL_CFG), REQUEST_FIELD(PENDENT_LAYER),
                   REQUEST_FIELD(ICON_LAYER))
  };
  struct LayerConfig {
    bool is_critical = false;
    Tags tags;
    REQUEST_FIELDS(LayerConfig, REQUEST_FIELD(is_critical), REQUEST_FIELD(tags))
  };
  struct Remote {
    std::string bfs_style;
    std::string url;
    REQUEST_FIELDS(Remote, REQUEST_FIELD(bfs_style), REQUEST_FIELD(url))
  };
  struct ImageSrc {
    int64_t placeholder = 0;
    Remote remote;
    int64_t src_type = 0;
    int64_t local = 0;
    REQUEST_FIELDS(ImageSrc, REQUEST_FIELD(placeholder), REQUEST_FIELD(remote), REQUEST_FIELD(src_type),
                   REQUEST_FIELD(local))
  };
  struct ResImage {
    ImageSrc image_src;
    REQUEST_FIELDS(ResImage, REQUEST_FIELD(image_src))
  };
  struct Resource {
    ResImage res_image;
    int64_t res_type = 0;
    REQUEST_FIELDS(Resource, REQUEST_FIELD(res_image), REQUEST_FIELD(res_type))
  };
  struct Layer {
    GeneralSpec general_spec;
    LayerConfig layer_config;
    Resource resource;
    bool visible = false;
    REQUEST_FIELDS(Layer, REQUEST_FIELD(general_spec), REQUEST_FIELD(layer_config), REQUEST_FIELD(resource),
                   REQUEST_FIELD(visible))
  };
  struct FallbackLayers {
    bool is_critical_group = false;
    // Empty when the answer gives no layers; each Layer's visible flag is read as given, with no
    // filtering here.
    std::vector<Layer> layers;
    REQUEST_FIELDS(FallbackLayers, REQUEST_FIELD(is_critical_group), REQUEST_FIELD(layers))
  };
  struct Avatar {
    Size container_size;
    FallbackLayers fallback_layers;
    // mid is a string here, while DynamicAuthor::mid is an int64_t; the two come from different
    // keys at different depths and are decoded apart.
    std::string mid;
    REQUEST_FIELDS(Avatar, REQUEST_FIELD(container_size), REQUEST_FIELD(fallback_layers), REQUEST_FIELD(mid))
  };
  struct Fan {
    std::string color;
    bool is_fan = false;
    std::string num_str;
    int64_t number = 0;
    REQUEST_FIELDS(Fan, REQUEST_FIELD(color), REQUEST_FIELD(is_fan), REQUEST_FIELD(num_str), REQUEST_FIELD(number))
  };
  struct Decorate {
    std::string card_url;
    Fan fan;
    int64_t id = 0;
    std::string jump_url;
    std::string name;
    int64_t type = 0;
    REQUEST_FIELDS(Decorate, REQUEST_FIELD(card_url), REQUEST_FIELD(fan), REQUEST_FIELD(id), REQUEST_FIELD(jump_url),
                   REQUEST_FIELD(name), REQUEST_FIELD(type))
  };
  struct OfficialVerify {
    std::string desc;
    int64_t type = 0;
    REQUEST_FIELDS(OfficialVerify, REQUEST_FIELD(desc), REQUEST_FIELD(type))
  };
  struct Pendant {
    int64_t expire = 0;
    std::string image;
    std::string image_enhance;
    std::string image_enhance_frame;
    std::string name;
    int64_t pid = 0;
    REQUEST_FIELDS(Pendant, REQUEST_FIELD(expire), REQUEST_FIELD(image), REQUEST_FIELD(image_enhance),
                   REQUEST_FIELD(image_enhance_frame), REQUEST_FIELD(name), REQUEST_FIELD(pid))
  };
  struct VipLabel {
    std::string bg_color;
    int64_t bg_style = 0;
    std::string border_color;
    std::string img_label_uri_hans;
    std::string img_label_uri_hans_static;
    std::string img_label_uri_hant;
    std::string img_label_uri_hant_static;
    std::string label_theme;
    std::string path;
    std::string text;
    std::string text_color;
    bool use_img_label = false;
    REQUEST_FIELDS(VipLabel, REQUEST_FIELD(bg_color), REQUEST_FIELD(bg_style), REQUEST_FIELD(border_color),
                   REQUEST_FIELD(img_label_uri_hans), REQUEST_FIELD(img_label_uri_hans_static),
                   REQUEST_FIELD(img_label_uri_hant), REQUEST_FIELD(img_label_uri_hant_static),
                   REQUEST_FIELD(label_theme), REQUEST_FIELD(path), REQUEST_FIELD(text), REQUEST_FIELD(text_color),
                   REQUEST_FIELD(use_img_label))
  };
  struct Vip {
    int64_t avatar_subscript = 0;
    std::string avatar_subscript_url;
    int64_t due_date = 0;
    VipLabel label;
    std::string nickname_color;
    int64_t status = 0;
    int64_t theme_type = 0;
    int64_t type = 0;
    REQUEST_FIELDS(Vip, REQUEST_FIELD(avatar_subscript), REQUEST_FIELD(avatar_subscript_url), REQUEST_FIELD(due_date),
                   REQUEST_FIELD(label), REQUEST_FIELD(nickname_color), REQUEST_FIELD(status),
                   REQUEST_FIELD(theme_type), REQUEST_FIELD(type))
  };

  Avatar avatar;
  Decorate decorate;
  std::string face;
  bool face_nft = false;
  // following is held as Any, so whatever type the answer gives it is kept without a fixed shape.
  Any following;
  std::string jump_url;
  std::string label;
  int64_t mid = 0;
  std::string name;
  OfficialVerify official_verify;
  Pendant pendant;
  std::string pub_action;
  std::string pub_location_text;
  std::string pub_time;
  // pub_ts is read as an integer and pub_time as text; nothing here checks that the two agree.
  int64_t pub_ts = 0;
  std::string type;
  Vip vip;
  REQUEST_FIELDS(DynamicAuthor, REQUEST_FIELD(avatar), REQUEST_FIELD(decorate), REQUEST_FIELD(face),
                 REQUEST_FIELD(face_nft), REQUEST_FIELD(following), REQUEST_FIELD(jump_url), REQUEST_FIELD(label),
                 REQUEST_FIELD(mid), REQUEST_FIELD(name), REQUEST_FIELD(official_verify), REQUEST_FIELD(pendant),
                 REQUEST_FIELD(pub_action), REQUEST_FIELD(pub_location_text), REQUEST_FIELD(pub_time),
                 REQUEST_FIELD(pub_ts), REQUEST_FIELD(type), REQUEST_FIELD(vip))
};

struct DynamicMore {
  struct ThreePointItem {
    std::string label;
    std::string type;
    REQUEST_FIELDS(ThreePointItem, REQUEST_FIELD(label), REQUEST_FIELD(type))
  };

  // Empty when the answer lists no items.
  std::vector<ThreePointItem> three_point_items;
  REQUEST_FIELDS(DynamicMore, REQUEST_FIELD(three_point_items))
};

// comment and forward share Count, while like uses Like, which adds status; all three carry a
// forbidden flag beside count.
struct DynamicStat {
  struct Count {
    int64_t count = 0;
    bool forbidden = false;
    REQUEST_FIELDS(Count, REQUEST_FIELD(count), REQUEST_FIELD(forbidden))
  };
  struct Like {
    int64_t count = 0;
    bool forbidden = false;
    bool status = false;
    REQUEST_FIELDS(Like, REQUEST_FIELD(count), REQUEST_FIELD(forbidden), REQUEST_FIELD(status))
  };

  Count comment;
  Count forward;
  Like like;
  REQUEST_FIELDS(DynamicStat, REQUEST_FIELD(comment), REQUEST_FIELD(forward), REQUEST_FIELD(like))
};

// One dynamic item, whose `module_dynamic` differs between the two records.
template <class ModuleDynamic>
struct DynamicItem {
  // Modules holds the four module parts of an item. Only module_dynamic takes the template
  // argument, so FeedSpaceResp::Item decodes a typed Major while DynamicV1DetailResp::Item keeps
  // major as Any. The other three parts use the shared types above.
  struct Modules {
    DynamicAuthor module_author;
    ModuleDynamic module_dynamic;
    DynamicMore module_more;
    DynamicStat module_stat;
    REQUEST_FIELDS(Modules, REQUEST_FIELD(module_author), REQUEST_FIELD(module_dynamic), REQUEST_FIELD(module_more),
                   REQUEST_FIELD(module_stat))
  };

  DynamicBasic basic;
  std::string id_str;
  Modules modules;
  std::string type;
  bool visible = false;
  // Inside the template, DynamicItem names the current instantiation, so each Item type gets a
  // field list of its own with the matching ModuleDynamic.
  REQUEST_FIELDS(DynamicItem, REQUEST_FIELD(basic), REQUEST_FIELD(id_str), REQUEST_FIELD(modules), REQUEST_FIELD(type),
                 REQUEST_FIELD(visible))
};

// Record of the FeedSpace answer: a page of dynamic items in data.items, each a DynamicItem built
// with the ModuleDynamic declared here, whose major is typed.
struct FeedSpaceResp {
  struct Emoji {
    std::string icon_url;
    int64_t size = 0;
    std::string text;
    int64_t type = 0;
    REQUEST_FIELDS(Emoji, REQUEST_FIELD(icon_url), REQUEST_FIELD(size), REQUEST_FIELD(text), REQUEST_FIELD(type))
  };
  // Unlike DynamicV1DetailResp::RichTextNode, this node carries an Emoji; when a node's answer has
  // no emoji object, its members stay at zero and empty.
  struct RichTextNode {
    std::string orig_text;
    std::string text;
    std::string type;
    Emoji emoji;
    std::string jump_url;
    REQUEST_FIELDS(RichTextNode, REQUEST_FIELD(orig_text), REQUEST_FIELD(text), REQUEST_FIELD(type),
                   REQUEST_FIELD(emoji), REQUEST_FIELD(jump_url))
  };
  struct Desc {
    std::vector<RichTextNode> rich_text_nodes;
    std::string text;
    REQUEST_FIELDS(Desc, REQUEST_FIELD(rich_text_nodes), REQUEST_FIELD(text))
  };
  // size is a double while height and width are integers; tags keeps its elements as Any.
  struct DrawItem {
    int64_t height = 0;
    double size = 0;
    std::string src;
    std::vector<Any> tags;
    int64_t width = 0;
    REQUEST_FIELDS(DrawItem, REQUEST_FIELD(height), REQUEST_FIELD(size), REQUEST_FIELD(src), REQUEST_FIELD(tags),
                   REQUEST_FIELD(width))
  };
  struct Draw {
    int64_t id = 0;
    std::vector<DrawItem> items;
    REQUEST_FIELDS(Draw, REQUEST_FIELD(id), REQUEST_FIELD(items))
  };
  // May be null in an answer, which leaves it at zero like any member.
  struct Major {
    // A null major thus reads as an empty type and an empty draw.items, so code that walks
    // draw.items needs no separate null check.
    Draw draw;
    std::string type;
    REQUEST_FIELDS(Major, REQUEST_FIELD(draw), REQUEST_FIELD(type))
  };
  struct ModuleDynamic {
    // additional and topic are held as Any, so this record does not fix their shape.
    Any additional;
    Desc desc;
    Major major;
    Any topic;
    REQUEST_FIELDS(ModuleDynamic, REQUEST_FIELD(additional), REQUEST_FIELD(desc), REQUEST_FIELD(major),
                   REQUEST_FIELD(topic))
  };
  using Item = DynamicItem<ModuleDynamic>;
  struct Data {
    bool has_more = false;
    // Empty when the page holds no items; offset beside it is kept as text, as the answer gives
    // it.
    std::vector<Item> items;
    std::string offset;
    std::string update_baseline;
    int64_t update_num = 0;
    REQUEST_FIELDS(Data, REQUEST_FIELD(has_more), REQUEST_FIELD(items), REQUEST_FIELD(offset),
                   REQUEST_FIELD(update_baseline), REQUEST_FIELD(update_num))
  };

  int64_t code = 0;
  std::string message;
  int64_t ttl = 0;
  Data data;
  REQUEST_FIELDS(FeedSpaceResp, REQUEST_FIELD(code), REQUEST_FIELD(message), REQUEST_FIELD(ttl), REQUEST_FIELD(data))
};

// Record of the DynamicV1Detail answer: one item in data.item rather than a list, with major left
// as Any, so no shape is assumed for it.
struct DynamicV1DetailResp {
  struct RichTextNode {
    std::string orig_text;
    std::string text;
    std::string type;
    std::string jump_url;
    REQUEST_FIELDS(RichTextNode, REQUEST_FIELD(orig_text), REQUEST_FIELD(text), REQUEST_FIELD(type),
                   REQUEST_FIELD(jump_url))
  };
  struct Desc {
    std::vector<RichTextNode> rich_text_nodes;
    std::string text;
    REQUEST_FIELDS(Desc, REQUEST_FIELD(rich_text_nodes), REQUEST_FIELD(text))
  };
  struct ModuleDynamic {
    Any additional;
    Desc desc;
    Any major;
    Any topic;
    REQUEST_FIELDS(ModuleDynamic, REQUEST_FIELD(additional), REQUEST_FIELD(desc), REQUEST_FIELD(major),
                   REQUEST_FIELD(topic))
  };
  using Item = DynamicItem<ModuleDynamic>;
  struct Data {
    // item is a single object, not a list as in FeedSpaceResp; an answer without it leaves every
    // member of item at zero or empty.
    Item item;
    REQUEST_FIELDS(Data, REQUEST_FIELD(item))
  };

  int64_t code = 0;
  std::string message;
  int64_t ttl = 0;
  Data data;
  REQUEST_FIELDS(DynamicV1DetailResp, REQUEST_FIELD(code), REQUEST_FIELD(message), REQUEST_FIELD(ttl),
                 REQUEST_FIELD(data))
};

// The answer of the login check ("/x/web-interface/nav"), which the account
// module sends on a client of its own.
struct NavResp {
  struct LevelInfo {
    int64_t current_level = 0;
    int64_t current_min = 0;
    int64_t current_exp = 0;
    // The experience that the next level needs: an integer below the top
    // level, and the text "--" at the top level (6), which has no next one.
    Any next_exp;
    REQUEST_FIELDS(LevelInfo, REQUEST_FIELD(current_level), REQUEST_FIELD(current_min), REQUEST_FIELD(current_exp),
                   REQUEST_FIELD(next_exp))
  };
  struct Official {
    int64_t role = 0;
    std::string title;
    std::string desc;
    int64_t type = 0;
    REQUEST_FIELDS(Official, REQUEST_FIELD(role), REQUEST_FIELD(title), REQUEST_FIELD(desc), REQUEST_FIELD(type))
  };
  // Data holds both official and officialVerify; the camelCase key officialVerify matches because
  // the member is spelt the same way.
  struct OfficialVerify {
    int64_t type = 0;
    std::string desc;
    REQUEST_FIELDS(OfficialVerify, REQUEST_FIELD(type), REQUEST_FIELD(desc))
  };
  struct Pendant {
    int64_t pid = 0;
    std::string name;
    std::string image;
    int64_t expire = 0;
    std::string image_enhance;
    std::string image_enhance_frame;
    REQUEST_FIELDS(Pendant, REQUEST_FIELD(pid), REQUEST_FIELD(name), REQUEST_FIELD(image), REQUEST_FIELD(expire),
                   REQUEST_FIELD(image_enhance), REQUEST_FIELD(image_enhance_frame))
  };
  // Same members as DynamicAuthor::VipLabel in another order, but a separate type, so one cannot
  // be assigned to the other.
  struct VipLabel {
    std::string path;
    std::string text;
    std::string label_theme;
    std::string text_color;
    int64_t bg_style = 0;
    std::string bg_color;
    std::string border_color;
    bool use_img_label = false;
    std::string img_label_uri_hans;
    std::string img_label_uri_hant;
    std::string img_label_uri_hans_static;
    std::string img_label_uri_hant_static;
    REQUEST_FIELDS(VipLabel, REQUEST_FIELD(path), REQUEST_FIELD(text), REQUEST_FIELD(label_theme),
                   REQUEST_FIELD(text_color), REQUEST_FIELD(bg_style), REQUEST_FIELD(bg_color),
                   REQUEST_FIELD(border_color), REQUEST_FIELD(use_img_label), REQUEST_FIELD(img_label_uri_hans),
                   REQUEST_FIELD(img_label_uri_hant), REQUEST_FIELD(img_label_uri_hans_static),
                   REQUEST_FIELD(img_label_uri_hant_static))
  };
  // Several members repeat flat ones in Data: type, status and due_date sit beside vipType,
  // vipStatus and vipDueDate, and label sits beside vip_label. Each is decoded from its own key,
  // so the copies are not checked against each other.
  struct Vip {
    int64_t type = 0;
    int64_t status = 0;
    int64_t due_date = 0;
    int64_t vip_pay_type = 0;
    int64_t theme_type = 0;
    VipLabel label;
    int64_t avatar_subscript = 0;
    std::string nickname_color;
    int64_t role = 0;
    std::string avatar_subscript_url;
    int64_t tv_vip_status = 0;
    int64_t tv_vip_pay_type = 0;
    int64_t tv_due_date = 0;
    REQUEST_FIELDS(Vip, REQUEST_FIELD(type), REQUEST_FIELD(status), REQUEST_FIELD(due_date),
                   REQUEST_FIELD(vip_pay_type), REQUEST_FIELD(theme_type), REQUEST_FIELD(label),
                   REQUEST_FIELD(avatar_subscript), REQUEST_FIELD(nickname_color), REQUEST_FIELD(role),
                   REQUEST_FIELD(avatar_subscript_url), REQUEST_FIELD(tv_vip_status), REQUEST_FIELD(tv_vip_pay_type),
                   REQUEST_FIELD(tv_due_date))
  };
  struct Wallet {
    int64_t mid = 0;
    // bcoin_balance is a double, unlike the integer coupon_balance, so a fractional value keeps
    // its fraction.
    double bcoin_balance = 0;
    int64_t coupon_balance = 0;
    int64_t coupon_due_time = 0;
    REQUEST_FIELDS(Wallet, REQUEST_FIELD(mid), REQUEST_FIELD(bcoin_balance), REQUEST_FIELD(coupon_balance),
                   REQUEST_FIELD(coupon_due_time))
  };
  struct WbiImg {
    std::string img_url;
    std::string sub_url;
    REQUEST_FIELDS(WbiImg, REQUEST_FIELD(img_url), REQUEST_FIELD(sub_url))
  };
  struct Data {
    // isLogin starts false. A record that Decoded leaves at zero, after a non-2xx status or a body
    // that fails to decode, therefore reads as not logged in.
    bool isLogin = false;
    int64_t email_verified = 0;
    std::string face;
    int64_t face_nft = 0;
    int64_t face_nft_type = 0;
    LevelInfo level_info;
    int64_t mid = 0;
    int64_t mobile_verified = 0;
    // money is a double, while moral and scores are integers.
    double money = 0;
    int64_t moral = 0;
    Official official;
    OfficialVerify officialVerify;
    Pendant pendant;
    int64_t scores = 0;
    std::string uname;
    int64_t vipDueDate = 0;
    int64_t vipStatus = 0;
    int64_t vipType = 0;
    int64_t vip_pay_type = 0;
    int64_t vip_theme_type = 0;
    VipLabel vip_label;
    int64_t vip_avatar_subscript = 0;
    std::string vip_nickname_color;
    Vip vip;
    Wallet wallet;
    bool has_shop = false;
    std::string shop_url;
    int64_t allowance_count = 0;
    int64_t answer_status = 0;
    int64_t is_senior_member = 0;
    WbiImg wbi_img;
    bool is_jury = false;
    REQUEST_FIELDS(Data, REQUEST_FIELD(isLogin), REQUEST_FIELD(email_verified), REQUEST_FIELD(face),
                   REQUEST_FIELD(face_nft), REQUEST_FIELD(face_nft_type), REQUEST_FIELD(level_info), REQUEST_FIELD(mid),
                   REQUEST_FIELD(mobile_verified), REQUEST_FIELD(money), REQUEST_FIELD(moral), REQUEST_FIELD(official),
                   REQUEST_FIELD(officialVerify), REQUEST_FIELD(pendant), REQUEST_FIELD(scores), REQUEST_FIELD(uname),
                   REQUEST_FIELD(vipDueDate), REQUEST_FIELD(vipStatus), REQUEST_FIELD(vipType),
                   REQUEST_FIELD(vip_pay_type), REQUEST_FIELD(vip_theme_type), REQUEST_FIELD(vip_label),
                   REQUEST_FIELD(vip_avatar_subscript), REQUEST_FIELD(vip_nickname_color), REQUEST_FIELD(vip),
                   REQUEST_FIELD(wallet), REQUEST_FIELD(has_shop), REQUEST_FIELD(shop_url),
                   REQUEST_FIELD(allowance_count), REQUEST_FIELD(answer_status), REQUEST_FIELD(is_senior_member),
                   REQUEST_FIELD(wbi_img), REQUEST_FIELD(is_jury))
  };

  int64_t code = 0;
  std::string message;
  int64_t ttl = 0;
  Data data;
  REQUEST_FIELDS(NavResp, REQUEST_FIELD(code), REQUEST_FIELD(message), REQUEST_FIELD(ttl), REQUEST_FIELD(data))
};

}  // namespace request

#endif  // MODULE_REQUEST_API_H_
