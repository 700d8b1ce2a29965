# Writes a C++ source holding every page text, style, script and picture found under ASSET_ROOT
# as a byte array, looked up by file name (two files of one name are an error).
# Usage: cmake -DASSET_ROOT=<dir> -DOUT=<file.cpp> -P embed_assets.cmake
cmake_policy(SET CMP0057 NEW)
file(GLOB_RECURSE paths ${ASSET_ROOT}/*.html ${ASSET_ROOT}/*.css ${ASSET_ROOT}/*.js ${ASSET_ROOT}/*.svg)
set(names "")
foreach(path IN LISTS paths)
  get_filename_component(name ${path} NAME)
  if(name IN_LIST names)
    message(FATAL_ERROR "two explorer assets named ${name}")
  endif()
  list(APPEND names ${name})
  set(path_of_${name} ${path})
endforeach()
list(SORT names)

set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS names)
  file(READ ${path_of_${name}} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char a${i}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", a${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from the explorer's page files at build time: do not edit.
#include <cstddef>
#include <string_view>

namespace brv {
namespace {
${arrays}
struct Entry {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};
const Entry kAssets[] = {
${entries}    {\"\", nullptr, 0},
};
}  // namespace

std::string_view Asset(std::string_view name) {
  for (const Entry& e : kAssets) {
    if (e.data && e.name == name) return {reinterpret_cast<const char*>(e.data), e.size};
  }
  return {};
}

}  // namespace brv
")

# Rewrite only on change, so an untouched asset set does not rebuild the library.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
