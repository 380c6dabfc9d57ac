#include "svg_read.hpp"

#include "limits.hpp"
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
    std::uint64_t entity_allowance = 0;
    std::uint64_t entity_bytes = 0;
    bool entities_over = false;
    bool risky_entity = false;
    std::optional<std::string> undeclared_entity;
};

ReadState& state_of(void* ctx) { return *static_cast<ReadState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

// Every reference to an entity is looked up here; the text it expands to is
// counted against the allowance, so that a short text referenced many times
// stops the read before it is built.
xmlEntityPtr entity_referenced(void* ctx, const xmlChar* name) {
    xmlEntityPtr entity = xmlSAX2GetEntity(ctx, name);
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (!entity || entity->etype != XML_INTERNAL_GENERAL_ENTITY || !ctxt->_private) return entity;
    ReadState& state = state_of(ctx);
    state.entity_bytes += static_cast<std::uint64_t>(std::max(entity->length, 0));
    if (state.entity_bytes > state.entity_allowance && !state.entities_over) {
        state.entities_over = true;
        xmlStopParser(ctxt);
    }
    return entity;
}

// librsvg fails on a reference to an entity nobody declared, whether
// libxml2 takes it for a fatal error or not: the first one is kept to say so.
void read_error(void* ctx, xmlErrorPtr error) {
    if (!error || (error->code != XML_ERR_UNDECLARED_ENTITY && error->code != XML_WAR_UNDECLARED_ENTITY)) return;
    if (!ctx || !static_cast<xmlParserCtxtPtr>(ctx)->_private) return;
    ReadState& state = state_of(ctx);
    if (state.entities_over || state.risky_entity || state.undeclared_entity) return;
    const bool parameter = error->message && std::string_view(error->message).starts_with("PEReference");
    state.undeclared_entity = std::string(parameter ? "%" : "&") +
                              (error->str1 ? reinterpret_cast<const char*>(error->str1) : "") + ";";
}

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

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Attributes of a document's start tags, bounded from above on its text as
// libxml2 decodes it: in each piece from a "<" to the next ">" outside
// quoted values (or to the next "<", which no value or tag holds, so every
// tag libxml2 could read starts a piece however it recovers from errors),
// every "=" outside quotes, and every attribute that an ATTLIST declaration
// could default (each needs a blank before its name). Comments, CDATA,
// processing instructions and other declarations count nothing up to their
// next "<".
struct AttributeBound {
    std::size_t most = 0;     // of one tag, defaults included
    std::uint64_t pairs = 0;  // each tag's count squared, summed
};

AttributeBound attribute_bound(std::string_view text) {
    // Counts of the tags, summed plainly and squared: the defaults are added
    // to each at the end, wherever their declarations stand.
    std::uint64_t defaults = 0, tags = 0, sum = 0, squares = 0, most = 0;
    std::size_t i = text.find('<');
    while (i != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        const bool attlist = rest.starts_with("<!ATTLIST");
        const bool counted = attlist || !(rest.starts_with("<!") || rest.starts_with("<?"));
        std::uint64_t count = 0;
        char quote = 0;
        bool blank = false;
        std::size_t j = i + 1;
        for (; j < text.size() && text[j] != '<'; ++j) {
            const char c = text[j];
            if (quote) {
                if (c == quote) quote = 0;
                continue;
            }
            if (c == '"' || c == '\'') quote = c;
            else if (c == '>') break;
            else if (attlist && is_xml_space(c) && !blank) ++count;
            else if (!attlist && c == '=') ++count;
            blank = is_xml_space(c);
        }
        if (attlist) {
            defaults += count;
        } else if (counted) {
            ++tags;
            sum += count;
            squares += count * count;
            most = std::max(most, count);
        }
        i = text.find('<', j);
    }
    // The counts are below the text's size (under 2^30 bytes decoded), and
    // defaults past the cap refuse by themselves: no sum overflows.
    AttributeBound bound;
    bound.most = static_cast<std::size_t>(most + defaults);
    const std::uint64_t d = std::min<std::uint64_t>(defaults, kMaxSvgAttributes + 1);
    bound.pairs = squares + 2 * d * sum + tags * d * d;
    return bound;
}

struct DecodeState {
    std::optional<AttributeBound> bound;
};

// Reached once libxml2 has read the XML declaration and chosen the
// document's encoding: the rest is decoded as it would be read, bounded and
// the read stopped.
void decode_and_stop(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    xmlParserInputBufferPtr buf = ctxt->input ? ctxt->input->buf : nullptr;
    if (buf && buf->buffer) {
        while (xmlParserInputBufferGrow(buf, 1 << 20) > 0) {
        }
        const xmlChar* begin = xmlBufContent(buf->buffer);
        const xmlChar* end = xmlBufEnd(buf->buffer);
        if (begin && end >= begin)
            static_cast<DecodeState*>(ctxt->_private)->bound =
                attribute_bound(std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)));
    }
    xmlStopParser(ctxt);
}

