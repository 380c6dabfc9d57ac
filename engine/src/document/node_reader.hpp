#pragma once
// Reading of node kinds, their shared field groups and layouts from the
// members that a node record keeps aside.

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

// Reads "width" and "height" from kept members (a node's or a scene header's).
support::JsonStatus read_size(const support::KeptMembers& members, Size& out);

}  // namespace engine::document
