// The SVGA animation schema: the file is registered whole with every type,
// field number and name of the animation format, in declaration order; its
// messages encode to bytes assembled by hand from the wire format, with
// 32-bit floats, one member of the oneof `args` at a time and any key or
// value in the map `images`.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "proto/svga/svga.pb.h"
#include "support/schema_census.h"
#include "support/wire_cases.h"

namespace {

namespace svga = com::opensource::svga;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using testing_support::Bytes;
using testing_support::ExpectFileCensus;
using testing_support::ExpectWireCases;
using testing_support::Share;
using testing_support::WireCase;

constexpr char kFile[] = "proto/svga/svga.proto";
constexpr char kPackage[] = "com.opensource.svga";

const FileDescriptor* SvgaFile() { return DescriptorPool::generated_pool()->FindFileByName(kFile); }

// A type's name inside the package: "ShapeEntity.ShapeStyle.RGBAColor".
std::string LocalName(const std::string& full_name) {
  const std::string prefix = std::string(kPackage) + ".";
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// A field as one line: number, name and type, with "repeated", "map<K, V>"
// and ", oneof NAME" where they apply.
std::string Row(const FieldDescriptor& field) {
  auto type = [](const FieldDescriptor& f) -> std::string {
    if (f.message_type() != nullptr) return LocalName(f.message_type()->full_name());
    if (f.enum_type() != nullptr) return LocalName(f.enum_type()->full_name());
    return f.type_name();
  };
  std::string row = std::to_string(field.number()) + " " + field.name() + " ";
  if (field.is_map()) {
    row += "map<" + type(*field.message_type()->map_key()) + ", " + type(*field.message_type()->map_value()) + ">";
  } else {
    row += (field.is_repeated() ? "repeated " : "") + type(field);
  }
  if (field.real_containing_oneof() != nullptr) row += ", oneof " + field.real_containing_oneof()->name();
  return row;
}

struct Declared {
  std::string name;
  std::vector<std::string> rows;
};

// Every message type of `message` and below, outer before nested, each in
// declaration order; enumerations likewise, each with "NAME = number" rows.
void Walk(const Descriptor& message, std::vector<Declared>& messages, std::vector<Declared>& enums) {
  Declared declared{LocalName(message.full_name()), {}};
  for (int i = 0; i < message.field_count(); ++i) declared.rows.push_back(Row(*message.field(i)));
  messages.push_back(std::move(declared));
  for (int i = 0; i < message.enum_type_count(); ++i) {
    const EnumDescriptor& e = *message.enum_type(i);
    Declared values{LocalName(e.full_name()), {}};
    for (int v = 0; v < e.value_count(); ++v) {
      values.rows.push_back(e.value(v)->name() + " = " + std::to_string(e.value(v)->number()));
    }
    enums.push_back(std::move(values));
  }
  for (int i = 0; i < message.nested_type_count(); ++i) Walk(*message.nested_type(i), messages, enums);
}

void ExpectDeclared(const std::vector<Declared>& got, const std::vector<Declared>& want) {
  std::vector<std::string> got_names;
  std::vector<std::string> want_names;
  for (const Declared& d : got) got_names.push_back(d.name);
  for (const Declared& d : want) want_names.push_back(d.name);
  ASSERT_EQ(got_names, want_names);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rows, want[i].rows) << got[i].name;
}

// Every enumeration is nested; 13 messages and the map entry of `images`.
TEST(SvgaSchema, FileIsRegisteredWithItsPackageAndNoImports) {
  ExpectFileCensus(
      {kFile, kPackage, {}, {.messages = 8, .nested_messages = 5, .maps = 1, .nested_enums = 3, .oneofs = 1}, 14});
}

// Declaration order fixes each type's path in the file. Each message's rows
// are its fields in declaration order (ShapeEntity has no fields 5 to 9).
TEST(SvgaSchema, EveryTypeStandsInDeclarationOrderWithItsFields) {
  const FileDescriptor* file = SvgaFile();
  ASSERT_NE(file, nullptr);
  std::vector<Declared> messages;
  std::vector<Declared> enums;
  for (int i = 0; i < file->message_type_count(); ++i) Walk(*file->message_type(i), messages, enums);

  const std::vector<std::string> rect = {"1 x float", "2 y float", "3 width float", "4 height float"};
  const std::vector<std::string> color = {"1 r float", "2 g float", "3 b float", "4 a float"};
  ExpectDeclared(
      messages,
      {
          {"MovieParams", {"1 viewBoxWidth float", "2 viewBoxHeight float", "3 fps int32", "4 frames int32"}},
          {"SpriteEntity", {"1 imageKey string", "2 frames repeated FrameEntity", "3 matteKey string"}},
          {"AudioEntity",
           {"1 audioKey string", "2 startFrame int32", "3 endFrame int32", "4 startTime int32", "5 totalTime int32"}},
          {"Layout", rect},
          {"Transform", {"1 a float", "2 b float", "3 c float", "4 d float", "5 tx float", "6 ty float"}},
          {"ShapeEntity",
           {"1 type ShapeEntity.ShapeType", "2 shape ShapeEntity.ShapeArgs, oneof args",
            "3 rect ShapeEntity.RectArgs, oneof args", "4 ellipse ShapeEntity.EllipseArgs, oneof args",
            "10 styles ShapeEntity.ShapeStyle", "11 transform Transform"}},
          {"ShapeEntity.ShapeArgs", {"1 d string"}},
          {"ShapeEntity.RectArgs",
           {"1 x float", "2 y float", "3 width float", "4 height float", "5 cornerRadius float"}},
          {"ShapeEntity.EllipseArgs", {"1 x float", "2 y float", "3 radiusX float", "4 radiusY float"}},
          {"ShapeEntity.ShapeStyle",
           {"1 fill ShapeEntity.ShapeStyle.RGBAColor", "2 stroke ShapeEntity.ShapeStyle.RGBAColor",
            "3 strokeWidth float", "4 lineCap ShapeEntity.ShapeStyle.LineCap",
            "5 lineJoin ShapeEntity.ShapeStyle.LineJoin", "6 miterLimit float", "7 lineDashI float",
            "8 lineDashII float", "9 lineDashIII float"}},
          {"ShapeEntity.ShapeStyle.RGBAColor", color},
          {"FrameEntity",
           {"1 alpha float", "2 layout Layout", "3 transform Transform", "4 clipPath string",
            "5 shapes repeated ShapeEntity"}},
          {"MovieEntity",
           {"1 version string", "2 params MovieParams", "3 images map<string, bytes>",
            "4 sprites repeated SpriteEntity", "5 audios repeated AudioEntity"}},
          // The entry of `images` is registered as a message type of its own.
          {"MovieEntity.ImagesEntry", {"1 key string", "2 value bytes"}},
      });
  ExpectDeclared(
      enums,
      {
          {"ShapeEntity.ShapeType", {"SHAPE = 0", "RECT = 1", "ELLIPSE = 2", "KEEP = 3"}},
          {"ShapeEntity.ShapeStyle.LineCap", {"LineCap_BUTT = 0", "LineCap_ROUND = 1", "LineCap_SQUARE = 2"}},
          {"ShapeEntity.ShapeStyle.LineJoin", {"LineJoin_MITER = 0", "LineJoin_ROUND = 1", "LineJoin_BEVEL = 2"}},
      });

  // The rows name the one oneof; no other message declares one.
  int oneofs = 0;
  for (const Declared& d : messages) {
    oneofs += DescriptorPool::generated_pool()
                  ->FindMessageTypeByName(std::string(kPackage) + "." + d.name)
                  ->real_oneof_decl_count();
  }
  EXPECT_EQ(oneofs, 1);
  EXPECT_TRUE(
      file->FindMessageTypeByName("MovieEntity")->FindFieldByName("images")->message_type()->options().map_entry());
}

TEST(SvgaSchema, TextFormNamesFieldsAndValuesAsDeclared) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  svga::MovieParams params;
  params.set_viewboxwidth(1.5f);
  params.set_viewboxheight(2);
  svga::ShapeEntity::ShapeStyle style;
  style.set_linecap(svga::ShapeEntity::ShapeStyle::LineCap_ROUND);
  style.set_linejoin(svga::ShapeEntity::ShapeStyle::LineJoin_BEVEL);
  style.set_linedashiii(3);
  svga::ShapeEntity shape;
  shape.set_type(svga::ShapeEntity::KEEP);
  shape.mutable_rect()->set_cornerradius(4);
  svga::SpriteEntity sprite;
  sprite.set_imagekey("img");
  sprite.add_frames()->set_clippath("M0");
  svga::AudioEntity audio;
  audio.set_audiokey("snd");
  audio.set_totaltime(9);
  for (const Case& c : std::vector<Case>{
           {"movie params", params.ShortDebugString(), "viewBoxWidth: 1.5 viewBoxHeight: 2"},
           {"shape style", style.ShortDebugString(), "lineCap: LineCap_ROUND lineJoin: LineJoin_BEVEL lineDashIII: 3"},
           {"shape", shape.ShortDebugString(), "type: KEEP rect { cornerRadius: 4 }"},
           {"sprite", sprite.ShortDebugString(), "imageKey: \"img\" frames { clipPath: \"M0\" }"},
           {"audio", audio.ShortDebugString(), "audioKey: \"snd\" totalTime: 9"},
       }) {
    EXPECT_EQ(c.text, c.want) << c.name;
  }
}

