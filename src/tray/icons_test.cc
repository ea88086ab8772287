// The tray icons built into the program, as a taskbar shows them: every
// state's shape stands out from dark and light taskbars (at least 3:1 by
// WCAG's contrast formula, the least for a graphic that carries meaning),
// its glyph stands out from the shape, and no two states look alike once
// colour is taken away. Each run leaves the icons drawn on every background
// in artifacts/tray of the build folder, to be looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tray/controller_internal.h"

namespace pellix::tray {
namespace {

struct rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const rgba&) const = default;
  auto operator<=>(const rgba&) const = default;
};

struct image {
  int size = 0;  // width and height
  std::vector<rgba> px;  // top row first
  const rgba& at(int x, int y) const { return px[static_cast<size_t>(y * size + x)]; }
};

uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// The images of a Windows icon file, each a 32-bit bitmap (the form the
// icon script writes for every size below 256).
std::vector<image> readIco(const std::string& ico) {
  std::vector<image> out;
  EXPECT_GE(ico.size(), 6u);
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) {
    ADD_FAILURE() << "not an icon file";
    return out;
  }
  size_t count = le(ico, 4, 2);
  for (size_t i = 0; i < count; ++i) {
    size_t entry = 6 + 16 * i;
    size_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    if (offset + length > ico.size() || length < 40) {
      ADD_FAILURE() << "image " << i << " lies outside the file";
      return out;
    }
    int w = static_cast<int>(le(ico, offset + 4, 4)), h = static_cast<int>(le(ico, offset + 8, 4)) / 2;
    if (le(ico, offset, 4) != 40 || le(ico, offset + 14, 2) != 32 || le(ico, offset + 16, 4) != 0 ||
        w != h || length < 40 + static_cast<size_t>(w * h * 4)) {
      ADD_FAILURE() << "image " << i << " is not an uncompressed 32-bit bitmap";
      return out;
    }
    image img;
    img.size = w;
    img.px.resize(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        size_t p = offset + 40 + static_cast<size_t>(((h - 1 - y) * w + x) * 4);  // rows bottom-up, BGRA
        img.px[static_cast<size_t>(y * w + x)] = {static_cast<uint8_t>(ico[p + 2]), static_cast<uint8_t>(ico[p + 1]),
                                                  static_cast<uint8_t>(ico[p]), static_cast<uint8_t>(ico[p + 3])};
      }
    }
    out.push_back(std::move(img));
  }
  return out;
}

// WCAG's relative luminance and contrast ratio.
double luminance(const rgba& c) {
  auto lin = [](uint8_t v) {
    double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}
double contrast(const rgba& a, const rgba& b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

rgba over(const rgba& top, const rgba& back) {
  auto mix = [&](uint8_t t, uint8_t b) {
    return static_cast<uint8_t>(std::lround((t * top.a + b * (255 - top.a)) / 255.0));
  };
  return {mix(top.r, back.r), mix(top.g, back.g), mix(top.b, back.b), 255};
}

// The shape's paint and the glyph's: the most common opaque colour, and the
// opaque colour covering at least a hundredth of the opaque area that
// differs most from it (edge pixels blend the two and are each rare).
struct paints {
  rgba shape, glyph;
};
paints paintsOf(const image& img) {
  std::map<rgba, int> counts;
  int opaque = 0;
  for (const rgba& c : img.px) {
    if (c.a == 255) {
      ++counts[{c.r, c.g, c.b, 255}];
      ++opaque;
    }
  }
  paints p;
  int most = 0;
  for (const auto& [c, n] : counts) {
    if (n > most) most = n, p.shape = c;
  }
  double best = 0;
  for (const auto& [c, n] : counts) {
    if (n * 100 >= opaque && contrast(c, p.shape) > best) best = contrast(c, p.shape), p.glyph = c;
  }
  return p;
}

constexpr const char* kWords[] = {"idle", "syncing", "paused", "attention", "offline", "signedout"};

struct taskbar {
  const char* name;
  rgba colour;
};
// Windows' dark and light taskbars, and the two extremes.
constexpr taskbar kTaskbars[] = {
    {"dark", {0x20, 0x20, 0x20, 255}},
    {"black", {0, 0, 0, 255}},
    {"light", {0xF3, 0xF3, 0xF3, 255}},
    {"white", {0xFF, 0xFF, 0xFF, 255}},
};

std::map<std::string, std::vector<image>> loadAll() {
  std::map<std::string, std::vector<image>> all;
  for (const char* word : kWords) {
    auto ico = detail::embeddedFile("icons/tray-" + std::string(word) + ".ico");
    EXPECT_TRUE(ico.ok()) << word;
    if (!ico.ok()) continue;
    all[word] = readIco(std::string(*ico));
  }
  return all;
}

// A PNG of raw pixels: zlib's stored (uncompressed) blocks need no library.
uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
void be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::string pngOf(int w, int h, const std::vector<rgba>& px) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < w; ++x) {
      const rgba& c = px[static_cast<size_t>(y * w + x)];
      raw += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    }
  }
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) a = (a + ch) % 65521, b = (b + a) % 65521;
  for (size_t at = 0; at == 0 || at < raw.size(); at += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
    z += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
          static_cast<char>((~n >> 8) & 0xFF)};
    z += raw.substr(at, n);
  }
  be32(z, (b << 16) | a);
  std::string out = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](const std::string& type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    out += type + data;
    be32(out, crc32(type + data));
  };
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(w));
  be32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", "");
  return out;
}

