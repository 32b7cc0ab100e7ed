/*
 * Turns PNG, JPEG or TIFF bytes into one packed pixel buffer, top row first, and works on that
 * buffer: depth and channel conversion, EXIF orientation, Lanczos resizing and PNG output. A file
 * is read whole and passed to the in-memory path, which picks a decoder from the leading bytes;
 * the decoder checks the stated size against the limit before it allocates pixels. PNG and JPEG
 * decoding only report the EXIF orientation, so turning the picture upright is a separate step for
 * the caller. libpng and libjpeg signal errors by longjmp, which dictates where objects are
 * declared and when a jump may happen.
 */
#include "image/codecs/image.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "image/metadata/exif.h"
#include "image/codecs/png_chunks.h"

namespace tz::image {
namespace {

ImageError err(ImageError::Kind k, std::string text) {
  return ImageError{k, std::move(text), {}};
}
std::unexpected<ImageError> fail_img(ImageError::Kind k, std::string text) {
  return std::unexpected(err(k, std::move(text)));
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

}  // namespace

// The first comparison guarantees that w * bytes_per_pixel fits within the limit, so the product
// in the second cannot overflow or be zero. With a limit of 100 and 3 bytes a pixel, w may be at
// most 33; for w = 10, h may be at most 100 / 30 = 3. bytes_per_pixel must not be zero.
ImageStatus check_decode_limit(uint64_t w, uint64_t h, uint64_t bytes_per_pixel, uint64_t limit) {
  if (w == 0 || h == 0) return fail_img(ImageError::Kind::Decoding, "image has no pixels");
  // w and h are at most 2^32 each; the product of three factors can overflow, so divide.
  if (w > limit / bytes_per_pixel || h > limit / (w * bytes_per_pixel))
    return fail_img(
        ImageError::Kind::Limits,
        fmt::format("The image {}x{} exceeds the decoding memory limit of {} bytes", w, h, limit));
  return {};
}

namespace {

// ---- PNG decoding -------------------------------------------------------------------------

struct PngRead {
  std::string_view bytes;
  size_t pos = 0;
  std::string error;
};

// pos never passes the end of bytes, so the subtraction cannot wrap. png_error does not return,
// which keeps the copy from running on short input.
void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (r->bytes.size() - r->pos < n) png_error(png, "unexpected end of file");
  std::memcpy(out, r->bytes.data() + r->pos, n);
  r->pos += n;
}
// Keeps the first message only. decode_png relies on this: it stores the limit text in error
// before raising its own "limit" error, and that text must survive. The jump lands in the setjmp
// branch of decode_png.
void png_on_error(png_structp png, png_const_charp msg) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  if (r && r->error.empty()) r->error = msg;
  png_longjmp(png, 1);
}
// Used for reading and writing alike. An empty handler is needed for silence, because libpng
// prints warnings to stderr when it is given none.
void png_on_warning(png_structp, png_const_charp) {}

// libpng's own ceilings for one read: no dimension beyond what the allocation limit could hold
// at one byte a pixel, at most this many ancillary chunks kept, and no single chunk allocation
// beyond the limit or 64 MiB. Chunk lengths are checked against the input before libpng starts.
constexpr png_uint_32 kPngChunkCacheMax = 256;

ImageResult<Decoded> decode_png(std::string_view bytes, uint64_t limit) {
  if (auto fault = png::chunk_overrun(bytes))
    return fail_img(ImageError::Kind::Decoding, "Format error decoding Png: " + *fault);
  PngRead io{bytes, 0, {}};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, png_on_error, png_on_warning);
  if (!png) return fail_img(ImageError::Kind::Decoding, "cannot create a PNG decoder");
  png_infop info = png_create_info_struct(png);
  // out and rows are declared before setjmp so that a jump does not skip their destructors; they
  // are released by the ordinary return from the error branch.
  Decoded out;
  out.format = ImageFormat::Png;
  Image& img = out.image;
  std::vector<png_bytep> rows;
  // Changed after setjmp and read after the jump, so it must be volatile; otherwise its value
  // there would be indeterminate.
  volatile bool limit_hit = false;
  // Every png_error raised below ends up here. limit_hit separates a picture that is too large
  // from one that is malformed, so the caller gets the matching error kind.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (limit_hit) return fail_img(ImageError::Kind::Limits, io.error);
    return fail_img(ImageError::Kind::Decoding,
                    fmt::format("Format error decoding Png: {}", io.error));
  }
  png_set_read_fn(png, &io, png_read_mem);
  // 0x7fffffff is the largest dimension PNG permits, and capping there also keeps a larger 64-bit
  // limit from being truncated by the cast.
  const auto side = static_cast<png_uint_32>(std::min<uint64_t>(limit, 0x7fffffff));
  png_set_user_limits(png, side, side);
  png_set_chunk_cache_max(png, kPngChunkCacheMax);
  png_set_chunk_malloc_max(png, std::min<uint64_t>(limit, 64u << 20));
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, nullptr, nullptr, nullptr);
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS);
  // The transforms have to be requested between png_read_info and png_read_update_info. Together
  // they leave only 8-bit or 16-bit samples and no palette: a 4-bit palette picture with tRNS
  // comes out as Rgba8, and a 2-bit gray value of 3 becomes 255.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples big-endian, while Image::sample copies them straight into a native
  // uint16_t; the swap gives little-endian order.
  if (depth == 16) png_set_swap(png);
  // Lets png_read_image merge the passes of an interlaced file into complete rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Asked after the update, so type and depth describe the rows libpng will deliver, not the ones
  // stored in the file.
  int ocolor = png_get_color_type(png, info);
  int odepth = png_get_bit_depth(png, info);
  bool wide = odepth == 16;
  switch (ocolor) {
    case PNG_COLOR_TYPE_GRAY:
      img.layout = wide ? PixelLayout::L16 : PixelLayout::L8;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      img.layout = wide ? PixelLayout::La16 : PixelLayout::La8;
      break;
    case PNG_COLOR_TYPE_RGB:
      img.layout = wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
      break;
    // With palettes already expanded, what remains here is RGB with alpha.
    default:
      img.layout = wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
      break;
  }
  {
    // No object with a destructor may be alive when png_error jumps out.
    auto ok = check_decode_limit(w, h, channels(img.layout) * bytes_per_sample(img.layout), limit);
    if (!ok) {
      limit_hit = true;
      io.error = ok.error().text;
    }
  }
  // Raising an error reuses the cleanup in the setjmp branch, which then returns io.error as a
  // Limits error.
  if (limit_hit) png_error(png, "limit");
  img.width = w;
  img.height = h;
  // Allocated only after the limit check. libpng writes through the row pointers without knowing
  // the buffer's size, so the layout chosen above must match its output exactly: ten Rgb16 pixels
  // need 60 bytes.
  img.data.resize(img.row_bytes() * h);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.data.data() + img.row_bytes() * y;
  png_read_image(png, rows.data());
  // Reads the chunks after the pixel data as well, so an eXIf chunk placed behind the image is
  // found by the lookup that follows.
  png_read_end(png, info);
  png_bytep exif = nullptr;
  png_uint_32 exif_len = 0;
  // The returned pointer refers to memory owned by info, so the orientation must be parsed before
  // the read struct is destroyed.
  if (png_get_eXIf_1(png, info, &exif_len, &exif) && exif && exif_len > 0)
    out.exif_orientation =
        exif_orientation_lenient(std::string_view(reinterpret_cast<const char*>(exif), exif_len));
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// ---- JPEG decoding ------------------------------------------------------------------------

