// The program's own icon: one .ico file built into the program, the same nine
// pictures as the icon group of the executable's resources.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::brand {

// The icon file: 16, 20, 24, 32, 40, 48, 64, 128 and 256 pixel PNG pictures.
std::string_view ICO();

// One picture of an icon file.
struct Image {
  int Size = 0;          // width in pixels (the directory's 0 read as 256)
  std::string_view PNG;  // a view into the icon file
};

// The directory of an .ico file; every picture is taken to be square.
base::Result<std::vector<Image>> parseICO(std::string_view data);

// The pictures of ICO().
base::Result<std::vector<Image>> Images();

// The smallest picture of at least size pixels, else the largest; the first of
// equal sizes wins. None only when there are no pictures.
std::optional<Image> Best(const std::vector<Image>& images, int size);

}  // namespace fernlight::brand
