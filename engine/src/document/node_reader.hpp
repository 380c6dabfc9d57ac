#pragma once
// The exact reading of node kinds and of the scene header, walking their
// field tables (node_schema.hpp).

#include "engine/document.hpp"
#include "engine/nodes.hpp"
#include "support/json_reader.hpp"

namespace engine::document {

// Scratch member lists reused from node to node, so that reading a node
// allocates only what the node itself holds.
struct NodeScratch {
    support::KeptMembers aside;  // members left for the shared groups
    support::KeptMembers rest;   // members left by a TextStyle for its Style
};

// Reads the kind ("kind" tag and the kind's fields) from a node's kept members.
support::JsonStatus read_node_kind(support::KeptMembers& members, NodeScratch& scratch, NodeKind& out);

// Reads the scene header record at `reader`.
support::JsonStatus read_scene_header(support::JsonReader& reader, NodeScratch& scratch, SceneDef& header);

}  // namespace engine::document