struct JpegErr {
  // Must stay the first member: jpeg_on_error casts the jpeg_error_mgr pointer that libjpeg holds
  // back to JpegErr.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  std::string message;
};
// Replaces libjpeg's default handler, which ends the process. It must not return, and the text is
// formatted before the jump because the error branch destroys the decompressor.
void jpeg_on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  char buf[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, buf);
  e->message = buf;
  std::longjmp(e->jump, 1);
}
// Receives warnings and trace messages. Ignoring them means that data libjpeg can recover from
// still yields a picture; only errors reach jpeg_on_error.
void jpeg_on_message(j_common_ptr, int) {}

ImageResult<Decoded> decode_jpeg(std::string_view bytes, uint64_t limit) {
  jpeg_decompress_struct cinfo{};
  JpegErr jerr{};
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = jpeg_on_error;
  jerr.mgr.emit_message = jpeg_on_message;
  // Declared before setjmp for the same reason as in decode_png: the error branch returns normally
  // and so runs its destructor.
  Decoded out;
  out.format = ImageFormat::Jpeg;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return fail_img(ImageError::Kind::Decoding,
                    fmt::format("Format error decoding Jpeg: {}", jerr.message));
  }
  jpeg_create_decompress(&cinfo);
  // The memory manager exists only once jpeg_create_decompress has run. The field is a long, hence
  // the clamp for larger limits.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(limit, LONG_MAX));
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  // libjpeg drops APP1 segments unless told to keep them before the header is read. 0xFFFF covers
  // the longest segment a two-byte length can describe.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  // APP1 also carries other data such as XMP, so the Exif prefix is tested. The first match
  // decides and later blocks are ignored; the payload is handed over with its prefix.
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    std::string_view payload(reinterpret_cast<const char*>(m->data), m->data_length);
    if (m->marker == JPEG_APP0 + 1 && payload.starts_with(std::string_view("Exif\0\0", 6))) {
      out.exif_orientation = exif_orientation_lenient(payload);
      break;
    }
  }
  bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&cinfo);
    return fail_img(ImageError::Kind::Unsupported, "CMYK JPEG images are not supported");
  }
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  // Fills in the output size without starting decompression, so the limit can be checked before
  // libjpeg sets up its decoding buffers.
  jpeg_calc_output_dimensions(&cinfo);
  if (auto ok = check_decode_limit(cinfo.output_width, cinfo.output_height, gray ? 1 : 3, limit);
      !ok) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(ok.error());
  }
  jpeg_start_decompress(&cinfo);
  Image& img = out.image;
  img.width = cinfo.output_width;
  img.height = cinfo.output_height;
  img.layout = gray ? PixelLayout::L8 : PixelLayout::Rgb8;
  img.data.resize(img.row_bytes() * img.height);
  // jpeg_read_scanlines advances output_scanline, which therefore serves both as the loop counter
  // and as the index of the row to fill.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img.data.data() + img.row_bytes() * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// ---- TIFF decoding ------------------------------------------------------------------------

