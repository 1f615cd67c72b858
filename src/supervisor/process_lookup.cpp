#include "supervisor/process_lookup.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace norvane {

std::string ProcessLookup::FoldedName(std::string_view name) {
  std::string folded(name);
  bool ascii = true;
  for (char& c : folded) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return folded;
  // The same conversion and folding as the comparison of ProcessNameEquals, so that two names
  // have one key exactly when that comparison holds them equal.
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  folded.clear();
  text.toUTF8String(folded);
  return folded;
}

ProcessLookup::ProcessLookup(const std::vector<platform::ProcessEntry>& entries) {
  idsByName_.reserve(entries.size());
  for (const auto& entry : entries) idsByName_[FoldedName(entry.name)].push_back(entry.pid);
}

bool ProcessLookup::Exists(std::string_view name) const {
  auto it = idsByName_.find(FoldedName(name));
  return it != idsByName_.end() && !it->second.empty();
}

void ProcessLookup::Started(std::string_view name, int pid) { idsByName_[FoldedName(name)].push_back(pid); }

void ProcessLookup::Stopped(std::string_view name, int pid) {
  auto it = idsByName_.find(FoldedName(name));
  if (it == idsByName_.end()) return;
  auto& ids = it->second;
  ids.erase(std::remove(ids.begin(), ids.end(), pid), ids.end());
}

}  // namespace norvane