// 1.0f is 00 00 80 3f, 0.5f 00 00 00 3f, 2.0f 00 00 00 40 (little endian).
std::vector<WireCase> FloatWireCases() {
  std::vector<WireCase> cases;
  cases.push_back({"transform of six zeros", Share(svga::Transform()), ""});

  svga::Transform zeros;
  zeros.set_a(0);
  zeros.set_b(0);
  zeros.set_c(0);
  zeros.set_d(0);
  zeros.set_tx(0);
  zeros.set_ty(0);
  cases.push_back({"transform of six zeros set one by one", Share(zeros), ""});

  svga::Transform ones;
  ones.set_a(1);
  ones.set_b(1);
  ones.set_c(1);
  ones.set_d(1);
  ones.set_tx(1);
  ones.set_ty(1);
  cases.push_back({"transform of six ones, each a 32-bit field", Share(ones),
                   Bytes("\x0d\x00\x00\x80\x3f"
                         "\x15\x00\x00\x80\x3f"
                         "\x1d\x00\x00\x80\x3f"
                         "\x25\x00\x00\x80\x3f"
                         "\x2d\x00\x00\x80\x3f"
                         "\x35\x00\x00\x80\x3f")});

  svga::Transform tenth;
  tenth.set_ty(0.1f);
  cases.push_back({"a tenth as its nearest 32-bit value", Share(tenth), Bytes("\x35\xcd\xcc\xcc\x3d")});

  svga::MovieParams params;
  params.set_viewboxwidth(-1);
  params.set_fps(20);
  params.set_frames(300);
  cases.push_back({"movie params mix floats and varints", Share(params),
                   Bytes("\x0d\x00\x00\x80\xbf"
                         "\x18\x14"
                         "\x20\xac\x02")});

  svga::ShapeEntity::ShapeStyle style;
  style.mutable_fill()->set_a(1);
  style.set_strokewidth(2);
  style.set_miterlimit(0.5f);
  style.set_linedashi(1);
  style.set_linedashii(2);
  style.set_linedashiii(0.5f);
  cases.push_back({"style with its three dash values", Share(style),
                   Bytes("\x0a\x05\x25\x00\x00\x80\x3f"
                         "\x1d\x00\x00\x00\x40"
                         "\x35\x00\x00\x00\x3f"
                         "\x3d\x00\x00\x80\x3f"
                         "\x45\x00\x00\x00\x40"
                         "\x4d\x00\x00\x00\x3f")});

  // A frame with one ellipse whose style and transform follow the gap after
  // field 4: styles is field 10 (tag 52), transform field 11 (tag 5a).
  svga::FrameEntity frame;
  frame.set_alpha(0.5f);
  frame.set_clippath("M");
  svga::ShapeEntity* shape = frame.add_shapes();
  shape->set_type(svga::ShapeEntity::ELLIPSE);
  shape->mutable_ellipse()->set_radiusy(1);
  shape->mutable_styles()->mutable_stroke()->set_r(1);
  shape->mutable_styles()->set_linejoin(svga::ShapeEntity::ShapeStyle::LineJoin_BEVEL);
  shape->mutable_transform()->set_tx(2);
  cases.push_back({"frame with an ellipse", Share(frame),
                   Bytes("\x0d\x00\x00\x00\x3f"
                         "\x22\x01"
                         "M"
                         "\x2a\x1b"
                         "\x08\x02"
                         "\x22\x05\x25\x00\x00\x80\x3f"
                         "\x52\x09\x12\x05\x0d\x00\x00\x80\x3f\x28\x02"
                         "\x5a\x05\x2d\x00\x00\x00\x40")});
  return cases;
}