struct TiffMem {
  std::string_view bytes;
  toff_t pos = 0;
};
// Delivers what is left when less than n remains: at position 90 of 100, a request for 20 returns
// 10. tiff_seek may leave pos beyond the end, so that is tested before the subtraction, which
// would otherwise wrap.
tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  if (m->pos >= m->bytes.size()) return 0;
  size_t k = std::min<size_t>(static_cast<size_t>(n), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, k);
  m->pos += k;
  return static_cast<tsize_t>(k);
}
// Reports failure, as the picture is opened for reading only.
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
  return -1;
}
// toff_t is unsigned, so a backward offset arrives as a huge value and the addition wraps round to
// the intended position. The result is not clamped; tiff_read deals with positions past the end.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->bytes.size();
  m->pos = base + off;
  return m->pos;
}
// Nothing to release: the bytes belong to the caller and TiffMem lives on the stack of
// decode_tiff.
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<TiffMem*>(h)->bytes.size();
}
void tiff_silent(const char*, const char*, va_list) {}

ImageResult<Decoded> decode_tiff(std::string_view bytes, uint64_t limit) {
  // These handlers are global to libtiff, so setting them silences the library for the whole
  // process, not just this call.
  TIFFSetErrorHandler(tiff_silent);
  TIFFSetWarningHandler(tiff_silent);
  TiffMem mem{bytes};
  // The "m" in the mode turns memory mapping off, which is why no map and unmap callbacks are
  // supplied. mem must outlive the handle, since libtiff keeps its address.
  TIFF* t = TIFFClientOpen("memory", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close,
                           tiff_size, nullptr, nullptr);
  if (!t) return fail_img(ImageError::Kind::Decoding, "Format error decoding Tiff: cannot open");
  // The zeros matter: if a size tag is absent the variable stays 0, and check_decode_limit refuses
  // the picture as having no pixels.
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  // Four bytes a pixel whatever the file stores, because libtiff's RGBA reader turns gray, palette
  // and 16-bit pictures into 8-bit RGBA.
  if (auto ok = check_decode_limit(w, h, 4, limit); !ok) {
    TIFFClose(t);
    return std::unexpected(ok.error());
  }
  Decoded out;
  out.format = ImageFormat::Tiff;
  Image& img = out.image;
  img.width = w;
  img.height = h;
  img.layout = PixelLayout::Rgba8;
  img.data.resize(size_t{w} * h * 4);
  // The top-left orientation is requested explicitly, as the plain TIFFReadRGBAImage puts the
  // bottom row first. exif_orientation is not set on this path.
  int ok = TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<uint32_t*>(img.data.data()),
                                     ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  if (!ok)
    return fail_img(ImageError::Kind::Decoding, "Format error decoding Tiff: cannot read pixels");
  // TIFFReadRGBA packs ABGR in a native 32-bit word: on little-endian that is R, G, B, A bytes.
  return out;
}

