#pragma once
// Fixtures of the panorama tests: XMP packets with GPano properties, JPEG files that carry them
// (FFmpeg writes the JPEG, the test adds the APP1 segments), synthetic ERP images and real ERP
// MP4 clips from FFmpeg's lavfi sources.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "image/codecs/image.h"
#include "image/test_support.h"

namespace tz::testing {

inline std::string gpano_attributes(const std::map<std::string, std::string>& props) {
  std::string attrs;
  for (const auto& [k, v] : props) attrs += " GPano:" + k + "=\"" + v + "\"";
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" "
         "xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\"" +
         attrs + "/></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

inline std::string gpano_elements(const std::map<std::string, std::string>& props) {
  std::string body;
  for (const auto& [k, v] : props) body += "<GPano:" + k + ">" + v + "</GPano:" + k + ">";
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" "
         "xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\">" +
         body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

inline std::map<std::string, std::string> full_erp_props(uint32_t w, uint32_t h) {
  return {{"ProjectionType", "equirectangular"},
          {"CroppedAreaLeftPixels", "0"},
          {"CroppedAreaTopPixels", "0"},
          {"CroppedAreaImageWidthPixels", std::to_string(w)},
          {"CroppedAreaImageHeightPixels", std::to_string(h)},
          {"FullPanoWidthPixels", std::to_string(w)},
          {"FullPanoHeightPixels", std::to_string(h)}};
}

inline std::string app1(std::string_view payload) {
  std::string seg = "\xFF\xE1";
  size_t len = payload.size() + 2;
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xFF);
  seg += payload;
  return seg;
}

inline std::string xmp_app1(std::string_view packet) {
  return app1(std::string("http://ns.adobe.com/xap/1.0/\0", 29) + std::string(packet));
}

// A little-endian EXIF block with one orientation entry.
inline std::string exif_orientation_block(uint16_t orientation) {
  std::string b("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  b += static_cast<char>(orientation & 0xFF);
  b += static_cast<char>(orientation >> 8);
  b += std::string(6, '\0');
  return b;
}

// A real JPEG of w × h from FFmpeg with `segments` inserted after its SOI marker.
inline std::string make_jpeg(uint32_t w, uint32_t h, const std::vector<std::string>& segments,
                             const std::string& colour = "blue") {
  static TempDir cache;  // FFmpeg's JPEGs, made once per size and colour
  auto tmp =
      cache.path() / ("ffmpeg-" + std::to_string(w) + "x" + std::to_string(h) + colour + ".jpg");
  if (!std::filesystem::exists(tmp)) {
    bool ok = make_lavfi_image(
        tmp, "color=c=" + colour + ":s=" + std::to_string(w) + "x" + std::to_string(h), "yuvj420p");
    EXPECT_TRUE(ok) << "ffmpeg could not write " << tmp;
  }
  std::string jpeg = read_bytes(tmp);
  std::string out = jpeg.substr(0, 2);
  for (const auto& s : segments) out += s;
  out += jpeg.substr(2);
  return out;
}

inline void write_jpeg(const std::filesystem::path& path, uint32_t w, uint32_t h,
                       const std::vector<std::string>& segments,
                       const std::string& colour = "blue") {
  write_bytes(path, make_jpeg(w, h, segments, colour));
}

// An RGBA ERP whose pixels take the colour of the dominant axis of their viewing direction:
// +z red, -z green, -x blue, +x yellow, -y (up) magenta, +y (down) cyan.
inline image::Image cube_colour_erp(uint32_t w, uint32_t h) {
  image::Image img = image::Image::blank(w, h, image::PixelLayout::Rgba8);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double lon = (x + 0.5) / w * 2 * M_PI - M_PI;
      double lat = (y + 0.5) / h * M_PI - M_PI / 2;
      double dx = std::cos(lat) * std::sin(lon), dy = std::sin(lat),
             dz = std::cos(lat) * std::cos(lon);
      std::array<uint8_t, 3> c;
      double ax = std::abs(dx), ay = std::abs(dy), az = std::abs(dz);
      if (az >= ax && az >= ay)
        c = dz > 0 ? std::array<uint8_t, 3>{255, 0, 0} : std::array<uint8_t, 3>{0, 255, 0};
      else if (ax >= ay)
        c = dx < 0 ? std::array<uint8_t, 3>{0, 0, 255} : std::array<uint8_t, 3>{255, 255, 0};
      else
        c = dy < 0 ? std::array<uint8_t, 3>{255, 0, 255} : std::array<uint8_t, 3>{0, 255, 255};
      for (unsigned k = 0; k < 3; ++k) img.set_sample(x, y, k, c[k]);
      img.set_sample(x, y, 3, 255);
    }
  return img;
}

inline void write_png(const std::filesystem::path& path, const image::Image& img) {
  auto r = image::save_image(path, img);
  ASSERT_TRUE(r) << r.error().text;
}

}  // namespace tz::testing
