// One thread writes a buffer of ours while another hands it to a library of
// the text stack, with nothing ordering them: a race the ThreadSanitizer
// build must report although the reading side's frames are inside an
// uninstrumented library. Each route reads the buffer through a C library
// call TSan intercepts: "glib" copies it with g_memdup2 (memcpy),
// "fontconfig" joins it to another text with FcStrPlus (memcpy), "harfbuzz" into a blob of its own
// (memcpy). Exits 0 only when nothing stopped it.

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <hb.h>

#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBytes = 256;

void write_ours(char* text) {
    for (int round = 0; round < 50; ++round)
        for (std::size_t i = 0; i + 1 < kBytes; ++i) text[i] = char('a' + (i + round) % 26);
}

void read_with_glib(const char* text) {
    for (int round = 0; round < 50; ++round) g_free(g_memdup2(text, kBytes));
}

void read_with_fontconfig(const char* text) {
    for (int round = 0; round < 50; ++round) FcStrFree(FcStrPlus(reinterpret_cast<const FcChar8*>(text), reinterpret_cast<const FcChar8*>("")));
}

void read_with_harfbuzz(const char* text) {
    for (int round = 0; round < 50; ++round)
        hb_blob_destroy(hb_blob_create(text, kBytes, HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view route = argc > 1 ? argv[1] : "";
    void (*read)(const char*) = route == "glib"         ? read_with_glib
                                : route == "fontconfig" ? read_with_fontconfig
                                : route == "harfbuzz"   ? read_with_harfbuzz
                                                        : nullptr;
    if (read == nullptr) {
        std::fputs("usage: text_stack_race glib|fontconfig|harfbuzz\n", stderr);
        return 2;
    }
    std::vector<char> text(kBytes, 'x');
    text.back() = '\0';
    std::thread writer(write_ours, text.data());
    std::thread reader(read, text.data());
    writer.join();
    reader.join();
    std::puts("read and written");
    return 0;
}