// ---- helpers ------------------------------------------------------------------------------

uint16_t scale_down(uint16_t v16) {
  return static_cast<uint16_t>((v16 + 128) / 257);
}

}  // namespace

std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpeg:
      return "Jpeg";
    case ImageFormat::Png:
      return "Png";
    case ImageFormat::Tiff:
      return "Tiff";
  }
  return "";
}

// Needs only the first 8 bytes, and shorter input simply fails to match. For TIFF both byte orders
// of the classic header are accepted.
std::optional<ImageFormat> guess_format(std::string_view b) {
  if (b.starts_with(kPngSignature)) return ImageFormat::Png;
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
      static_cast<uint8_t>(b[2]) == 0xFF)
    return ImageFormat::Jpeg;
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4)))
    return ImageFormat::Tiff;
  return std::nullopt;
}

// Compares without regard to case, so "a.JPG" is Jpeg; a name without an extension gives no
// format. The cast to unsigned char is required because tolower is undefined for negative values.
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return ImageFormat::Png;
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
  if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
  return std::nullopt;
}

unsigned channels(PixelLayout l) {
  switch (l) {
    case PixelLayout::L8:
    case PixelLayout::L16:
      return 1;
    case PixelLayout::La8:
    case PixelLayout::La16:
      return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
      return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
      return 4;
  }
  return 0;
}
unsigned bytes_per_sample(PixelLayout l) {
  return is_16bit(l) ? 2 : 1;
}
bool has_alpha(PixelLayout l) {
  return channels(l) == 2 || channels(l) == 4;
}
bool is_16bit(PixelLayout l) {
  return l == PixelLayout::L16 || l == PixelLayout::La16 || l == PixelLayout::Rgb16 ||
         l == PixelLayout::Rgba16;
}

// resize already zeroes the buffer, so the loop is needed only for other values. fill goes into
// every channel including alpha, so a fill of 0 on a layout with alpha is fully transparent.
Image Image::blank(uint32_t w, uint32_t h, PixelLayout l, uint16_t fill) {
  Image img;
  img.width = w;
  img.height = h;
  img.layout = l;
  img.data.resize(img.row_bytes() * h);
  if (fill != 0) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (unsigned c = 0; c < channels(l); ++c) img.set_sample(x, y, c, fill);
  }
  return img;
}

// i counts samples, not bytes. In an Rgb16 picture 10 wide, x = 2, y = 1, c = 1 gives (10 + 2) * 3
// + 1 = 37, found at byte 74. memcpy avoids an unaligned read. Coordinates are not checked, so
// callers must keep them in range.
uint16_t Image::sample(uint32_t x, uint32_t y, unsigned c) const {
  size_t i = (size_t{y} * width + x) * channels(layout) + c;
  if (is_16bit(layout)) {
    uint16_t v;
    std::memcpy(&v, data.data() + i * 2, 2);
    return v;
  }
  return data[i];
}

// For 8-bit layouts only the low byte is kept, so 300 would be stored as 44; callers scale the
// value first, as convert does.
void Image::set_sample(uint32_t x, uint32_t y, unsigned c, uint16_t v) {
  size_t i = (size_t{y} * width + x) * channels(layout) + c;
  if (is_16bit(layout))
    std::memcpy(data.data() + i * 2, &v, 2);
  else
    data[i] = static_cast<uint8_t>(v);
}

ImageError ImageError::from_io(IoError e) {
  ImageError x;
  x.kind = Kind::Io;
  // The text must be taken before e is moved from on the next line.
  x.text = e.display();
  x.io = std::move(e);
  return x;
}

// Only I/O errors keep their structure; for other kinds the text survives and the kind is lost.
Error to_error(const ImageError& e) {
  if (e.kind == ImageError::Kind::Io) return Error::io(e.io);
  return Error::message(e.text);
}

