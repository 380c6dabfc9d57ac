#pragma once
// A noisy picture and a client that reads a long reply as it comes, for the
// streamed lists' tests and benchmark.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qs_test {

// Writes a w x h PNG of random RGB pixels, which barely compresses, with
// python3; false when that failed.
inline bool write_noise_png(const std::filesystem::path& path, int w, int h) {
    const std::string script =
        "import os, struct, sys, zlib\n"
        "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
        "raw = b''.join(b'\\0' + os.urandom(3 * w) for _ in range(h))\n"
        "def chunk(kind, data):\n"
        "    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    f.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))\n"
        "            + chunk(b'IDAT', zlib.compress(raw, 1)) + chunk(b'IEND', b''))\n";
    const auto script_file = path.parent_path() / "write_noise_png.py";
    std::ofstream(script_file) << script;
    const std::string command = "/usr/bin/python3 '" + script_file.string() + "' '" + path.string() + "' " +
                                std::to_string(w) + " " + std::to_string(h);
    return std::system(command.c_str()) == 0;
}

// A reply read as it comes, its body not kept.
struct StreamedReply {
    int status = 0;
    std::string content_type, transfer_encoding;
    bool has_length = false;
    std::string error;  // empty when the whole reply came
};

// GET `target`; each piece of the body (chunks decoded) goes to `body`.
inline StreamedReply read_streamed(std::uint16_t port, const std::string& target,
                                   const std::function<void(std::string_view)>& body) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    StreamedReply out;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    beast::error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) {
        out.error = ec.message();
        return out;
    }
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req, ec);
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!ec) http::read_header(socket, buffer, parser, ec);
    if (ec) {
        out.error = ec.message();
        return out;
    }
    const auto& head = parser.get();
    out.status = static_cast<int>(head.result_int());
    out.content_type = std::string(head[http::field::content_type]);
    out.transfer_encoding = std::string(head[http::field::transfer_encoding]);
    out.has_length = head.find(http::field::content_length) != head.end();
    std::vector<char> piece(1 << 20);
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            out.error = ec.message();
            return out;
        }
        body(std::string_view(piece.data(), piece.size() - parser.get().body().size));
    }
    return out;
}

}  // namespace qs_test
