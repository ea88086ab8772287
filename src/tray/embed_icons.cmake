# cmake -DOUT=<file.cc> -DDIR=<icons folder> -P embed_icons.cmake
# Writes the table of icons_data.h from every tray-*.ico and tray-*.png.
file(GLOB files RELATIVE ${DIR} ${DIR}/tray-*.ico ${DIR}/tray-*.png)
list(SORT files)
set(arrays "")
set(table "")
set(n 0)
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char d${n}[] = {${bytes}};\n")
  string(APPEND table "    {\"icons/${f}\", d${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from src/tray/icons by embed_icons.cmake; do not edit.
#include \"tray/icons_data.h\"

namespace pellix::tray::detail {
namespace {
${arrays}}  // namespace

const embeddedData kEmbeddedFiles[] = {
${table}};
const size_t kEmbeddedFileCount = ${n};

}  // namespace pellix::tray::detail
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