ImageResult<Decoded> decode_memory(std::string_view bytes, uint64_t limit) {
  auto f = guess_format(bytes.substr(0, 8));
  if (!f)
    return fail_img(ImageError::Kind::Unsupported, "The image format could not be determined");
  switch (*f) {
    case ImageFormat::Png:
      return decode_png(bytes, limit);
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes, limit);
    case ImageFormat::Tiff:
      return decode_tiff(bytes, limit);
  }
  return fail_img(ImageError::Kind::Unsupported, "The image format could not be determined");
}

ImageResult<Decoded> decode_file(const std::filesystem::path& path, uint64_t limit) {
  // The compressed file is read whole; it is bounded by the limit too (no image of the pipeline
  // compresses to more than its decoded size).
  auto bytes = fs::read_file(path, limit);
  if (!bytes) {
    // An error that carries no IoError is wrapped as a custom one holding its displayed text, so
    // every read failure reaches the caller as kind Io.
    const IoError* io = bytes.error().io_error();
    return std::unexpected(
        ImageError::from_io(io ? *io : IoError::custom(bytes.error().display())));
  }
  return decode_memory(*bytes, limit);
}

// Each pixel is widened to RGBA at the source depth, then reduced to the target channels and
// depth. Missing alpha becomes opaque; surplus alpha is dropped without blending the colour. La8
// gray 100 converted to Rgb16 gives 25700 three times.
Image convert(const Image& img, PixelLayout to) {
  if (img.layout == to) return img;
  Image out = Image::blank(img.width, img.height, to);
  const unsigned sc = channels(img.layout), dc = channels(to);
  const bool s16 = is_16bit(img.layout), d16 = is_16bit(to);
  const uint16_t smax = s16 ? 65535 : 255;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      // Gather RGBA at the source depth.
      uint16_t r, g, b, a = smax;
      if (sc <= 2) {
        r = g = b = img.sample(x, y, 0);
        if (sc == 2) a = img.sample(x, y, 1);
      } else {
        r = img.sample(x, y, 0);
        g = img.sample(x, y, 1);
        b = img.sample(x, y, 2);
        if (sc == 4) a = img.sample(x, y, 3);
      }
      // Multiplying by 257 maps the ends of the range exactly, 0 to 0 and 255 to 65535.
      auto depth = [&](uint16_t v) -> uint16_t {
        if (s16 == d16) return v;
        return d16 ? static_cast<uint16_t>(v * 257) : scale_down(v);
      };
      uint16_t vals[4];
      if (dc <= 2) {
        // Gray sources are taken as they are; colour is weighted with factors that add up to 1, so
        // white stays white. Pure 8-bit red gives 0.299 * 255 = 76.2, stored as 76. The alpha
        // entry is filled even for one channel, and the final loop ignores it.
        uint16_t luma =
            sc <= 2 ? r : static_cast<uint16_t>(std::lround(0.299 * r + 0.587 * g + 0.114 * b));
        vals[0] = depth(luma);
        vals[1] = depth(a);
      } else {
        vals[0] = depth(r);
        vals[1] = depth(g);
        vals[2] = depth(b);
        vals[3] = depth(a);
      }
      for (unsigned c = 0; c < dc; ++c) out.set_sample(x, y, c, vals[c]);
    }
  }
  return out;
}

// Walks the output and looks up the source pixel for each position, so none is left unset. Values
// outside 2 to 8 return an unchanged copy. For o = 6 and a 4x3 source the output is 3x4, and its
// top-left pixel comes from (0, 2), the source's bottom-left.
Image apply_orientation(const Image& img, uint8_t o) {
  if (o < 2 || o > 8) return img;
  const bool swap = o >= 5;
  const uint32_t W = img.width, H = img.height;
  Image out = Image::blank(swap ? H : W, swap ? W : H, img.layout);
  const size_t px = channels(img.layout) * bytes_per_sample(img.layout);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      uint32_t sx = 0, sy = 0;
      switch (o) {
        case 2:
          sx = W - 1 - x;
          sy = y;
          break;  // flip horizontal
        case 3:
          sx = W - 1 - x;
          sy = H - 1 - y;
          break;  // rotate 180
        case 4:
          sx = x;
          sy = H - 1 - y;
          break;  // flip vertical
        case 5:
          sx = y;
          sy = x;
          break;  // transpose
        case 6:
          sx = y;
          sy = H - 1 - x;
          break;  // rotate 90 clockwise
        case 7:
          sx = W - 1 - y;
          sy = H - 1 - x;
          break;  // transverse
        case 8:
          sx = W - 1 - y;
          sy = x;
          break;  // rotate 270 clockwise
      }
      // Copies whole pixels as bytes, so one loop serves all depths and channel counts.
      std::memcpy(out.data.data() + (size_t{y} * out.width + x) * px,
                  img.data.data() + (size_t{sy} * W + sx) * px, px);
    }
  }
  return out;
}