// One row per state, one column per size, every pixel drawn zoom x zoom.
void writePreview(const std::map<std::string, std::vector<image>>& all, const taskbar& bar, int zoom) {
  constexpr int kCell = 56;
  int columns = 0;
  for (const auto& [word, images] : all) columns = std::max(columns, static_cast<int>(images.size()));
  int w = columns * kCell * zoom, h = static_cast<int>(all.size()) * kCell * zoom;
  std::vector<rgba> px(static_cast<size_t>(w * h), bar.colour);
  int row = 0;
  for (const char* word : kWords) {
    auto it = all.find(word);
    if (it == all.end()) continue;
    for (size_t col = 0; col < it->second.size(); ++col) {
      const image& img = it->second[col];
      int x0 = (static_cast<int>(col) * kCell + (kCell - img.size) / 2) * zoom;
      int y0 = (row * kCell + (kCell - img.size) / 2) * zoom;
      for (int y = 0; y < img.size * zoom; ++y) {
        for (int x = 0; x < img.size * zoom; ++x) {
          px[static_cast<size_t>((y0 + y) * w + x0 + x)] = over(img.at(x / zoom, y / zoom), bar.colour);
        }
      }
    }
    ++row;
  }
  std::filesystem::path dir = PELLIX_TRAY_ARTIFACTS;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string name = std::string("tray-icons-on-") + bar.name + (zoom > 1 ? "-zoomed" : "") + ".png";
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f << pngOf(w, h, px);
  EXPECT_TRUE(f.good()) << "writing " << (dir / name).string();
}

TEST(TrayIcons, EveryStateStandsOutOnDarkAndLightTaskbars) {
  auto all = loadAll();
  for (const taskbar& bar : kTaskbars) {
    writePreview(all, bar, 1);
    writePreview(all, bar, 4);
  }
  for (const char* word : kWords) {
    const auto& images = all[word];
    ASSERT_EQ(images.size(), 5u) << word;
    for (const image& img : images) {
      rgba shape = paintsOf(img).shape;
      for (const taskbar& bar : kTaskbars) {
        EXPECT_GE(contrast(shape, bar.colour), 3.0)
            << word << " at " << img.size << " px on the " << bar.name << " taskbar";
      }
    }
  }
}

// Measured on the largest image: at the smallest sizes a thin glyph (the
// offline slash, the keyhole) is all edge, with no pixel of its own paint.
TEST(TrayIcons, GlyphStandsOutFromItsShape) {
  auto all = loadAll();
  for (const char* word : kWords) {
    ASSERT_FALSE(all[word].empty()) << word;
    const image& img = all[word].back();
    ASSERT_EQ(img.size, 48) << word;
    paints p = paintsOf(img);
    EXPECT_GE(contrast(p.glyph, p.shape), 3.0) << word;
  }
}

// Without colour (each pixel seen only as empty, shape or glyph), every two
// states still differ in a good part of the smallest icon.
TEST(TrayIcons, StatesDifferWithoutColour) {
  auto all = loadAll();
  std::map<std::string, std::vector<int>> seen;
  for (const char* word : kWords) {
    ASSERT_FALSE(all[word].empty()) << word;
    const image& img = all[word].front();
    ASSERT_EQ(img.size, 16) << word;
    paints p = paintsOf(all[word].back());
    for (const rgba& c : img.px) {
      rgba solid = {c.r, c.g, c.b, 255};
      seen[word].push_back(c.a < 128 ? 0 : contrast(solid, p.glyph) < contrast(solid, p.shape) ? 2 : 1);
    }
  }
  for (size_t i = 0; i < std::size(kWords); ++i) {
    for (size_t j = i + 1; j < std::size(kWords); ++j) {
      const auto &a = seen[kWords[i]], &b = seen[kWords[j]];
      int differ = 0;
      for (size_t k = 0; k < a.size(); ++k) differ += a[k] != b[k];
      EXPECT_GE(differ, 16) << kWords[i] << " and " << kWords[j] << " look alike without colour";
    }
  }
}

}  // namespace
}  // namespace pellix::tray
