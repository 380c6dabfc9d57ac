#pragma once
// An SVG as librsvg 2.54 reads it, for the pre-scan: the XML through libxml2
// with librsvg's settings (every encoding libxml2 decodes, internal general
// entities expanded, no external or parameter entity, attribute defaults of
// the internal subset applied), and data: URLs as librsvg decodes them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

namespace renderer_core::image_detail {

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

struct SvgXmlRead {
    // The tree libxml2 built: whole when `well_formed`, else what came before
    // the first fatal error (librsvg has built and checked those elements by
    // then: they count as read). Null when nothing was built.
    XmlDocPtr doc;
    bool well_formed = false;
    // An internal entity's text (general or parameter) holds markup, a
    // reference, a CSS escape or a font property; reading stopped there.
    bool risky_entity = false;
    // Bytes of entity text the references read expanded to.
    std::uint64_t entity_bytes = 0;
    // The references expanded past the allowance given; reading stopped there.
    bool entities_over = false;
    // A start tag could give more than kMaxSvgAttributes attributes, or all
    // of them together more than kMaxSvgAttributePairs pairs: nothing was
    // parsed.
    bool too_many_attributes = false;
    bool too_many_attribute_pairs = false;
    // The first reference to an entity never declared (or a parameter
    // entity, which librsvg does not keep), as written ("&name;", "%name;"):
    // librsvg fails on the document.
    std::optional<std::string> undeclared_entity;
};

// `entity_allowance`: the bytes of entity text its references may expand to.
SvgXmlRead read_svg_xml(std::span<const std::uint8_t> bytes, std::uint64_t entity_allowance);

// The document as UTF-8 XML (after changes made to the tree).
std::vector<std::uint8_t> write_svg_xml(xmlDoc* doc);

// The name of an element or attribute with its prefix, as written.
std::string qualified_name(const xmlChar* name, const xmlNs* ns);

// The bytes librsvg reads from `url` (the text from "data:" on, tabs and
// line breaks removed as the URL parser removes them), or nothing when it
// reads none: no comma, or a base64 body that is not valid forgiving base64.
// The media type ends at the first comma; ";base64" may have spaces before
// the word and around the type; the body stops at "#" and is
// percent-decoded, then base64-decoded when so marked.
std::optional<std::vector<std::uint8_t>> data_url_payload(std::string_view url);

}  // namespace renderer_core::image_detail