xmlParserCtxtPtr create_context(xmlSAXHandler* sax, MemoryInput* input) {
    xmlParserCtxtPtr ctxt = xmlCreateIOParserCtxt(sax, nullptr, read_input, close_input, input, XML_CHAR_ENCODING_NONE);
    if (!ctxt) return nullptr;
    // librsvg's options for a document read without the unlimited flag.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_BIG_LINES);
    ctxt->replaceEntities = 1;
    return ctxt;
}

// libxml2's SAX2 handlers, every problem reported to `report` alone (never
// to the generic error functions).
xmlSAXHandler sax_reporting_to(xmlStructuredErrorFunc report) {
    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);
    sax.serror = report;
    sax.warning = nullptr;
    sax.error = nullptr;
    sax.fatalError = nullptr;
    return sax;
}

// libxml2 compares the attributes of a start tag pairwise before any
// handler sees them: the bound is taken on the decoded text first.
AttributeBound attributes_of(std::span<const std::uint8_t> bytes) {
    xmlSAXHandler sax = sax_reporting_to(quiet_error);
    sax.startDocument = decode_and_stop;
    MemoryInput input{bytes.data(), bytes.size()};
    xmlParserCtxtPtr ctxt = create_context(&sax, &input);
    if (!ctxt) return {};
    DecodeState state;
    ctxt->_private = &state;
    xmlParseDocument(ctxt);
    xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    // Not reached (libxml2 gave up before any element): the raw text, NULs
    // dropped, bounds what could follow.
    if (!state.bound) {
        std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::erase(text, '\0');
        state.bound = attribute_bound(text);
    }
    return *state.bound;
}

}  // namespace

SvgXmlRead read_svg_xml(std::span<const std::uint8_t> bytes, std::uint64_t entity_allowance) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    QuietGenericErrors quiet;
    const AttributeBound attributes = attributes_of(bytes);
    if (attributes.most > kMaxSvgAttributes || attributes.pairs > kMaxSvgAttributePairs) {
        SvgXmlRead refused;
        refused.too_many_attributes = attributes.most > kMaxSvgAttributes;
        refused.too_many_attribute_pairs = !refused.too_many_attributes;
        return refused;
    }

    xmlSAXHandler sax = sax_reporting_to(read_error);
    sax.entityDecl = entity_declared;
    sax.getEntity = entity_referenced;
    sax.startElementNs = element_started;

    MemoryInput input{bytes.data(), bytes.size()};
    xmlParserCtxtPtr ctxt = create_context(&sax, &input);
    if (!ctxt) return {};
    ReadState state;
    state.entity_allowance = entity_allowance;
    ctxt->_private = &state;
    xmlParseDocument(ctxt);
    SvgXmlRead read;
    read.doc.reset(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    read.well_formed = ctxt->wellFormed != 0 && !state.risky_entity && !state.entities_over;
    read.risky_entity = state.risky_entity;
    read.entity_bytes = state.entity_bytes;
    read.entities_over = state.entities_over;
    read.undeclared_entity = std::move(state.undeclared_entity);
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