TEST(SvgaWire, FloatsTravelAsThirtyTwoBitValuesAndZerosAsNothing) { ExpectWireCases(FloatWireCases()); }

// A KEEP shape holds no arguments; the three members of `args` replace one
// another when set and when read.
TEST(SvgaWire, ShapeHoldsAtMostOneMemberOfArgs) {
  svga::ShapeEntity keep;
  keep.set_type(svga::ShapeEntity::KEEP);
  ExpectWireCases({{"keep without arguments", Share(keep), Bytes("\x08\x03")}});
  EXPECT_TRUE(keep.IsInitialized());
  EXPECT_EQ(keep.args_case(), svga::ShapeEntity::ARGS_NOT_SET);
  EXPECT_FALSE(keep.has_shape() || keep.has_rect() || keep.has_ellipse());
  EXPECT_EQ(keep.shape().d(), "");
  EXPECT_EQ(keep.rect().cornerradius(), 0);
  EXPECT_EQ(keep.ellipse().radiusx(), 0);

  struct Case {
    std::string name;
    std::string bytes;
    svga::ShapeEntity::ArgsCase want;
    std::string reencoded;
  };
  // rect {x: 1}, ellipse {radiusX: 2} and shape {d: "M0"}.
  const std::string rect = Bytes("\x1a\x05\x0d\x00\x00\x80\x3f");
  const std::string ellipse = Bytes("\x22\x05\x1d\x00\x00\x00\x40");
  const std::string path = Bytes(
      "\x12\x04\x0a\x02"
      "M0");
  for (const Case& c : std::vector<Case>{
           {"rect then ellipse", rect + ellipse, svga::ShapeEntity::kEllipse, ellipse},
           {"ellipse then rect", ellipse + rect, svga::ShapeEntity::kRect, rect},
           {"rect, path, then the type", rect + path + Bytes("\x08\x01"), svga::ShapeEntity::kShape,
            Bytes("\x08\x01") + path},
       }) {
    SCOPED_TRACE(c.name);
    svga::ShapeEntity decoded;
    ASSERT_TRUE(decoded.ParseFromString(c.bytes));
    EXPECT_EQ(decoded.args_case(), c.want);
    EXPECT_EQ(decoded.has_rect(), c.want == svga::ShapeEntity::kRect);
    EXPECT_EQ(decoded.has_ellipse(), c.want == svga::ShapeEntity::kEllipse);
    EXPECT_EQ(decoded.has_shape(), c.want == svga::ShapeEntity::kShape);
    EXPECT_EQ(decoded.SerializeAsString(), c.reencoded);
  }

  svga::ShapeEntity shape;
  shape.set_type(svga::ShapeEntity::RECT);
  shape.mutable_rect()->set_width(5);
  shape.mutable_shape()->set_d("M0");
  EXPECT_EQ(shape.args_case(), svga::ShapeEntity::kShape);
  EXPECT_FALSE(shape.has_rect());
  EXPECT_EQ(shape.rect().width(), 0) << "the dropped rect reads as absent";
  EXPECT_EQ(shape.type(), svga::ShapeEntity::RECT) << "the type is no part of the oneof";
  EXPECT_EQ(shape.SerializeAsString(), Bytes("\x08\x01") + path);
}

