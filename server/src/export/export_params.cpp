/*
 * Reads the JSON parameters of export requests into their structs. Each reader names the record's
 * fields in a static RecordSpec and ties the struct's members in the same order; read_record calls
 * back with a field's index, and read_field reads the tied member at that index through the
 * read_into overload for its type. Only the index links a spec entry to its member, so both lists
 * must stay in the same order. The overloads read an unsigned 32-bit number, a string, an optional
 * number where null clears it, and a FrameSelection given by name.
 */
#include "server/export_params.hpp"

#include <array>

namespace server {
namespace {

using support::JsonReader;
using support::JsonStatus;

// On failure the error is passed on and out is left unchanged.
JsonStatus read_into(JsonReader& value, std::uint32_t& out) {
    auto v = value.read_u32();
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
}

JsonStatus read_into(JsonReader& value, std::string& out) {
    auto v = value.read_string();
    if (!v) return std::unexpected(std::move(v.error()));
    out.assign(*v);
    return {};
}

JsonStatus read_into(JsonReader& value, std::optional<std::uint32_t>& out) {
    // A null clears the optional; any other value must read as an unsigned 32-bit number.
    auto null = value.read_if_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
        out.reset();
        return {};
    }
    std::uint32_t v = 0;
    if (auto st = read_into(value, v); !st) return st;
    out = v;
    return {};
}

// The position of a name here becomes the FrameSelection value by cast, so the order must follow
// the enum.
constexpr std::array<std::string_view, 3> kFrameSelections{"cue", "cue_plus_key", "all"};

// Only by name: the variant reader would also take an index (0, 1, 2).
JsonStatus read_into(JsonReader& value, FrameSelection& out) {
    if (value.peek() != support::JsonToken::String) return std::unexpected(value.invalid_type("enum FrameSelection"));
    auto v = support::read_variant(value, kFrameSelections);
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<FrameSelection>(*v);
    return {};
}

// Reads field `index` of `fields` (a tuple of references) into its member.
template <class Tuple>
JsonStatus read_field(Tuple fields, std::size_t index, JsonReader& value) {
    JsonStatus status;
    std::size_t i = 0;
    // Each member compares the running count with index and only the match is read. An index past
    // the members reads nothing and returns the default-constructed status.
    std::apply([&](auto&... member) { ((i++ == index ? (status = read_into(value, member), 0) : 0), ...); }, fields);
    return status;
}

}  // namespace

JsonStatus read_export_params(JsonReader& reader, ExportParams& out) {
    // The array form holds all nine values (the last three may be null);
    // only the object form may leave keys out.
    static constexpr support::RecordField kObject[] = {{"width", false}, {"height", false}, {"filename"},
                                                       {"fps", false},   {"codec", false},  {"crf", false},
                                                       {"from_frame", false}, {"to_frame", false},
                                                       {"scene_index", false}};
    static constexpr support::RecordField kArray[] = {{"width"}, {"height"},   {"filename"}, {"fps"},        {"codec"},
                                                      {"crf"},   {"from_frame"}, {"to_frame"}, {"scene_index"}};
    static constexpr support::RecordSpec kObjectSpec{"struct ExportParams", kObject, true};
    static constexpr support::RecordSpec kArraySpec{"struct ExportParams", kArray, true};
    // The form is chosen by the first token: an array is read by position, anything else by name.
    const auto& spec = reader.peek() == support::JsonToken::BeginArray ? kArraySpec : kObjectSpec;
    // Same order as both field lists: index 2 is filename in each.
    auto fields = std::tie(out.width, out.height, out.filename, out.fps, out.codec, out.crf, out.from_frame,
                           out.to_frame, out.scene_index);
    return support::read_record(reader, spec,
                                [&](std::size_t field, JsonReader& value) { return read_field(fields, field, value); });
}

JsonStatus read_export_seq_video_params(JsonReader& reader, ExportSeqVideoParams& out) {
    // Here only seq_path and filename lack the false mark.
    static constexpr support::RecordField kFields[] = {{"seq_path"}, {"width", false}, {"height", false},
                                                       {"filename"}, {"fps", false},   {"codec", false},
                                                       {"crf", false}};
    static constexpr support::RecordSpec kSpec{"struct ExportSeqVideoParams", kFields, true};
    // Ties the seven members in the order of kFields.
    auto fields = std::tie(out.seq_path, out.width, out.height, out.filename, out.fps, out.codec, out.crf);
    return support::read_record(reader, kSpec,
                                [&](std::size_t field, JsonReader& value) { return read_field(fields, field, value); });
}

JsonStatus read_export_pdf_params(JsonReader& reader, ExportPdfParams& out) {
    // None of the four fields carries the false mark.
    static constexpr support::RecordField kFields[] = {{"seq_path"}, {"filename"}, {"fps"}, {"frame_selection"}};
    static constexpr support::RecordSpec kSpec{"struct ExportPdfParams", kFields, true};
    auto fields = std::tie(out.seq_path, out.filename, out.fps, out.frame_selection);
    return support::read_record(reader, kSpec,
                                [&](std::size_t field, JsonReader& value) { return read_field(fields, field, value); });
}

JsonStatus read_export_player_params(JsonReader& reader, ExportPlayerParams& out) {
    // Three fields, tied below in the same order.
    static constexpr support::RecordField kFields[] = {{"seq_path"}, {"filename"}, {"fps"}};
    static constexpr support::RecordSpec kSpec{"struct ExportPlayerParams", kFields, true};
    auto fields = std::tie(out.seq_path, out.filename, out.fps);
    return support::read_record(reader, kSpec,
                                [&](std::size_t field, JsonReader& value) { return read_field(fields, field, value); });
}

}  // namespace server
