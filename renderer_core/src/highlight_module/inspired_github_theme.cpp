// The default highlighting theme "InspiredGitHub": a light palette in the
// spirit of GitHub's classic code view, as a KSyntaxHighlighting theme.

#include "embedded_theme.hpp"

namespace renderer_core::highlight_detail {

// The name the theme text below is stored under; it ends in .theme, and the JSON, trailing newline
// included, is that file's whole content.
const std::string_view kInspiredGitHubThemeFile = "inspired-github.theme";

// The theme in KSyntaxHighlighting's JSON layout: metadata, one entry per default text style, the
// editor colours, and an empty custom-styles map, so no syntax definition gets overrides of its
// own. Each style sets selected-text-color equal to text-color, so selected code keeps its colours
// over the TextSelection background. Colours are shared across kinds: #a71d5d for keywords,
// control flow, operators, preprocessor and imports; #0086b3 for built-ins, data types, numbers
// and constants; #969896 for the comment family. Keywords, functions, extensions and alerts are
// bold, comments and documentation italic, and errors underlined instead of bold.
const std::string_view kInspiredGitHubThemeJson = R"json({
    "metadata": {
        "name": "InspiredGitHub",
        "revision": 1,
        "license": "SPDX-License-Identifier: MIT"
    },
    "text-styles": {
        "Normal":         { "text-color": "#323232", "selected-text-color": "#323232" },
        "Keyword":        { "text-color": "#a71d5d", "selected-text-color": "#a71d5d", "bold": true },
        "Function":       { "text-color": "#795da3", "selected-text-color": "#795da3", "bold": true },
        "Variable":       { "text-color": "#ed6a43", "selected-text-color": "#ed6a43" },
        "ControlFlow":    { "text-color": "#a71d5d", "selected-text-color": "#a71d5d", "bold": true },
        "Operator":       { "text-color": "#a71d5d", "selected-text-color": "#a71d5d" },
        "BuiltIn":        { "text-color": "#0086b3", "selected-text-color": "#0086b3" },
        "Extension":      { "text-color": "#0086b3", "selected-text-color": "#0086b3", "bold": true },
        "Preprocessor":   { "text-color": "#a71d5d", "selected-text-color": "#a71d5d" },
        "Attribute":      { "text-color": "#795da3", "selected-text-color": "#795da3" },
        "Char":           { "text-color": "#183691", "selected-text-color": "#183691" },
        "SpecialChar":    { "text-color": "#0086b3", "selected-text-color": "#0086b3" },
        "String":         { "text-color": "#183691", "selected-text-color": "#183691" },
        "VerbatimString": { "text-color": "#183691", "selected-text-color": "#183691" },
        "SpecialString":  { "text-color": "#183691", "selected-text-color": "#183691" },
        "Import":         { "text-color": "#a71d5d", "selected-text-color": "#a71d5d" },
        "DataType":       { "text-color": "#0086b3", "selected-text-color": "#0086b3" },
        "DecVal":         { "text-color": "#0086b3", "selected-text-color": "#0086b3" },
        "BaseN":          { "text-color": "#0086b3", "selected-text-color": "#0086b3" },
        "Float":          { "text-color": "#0086b3", "selected-text-color": "#0086b3" },
        "Constant":       { "text-color": "#0086b3", "selected-text-color": "#0086b3" },
        "Comment":        { "text-color": "#969896", "selected-text-color": "#969896", "italic": true },
        "Documentation":  { "text-color": "#969896", "selected-text-color": "#969896", "italic": true },
        "Annotation":     { "text-color": "#969896", "selected-text-color": "#969896" },
        "CommentVar":     { "text-color": "#969896", "selected-text-color": "#969896" },
        "RegionMarker":   { "text-color": "#969896", "selected-text-color": "#969896" },
        "Information":    { "text-color": "#63a35c", "selected-text-color": "#63a35c" },
        "Warning":        { "text-color": "#ed6a43", "selected-text-color": "#ed6a43" },
        "Alert":          { "text-color": "#b52a1d", "selected-text-color": "#b52a1d", "bold": true },
        "Error":          { "text-color": "#b52a1d", "selected-text-color": "#b52a1d", "underline": true },
        "Others":         { "text-color": "#63a35c", "selected-text-color": "#63a35c" }
    },
    "editor-colors": {
        "BackgroundColor": "#ffffff",
        "BracketMatching": "#e8e8e8",
        "CodeFolding": "#f5f5f5",
        "CurrentLine": "#f5f5f5",
        "CurrentLineNumber": "#323232",
        "IconBorder": "#ffffff",
        "IndentationLine": "#e0e0e0",
        "LineNumbers": "#b0b0b0",
        "MarkBookmark": "#0086b3",
        "MarkBreakpointActive": "#b52a1d",
        "MarkBreakpointDisabled": "#795da3",
        "MarkBreakpointReached": "#ed6a43",
        "MarkError": "#b52a1d",
        "MarkExecution": "#969896",
        "MarkWarning": "#ed6a43",
        "ModifiedLines": "#a71d5d",
        "ReplaceHighlight": "#c8e6c9",
        "SavedLines": "#63a35c",
        "SearchHighlight": "#fff5b1",
        "Separator": "#e0e0e0",
        "SpellChecking": "#b52a1d",
        "TabMarker": "#e0e0e0",
        "TemplateBackground": "#f5f5f5",
        "TemplateFocusedPlaceholder": "#e8e8e8",
        "TemplatePlaceholder": "#f0f0f0",
        "TemplateReadOnlyPlaceholder": "#f5f5f5",
        "TextSelection": "#c8d8f0",
        "WordWrapMarker": "#e0e0e0"
    },
    "custom-styles": {}
}
)json";

}  // namespace renderer_core::highlight_detail