namespace {

// The product of sinc(x) and sinc(x / 3), cut off at 3. The formula is 0 / 0 at the centre, where
// the limit value 1 is returned instead.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double pi = 3.14159265358979323846;
  return 3.0 * std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi * pi * x * x);
}

struct Taps {
  // For output position i, weights[i][k] applies to the source position start[i] + k.
  std::vector<uint32_t> start;
  std::vector<std::vector<double>> weights;
};

// Both sizes must be non-zero, which resize_lanczos3 ensures. When shrinking, the kernel is
// stretched by the ratio so that all covered source pixels contribute; when enlarging it keeps its
// width. For 8 to 4 the ratio is 2 and the support 6: output 0 is centred at 1.0, and its range -5
// to 7 is clipped to sources 0 to 6.
Taps make_taps(uint32_t src, uint32_t dst) {
  Taps t;
  t.start.resize(dst);
  t.weights.resize(dst);
  const double ratio = static_cast<double>(src) / static_cast<double>(dst);
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  for (uint32_t i = 0; i < dst; ++i) {
    double center = (i + 0.5) * ratio;
    auto lo = static_cast<int64_t>(std::floor(center - support));
    auto hi = static_cast<int64_t>(std::ceil(center + support));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, src);
    std::vector<double> w;
    double sum = 0;
    for (int64_t j = lo; j < hi; ++j) {
      double v = lanczos3((static_cast<double>(j) + 0.5 - center) / scale);
      w.push_back(v);
      sum += v;
    }
    // Clipping at the borders removes part of the kernel; dividing by the sum makes the weights
    // add up to 1 again, so flat areas keep their brightness right to the edge.
    if (sum != 0)
      for (auto& v : w) v /= sum;
    t.start[i] = static_cast<uint32_t>(lo);
    t.weights[i] = std::move(w);
  }
  return t;
}

}  // namespace

// Filters rows first and columns second, which costs far fewer products than a full
// two-dimensional kernel. Alpha is filtered like any other channel, without premultiplying the
// colour.
Image resize_lanczos3(const Image& img, uint32_t width, uint32_t height) {
  if (width == img.width && height == img.height) return img;
  if (width == 0 || height == 0 || img.width == 0 || img.height == 0)
    return Image::blank(width, height, img.layout);
  const unsigned nc = channels(img.layout);
  const double maxv = is_16bit(img.layout) ? 65535.0 : 255.0;
  Taps hx = make_taps(img.width, width), vy = make_taps(img.height, height);
  // Horizontal pass into doubles, then the vertical pass with rounding and clamping.
  std::vector<double> mid(size_t{width} * img.height * nc);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < nc; ++c) {
        double acc = 0;
        const auto& w = hx.weights[x];
        for (size_t k = 0; k < w.size(); ++k)
          acc += w[k] * img.sample(hx.start[x] + static_cast<uint32_t>(k), y, c);
        // mid has the new width but still the old height. Values are kept unrounded and may leave
        // the sample range, so precision is lost only once, at the end.
        mid[(size_t{y} * width + x) * nc + c] = acc;
      }
  Image out = Image::blank(width, height, img.layout);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < nc; ++c) {
        double acc = 0;
        const auto& w = vy.weights[y];
        for (size_t k = 0; k < w.size(); ++k)
          acc += w[k] * mid[((size_t{vy.start[y]} + k) * width + x) * nc + c];
        // The kernel has negative lobes, so sharp edges can overshoot below 0 or above maxv;
        // without the clamp the conversion to an integer sample would go wrong there.
        out.set_sample(x, y, c, static_cast<uint16_t>(std::clamp(std::round(acc), 0.0, maxv)));
      }
  return out;
}

// ---- PNG encoding -------------------------------------------------------------------------

