/*
 * Maps a file name to a media type through a constant table searched by extension.
 * content_type_for_path takes the extension from the last path component, lowers its case and asks
 * media_type_for_extension, which does a binary search. The search relies on the order of the
 * table, and a compile-time check enforces that order. The two functions report a miss
 * differently: the lookup returns nothing, while the path function falls back to
 * application/octet-stream.
 */
#include "mirbex/common/media_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "mirbex/common/text.hpp"

namespace mirbex::common {

namespace {

// One table entry. The extension is written without its dot, and both views point at string
// literals, so they stay valid for the whole run.
struct MediaTypeRow {
  std::string_view extension;
  std::string_view type;
};

// Sorted by extension (lower case) for the binary search.
constexpr MediaTypeRow kMediaTypeTable[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"abw", "application/x-abiword"},
    {"ai", "application/postscript"},
    {"aif", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"apng", "image/apng"},
    {"arc", "application/x-freearc"},
    {"asf", "video/x-ms-asf"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"azw", "application/vnd.amazon.ebook"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"cda", "application/x-cdf"},
    {"cer", "application/pkix-cert"},
    {"class", "application/java-vm"},
    {"crt", "application/x-x509-ca-cert"},
    {"csh", "application/x-csh"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/x-debian-package"},
    {"der", "application/x-x509-ca-cert"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dtd", "application/xml-dtd"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"ini", "text/plain"},
    {"jar", "application/java-archive"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jsx", "text/javascript"},
    {"jxl", "image/jxl"},
    {"less", "text/less"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"man", "text/troff"},
    {"manifest", "text/cache-manifest"},
    {"map", "text/plain"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpkg", "application/vnd.apple.installer+xml"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"ogx", "application/ogg"},
    {"opus", "audio/opus"},
    {"otf", "application/font-sfnt"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-pem-file"},
    {"php", "application/x-httpd-php"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"qt", "video/quicktime"},
    {"rar", "application/vnd.rar"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sass", "text/x-sass"},
    {"scss", "text/x-scss"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"tsv", "text/tab-separated-values"},
    {"ttc", "font/collection"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"vsd", "application/vnd.visio"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xsl", "application/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"zip", "application/zip"},
};

// Compares neighbours strictly, so a repeated extension fails as well as a misplaced one. The
// order is by character code: digits come before letters, and a prefix before the longer word, as
// in "man", "manifest", "map".
constexpr bool media_type_table_sorted() {
  for (std::size_t i = 1; i < std::size(kMediaTypeTable); ++i) {
    if (!(kMediaTypeTable[i - 1].extension < kMediaTypeTable[i].extension)) return false;
  }
  return true;
}
// Stops the build when a new row lands in the wrong place; at run time the binary search would
// merely miss some extensions without any error.
static_assert(media_type_table_sorted(), "the media type table must stay sorted");

// The answer whenever a path has no usable extension or one that the table lacks.
constexpr std::string_view kOctetStreamType = "application/octet-stream";

}  // namespace

// Expects lower case and no dot: "jpg" finds image/jpeg, but "JPG" and ".jpg" find nothing. The
// returned view refers to the table and not to the argument, so it may outlive the extension
// passed in.
std::optional<std::string_view> media_type_for_extension(std::string_view extension) {
  const auto* end = std::end(kMediaTypeTable);
  const auto* it =
      std::lower_bound(std::begin(kMediaTypeTable), end, extension,
                       [](const MediaTypeRow& row, std::string_view key) { return row.extension < key; });
  // lower_bound gives the first row not less than the key, which need not be a match: "jp" lands
  // on "jpe" and is rejected here. A key beyond the last row, such as "zzz", yields end, which
  // must be ruled out before the row is read.
  if (it == end || it->extension != extension) return std::nullopt;
  return it->type;
}

// Goes by the name alone and never opens the file. "photo.JPG" gives image/jpeg, and
// "backup.tar.gz" gives application/gzip because only the last extension counts.
std::string content_type_for_path(const std::filesystem::path& path) {
  // Only the last component is searched, so the dot in "v1.2/readme" is not taken for the start of
  // an extension.
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" gets the fallback, while ".a.png"
  // is still image/png. A path ending in a slash has an empty name and also ends here.
  if (dot == std::string::npos || dot == 0) return std::string(kOctetStreamType);
  // For a name that ends in a dot this is empty, which matches no row and so also gives the
  // fallback.
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!common::text::is_valid_utf8(ext)) return std::string(kOctetStreamType);
  // The lowered copy is a temporary that lasts until the end of this statement. The type found
  // views the table, so copying it into the result is sound.
  return std::string(media_type_for_extension(common::text::ascii_lower(ext)).value_or(kOctetStreamType));
}

}  // namespace mirbex::common