TEST(SvgaWire, ImagesTakeEmptyKeysAndEmptyBytes) {
  // One-entry maps, whose bytes are fixed: the entry always carries its key
  // (field 1) and its value (field 2).
  std::vector<WireCase> cases;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"", "\x89PNG"}, {"k", ""}, {"", ""}, {"img_0", Bytes("\x00\xff")}}) {
    svga::MovieEntity movie;
    (*movie.mutable_images())[key] = value;
    std::string entry =
        std::string("\x0a") + static_cast<char>(key.size()) + key + "\x12" + static_cast<char>(value.size()) + value;
    cases.push_back({"key \"" + key + "\" with " + std::to_string(value.size()) + " bytes", Share(movie),
                     std::string("\x1a") + static_cast<char>(entry.size()) + entry});
  }
  ExpectWireCases(cases);

  // Entries from an encoder that leaves out zero keys and values, and a key
  // given twice.
  svga::MovieEntity movie;
  ASSERT_TRUE(
      movie.ParseFromString(Bytes("\x1a\x03\x12\x01"
                                  "a"  // key left out
                                  "\x1a\x03\x0a\x01"
                                  "k"         // value left out
                                  "\x1a\x00"  // both left out
                                  "\x1a\x06\x0a\x01"
                                  "j"
                                  "\x12\x01"
                                  "1"
                                  "\x1a\x06\x0a\x01"
                                  "j"
                                  "\x12\x01"
                                  "2")));
  ASSERT_EQ(movie.images().size(), 3u);
  EXPECT_EQ(movie.images().at(""), "") << "the later entry without key replaces the first";
  EXPECT_EQ(movie.images().at("k"), "");
  EXPECT_EQ(movie.images().at("j"), "2");

  svga::MovieEntity again;
  ASSERT_TRUE(again.ParseFromString(movie.SerializeAsString()));
  using Images = std::map<std::string, std::string>;
  EXPECT_EQ(Images(again.images().begin(), again.images().end()), Images(movie.images().begin(), movie.images().end()));
}

