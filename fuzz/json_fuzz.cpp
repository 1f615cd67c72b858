// libFuzzer target: any text must parse or fail with JsonError; a parsed tree's indented text
// must parse again to the same text, and every member lookup must answer or fail with JsonError.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utilities/json_node.hpp"

namespace {

void Walk(const norvane::JsonNode* node) {
  if (!node) return;
  if (node->IsObject()) {
    for (const auto& member : node->Members()) {
      try {
        if (norvane::ObjectMember(node, member.name) == nullptr && member.value) std::abort();
      } catch (const norvane::JsonError&) {  // a repeated name
      }
      Walk(member.value.get());
    }
  }
  for (const auto& element : node->Elements()) Walk(element.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  norvane::JsonNodePtr root;
  try {
    root = norvane::ParseJson(text);
  } catch (const norvane::JsonError&) {
    return 0;
  }
  if (!root) return 0;
  Walk(root.get());
  if (root->GetKind() != norvane::JsonNode::Kind::String) {
    const auto written = norvane::NodeText(root.get());
    const auto again = norvane::ParseJson(written);
    if (!again || norvane::NodeText(again.get()) != written) std::abort();
  }
  return 0;
}
