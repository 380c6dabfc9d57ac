#include "svg_read.hpp"

#include "support/digits.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

namespace renderer_core::image_detail {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct ReadState {
    bool risky_entity = false;
};

ReadState& state_of(void* ctx) { return *static_cast<ReadState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

// librsvg keeps internal general entities only; the text of any internal
// entity that could bring markup, a reference, a CSS escape or a font
// property stops the read, as the scan could not follow it.
void entity_declared(void* ctx, const xmlChar* name, int type, const xmlChar* public_id, const xmlChar* system_id,
                     xmlChar* content) {
    if (content) {
        const std::string text = lower(reinterpret_cast<const char*>(content));
        if (text.find_first_of("<&%\\") != std::string::npos || text.find("font") != std::string::npos) {
            state_of(ctx).risky_entity = true;
            xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
            return;
        }
    }
    if (type != XML_INTERNAL_GENERAL_ENTITY) return;
    xmlSAX2EntityDecl(ctx, name, type, public_id, system_id, content);
}

// librsvg takes the attributes the internal subset defaults as if written.
void element_started(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nb_namespaces,
                     const xmlChar** namespaces, int nb_attributes, int, const xmlChar** attributes) {
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, 0, attributes);
}

void quiet_error(void*, xmlErrorPtr) {}
void quiet_generic_error(void*, const char*, ...) {}

struct MemoryInput {
    const std::uint8_t* at;
    std::size_t left;
};

int read_input(void* context, char* buffer, int len) {
    auto* in = static_cast<MemoryInput*>(context);
    const std::size_t n = std::min(in->left, static_cast<std::size_t>(std::max(len, 0)));
    std::memcpy(buffer, in->at, n);
    in->at += n;
    in->left -= n;
    return static_cast<int>(n);
}

int close_input(void*) { return 0; }

// The generic error handler is per thread in libxml2: silenced while this
// thread reads, then given back.
class QuietGenericErrors {
public:
    QuietGenericErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, quiet_generic_error);
    }
    ~QuietGenericErrors() { xmlSetGenericErrorFunc(context_, handler_); }
    QuietGenericErrors(const QuietGenericErrors&) = delete;
    QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

private:
    xmlGenericErrorFunc handler_;
    void* context_;
};

using support::hex_value;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_whitespace(std::string_view s) {
    while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
    return s;
}

// ";base64" at the end of a media type, with any spaces before the word.
bool marks_base64(std::string_view media_type) {
    const std::string t = lower(media_type);
    std::string_view s = t;
    if (!s.ends_with("base64")) return false;
    s.remove_suffix(6);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s.ends_with(';');
}

// Forgiving base64: white space skipped, "=" or "==" only as the padding of
// a whole group, any other character fails.
std::optional<std::vector<std::uint8_t>> forgiving_base64(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::uint8_t b : bytes)
        if (!is_ascii_whitespace(static_cast<char>(b))) text.push_back(static_cast<char>(b));
    if (text.size() % 4 == 0 && text.ends_with("==")) text.resize(text.size() - 2);
    else if (text.size() % 4 == 0 && text.ends_with('=')) text.resize(text.size() - 1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
    if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return out;
}

}  // namespace

SvgXmlRead read_svg_xml(std::span<const std::uint8_t> bytes) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    QuietGenericErrors quiet;

    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);
    sax.entityDecl = entity_declared;
    sax.startElementNs = element_started;
    sax.serror = quiet_error;
    sax.warning = nullptr;
    sax.error = nullptr;
    sax.fatalError = nullptr;

    MemoryInput input{bytes.data(), bytes.size()};
    xmlParserCtxtPtr ctxt = xmlCreateIOParserCtxt(&sax, nullptr, read_input, close_input, &input, XML_CHAR_ENCODING_NONE);
    if (!ctxt) return {};
    ReadState state;
    ctxt->_private = &state;
    // librsvg's options for a document read without the unlimited flag.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_BIG_LINES);
    ctxt->replaceEntities = 1;
    xmlParseDocument(ctxt);
    SvgXmlRead read;
    read.doc.reset(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    read.well_formed = ctxt->wellFormed != 0 && !state.risky_entity;
    read.risky_entity = state.risky_entity;
    xmlFreeParserCtxt(ctxt);
    return read;
}

std::vector<std::uint8_t> write_svg_xml(xmlDoc* doc) {
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
    std::vector<std::uint8_t> out(text, text + std::max(size, 0));
    xmlFree(text);
    return out;
}

std::string qualified_name(const xmlChar* name, const xmlNs* ns) {
    std::string out;
    if (ns && ns->prefix) out = std::string(reinterpret_cast<const char*>(ns->prefix)) + ":";
    if (name) out += reinterpret_cast<const char*>(name);
    return out;
}

std::optional<std::vector<std::uint8_t>> data_url_payload(std::string_view url) {
    // The URL parser drops leading and trailing controls and spaces.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    if (url.size() < 5 || lower(url.substr(0, 5)) != "data:") return std::nullopt;
    const std::size_t comma = url.find(',', 5);
    if (comma == std::string_view::npos) return std::nullopt;
    const bool base64 = marks_base64(trim_ascii_whitespace(url.substr(5, comma - 5)));
    std::string_view body = url.substr(comma + 1);
    body = body.substr(0, body.find('#'));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '%' && i + 2 < body.size() && hex_value(body[i + 1]) >= 0 && hex_value(body[i + 2]) >= 0) {
            bytes.push_back(static_cast<std::uint8_t>(hex_value(body[i + 1]) * 16 + hex_value(body[i + 2])));
            i += 2;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(body[i]));
        }
    }
    if (!base64) return bytes;
    return forgiving_base64(bytes);
}

}  // namespace renderer_core::image_detail