TEST(SvgaWire, NumbersTheSchemaDoesNotDeclareSurviveARoundTrip) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string reencoded;
  };
  for (const Case& c : std::vector<Case>{
           {"field 5 in the gap of ShapeEntity", Bytes("\x28\x01\x08\x01"), Bytes("\x08\x01\x28\x01")},
           {"field 9 in the gap of ShapeEntity",
            Bytes("\x4a\x01"
                  "x"),
            Bytes("\x4a\x01"
                  "x")},
           {"a shape type past KEEP", Bytes("\x08\x07"), Bytes("\x08\x07")},
       }) {
    SCOPED_TRACE(c.name);
    svga::ShapeEntity shape;
    ASSERT_TRUE(shape.ParseFromString(c.bytes));
    EXPECT_EQ(shape.args_case(), svga::ShapeEntity::ARGS_NOT_SET);
    EXPECT_EQ(shape.SerializeAsString(), c.reencoded);
  }

  svga::ShapeEntity shape;
  ASSERT_TRUE(shape.ParseFromString(Bytes("\x08\x07")));
  EXPECT_EQ(static_cast<int>(shape.type()), 7);
  EXPECT_EQ(shape.ShortDebugString(), "type: 7");
  svga::ShapeEntity::ShapeStyle style;
  ASSERT_TRUE(style.ParseFromString(Bytes("\x20\x03\x28\x03")));
  EXPECT_EQ(style.ShortDebugString(), "lineCap: 3 lineJoin: 3");
}

}  // namespace