namespace {
struct PngWrite {
  const ByteSink* sink;
  // Holds the sink's own error, which encode_png returns in preference to libpng's generic "write
  // failed".
  std::optional<ImageError> sink_error;
  std::string error;
};
void png_write_cb(png_structp png, png_bytep data, png_size_t n) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  bool failed = false;
  {
    // The result must be gone before png_error jumps out of this frame.
    auto r = (*w->sink)(std::string_view(reinterpret_cast<const char*>(data), n));
    if (!r) {
      w->sink_error = r.error();
      failed = true;
    }
  }
  if (failed) png_error(png, "write failed");
}
void png_flush_cb(png_structp) {}
void png_write_on_error(png_structp png, png_const_charp msg) {
  auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
  if (w) w->error = msg;
  png_longjmp(png, 1);
}
}  // namespace

// Output reaches the sink piece by piece while encoding runs, so a sink may already have received
// data when an error is returned.
ImageStatus encode_png(const Image& img, const ByteSink& sink) {
  if (img.width == 0 || img.height == 0)
    return fail_img(ImageError::Kind::Encoding, "cannot encode an empty image");
  PngWrite io{&sink, std::nullopt, {}};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, png_write_on_error, png_on_warning);
  if (!png) return fail_img(ImageError::Kind::Encoding, "cannot create a PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (io.sink_error) return std::unexpected(*io.sink_error);
    return fail_img(ImageError::Kind::Encoding, fmt::format("Encoding error: {}", io.error));
  }
  png_set_write_fn(png, &io, png_write_cb, png_flush_cb);
  int color = 0;
  switch (channels(img.layout)) {
    case 1:
      color = PNG_COLOR_TYPE_GRAY;
      break;
    case 2:
      color = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case 3:
      color = PNG_COLOR_TYPE_RGB;
      break;
    default:
      color = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
  }
  png_set_IHDR(png, info, img.width, img.height, is_16bit(img.layout) ? 16 : 8, color,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Requested after png_write_info and before the first row. It is the counterpart of the swap in
  // decode_png: native little-endian samples become PNG's big-endian ones.
  if (is_16bit(img.layout)) png_set_swap(png);
  for (uint32_t y = 0; y < img.height; ++y)
    png_write_row(png, const_cast<png_bytep>(img.data.data() + img.row_bytes() * y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return {};
}

ImageResult<std::string> encode_png_to_string(const Image& img) {
  std::string out;
  ByteSink sink = [&](std::string_view b) -> ImageStatus {
    out.append(b);
    return {};
  };
  auto r = encode_png(img, sink);
  if (!r) return std::unexpected(r.error());
  return out;
}

// A missing file is not an error. unlink removes the name itself, so a symbolic link is replaced
// and its target left alone. Between the two calls the path does not exist.
Result<fs::Fd> create_replacing(const std::filesystem::path& path, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  return fs::create_exclusive(path, mode);
}

ImageStatus save_image(const std::filesystem::path& path, const Image& img) {
  // Checked before anything on disk is touched, so an unsupported extension leaves an existing
  // file as it was. An unknown extension yields no format, which also compares unequal to Png.
  auto f = format_from_extension(path);
  if (f != ImageFormat::Png)
    return fail_img(
        ImageError::Kind::Encoding,
        fmt::format("The image format could not be determined from the path {}", path.string()));
  auto fd = create_replacing(path);
  if (!fd) {
    const IoError* io = fd.error().io_error();
    return std::unexpected(ImageError::from_io(io ? *io : IoError::custom(fd.error().display())));
  }
  std::string buffer;
  buffer.reserve(8192);
  auto flush = [&]() -> ImageStatus {
    if (auto w = fs::write_all(fd->get(), buffer); !w) {
      const IoError* io = w.error().io_error();
      return std::unexpected(ImageError::from_io(io ? *io : IoError::custom(w.error().display())));
    }
    buffer.clear();
    return {};
  };
  // Collects libpng's many small writes into blocks of at most 8192 bytes. With 8000 bytes held, a
  // piece of 300 first flushes those and is then buffered. A piece of 8192 or more finds the
  // buffer already empty, so assign loses nothing and the byte order is kept.
  ByteSink sink = [&](std::string_view b) -> ImageStatus {
    if (buffer.size() + b.size() > 8192) {
      if (auto r = flush(); !r) return r;
    }
    if (b.size() >= 8192) {
      buffer.assign(b);
      return flush();
    }
    buffer.append(b);
    return {};
  };
  if (auto r = encode_png(img, sink); !r) return r;
  // Writes what is still buffered, including the end of the PNG stream; without it the file would
  // be cut short.
  return flush();
}

}  // namespace tz::image
