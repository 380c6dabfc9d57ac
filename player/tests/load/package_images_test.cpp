// Images that a package's image map points at files which are not readable
// images: the load evaluates the first frame, so each is read then, and must
// be refused at once rather than waited on or read whole.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../player_fixtures.hpp"
#include "common/temp_dir.hpp"
#include "engine/eval.hpp"
#include "player/load.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"

namespace {

using namespace player;
using namespace player_test;
namespace fs = std::filesystem;

// An image node at the image's own size, which the evaluation reads from the file.
std::string natural_size_image(int id, const std::string& path) {
    return fmt::format(R"({{"id":{0},"kind":"image","x":0,"y":0,"width":{{"fn":"default_width","node":{0}}},)"
                       R"("height":{{"fn":"default_height","node":{0}}},"z_level":0,"alpha":1,"path":"{1}",)"
                       R"("keep_aspect":true,"children":[]}})",
                       id, path);
}

TEST(PackagedImages, FilesThatAreNoReadableImageHaveNoSize) {
    renderer_core::Resources::init();
    renderer_core::clear_image_cache();
    test_common::TempDir files;
    const fs::path d = files.path();
    ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", d / "zero.svg");
    write_bytes(d / "sparse.png", "");
    fs::resize_file(d / "sparse.png", std::uintmax_t{64} << 30);
    fs::create_directory(d / "folder.png");
    const std::vector<std::string> names = {"pipe.png", "zero.svg", "sparse.png", "folder.png"};

    std::string nodes, children, image_map;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string sep = i ? "," : "";
        nodes += sep + natural_size_image(static_cast<int>(i + 1), "pics/" + names[i]);
        children += sep + std::to_string(i + 1);
        // An absolute entry joins to itself: the package points outside its directory.
        image_map += sep + fmt::format(R"("pics/{}":"{}")", names[i], (d / names[i]).string());
    }
    const fs::path package = d / "hostile.qspkg";
    write_bytes(package, zip_of({deflated("scenes/s0.json", scene_doc(2, {}, "#ff0000", nodes, children)),
                                 deflated("qspackage.json", manifest({"scenes/s0.json"}, 24, "{" + image_map + "}"))}));

    auto loaded = load_package(package);
    ASSERT_TRUE(loaded) << loaded.error();
    auto scene = engine::build_scene(loaded->animations[0], 0, engine::SceneSelector::Global());
    ASSERT_TRUE(scene) << scene.error();
    ASSERT_EQ(scene->children.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& image = std::get<renderer_core::ImageNode>(scene->children[i].kind);
        EXPECT_EQ(std::string(image.path), (d / names[i]).string());
        EXPECT_EQ(image.width, 0) << names[i];
        EXPECT_EQ(image.height, 0) << names[i];
    }
}

}  // namespace
