#pragma once
// Builds Qt's binary resource format (as written by rcc) in memory, so that
// files compiled in as C++ strings can be registered with QResource and read
// by libraries that only load from resource paths.

#include <span>
#include <string_view>
#include <vector>

namespace renderer_core::highlight_detail {

struct BundleFile {
    std::u16string_view name;  // a plain file name, no directories
    std::string_view data;
};

// One directory holding `files`, in the layout of format version 2.
std::vector<unsigned char> make_resource_bundle(std::span<const BundleFile> files);

}  // namespace renderer_core::highlight_detail
