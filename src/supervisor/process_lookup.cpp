#include "supervisor/process_lookup.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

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

ProcessLookup::Table ProcessLookup::Table::Local() {
  auto reader = std::make_shared<platform::ProcessTableReader>();
  return {[] { return platform::ListProcesses(); }, [reader] { return reader->Ids(); },
          [reader] { return reader->LastCreatedId(); }, [reader](int pid) { return reader->NameOf(pid); }};
}

ProcessLookup::ProcessLookup(Table table) : table_(std::move(table)) {
  // Read before the listing: whatever is created from here on changes it.
  lastCreated_ = table_.lastCreated();
  ReadAll();
}

void ProcessLookup::ReadAll() {
  const auto entries = table_.list();
  idsByName_.clear();
  listed_.clear();
  idsByName_.reserve(entries.size());
  listed_.reserve(entries.size());
  for (const auto& entry : entries) {
    idsByName_[FoldedName(entry.name)].push_back(entry.pid);
    listed_.push_back(entry.pid);
  }
  std::sort(listed_.begin(), listed_.end());
}

void ProcessLookup::Add(std::string key, int pid) {
  auto& ids = idsByName_[std::move(key)];
  if (std::find(ids.begin(), ids.end(), pid) == ids.end()) ids.push_back(pid);
}

void ProcessLookup::TakeNewProcesses() {
  const auto mark = table_.lastCreated();
  const auto last = std::exchange(lastCreated_, mark);
  if (mark && last) {
    if (*mark == *last) return;
    // The kernel gives ids in rising order until they wrap around: what was created since the
    // last look has an id after the last mark, up to the new one. A few of them are read one by
    // one; an id of a thread reads as its process, which then runs all the same.
    if (*mark > *last && *mark - *last <= kMostIdsReadOneByOne) {
      for (int pid = *last + 1; pid <= *mark; ++pid)
        if (auto name = table_.nameOf(pid)) Add(FoldedName(*name), pid);
      return;
    }
    // Wrapped around: any id may belong to a new process now.
    if (*mark < *last) {
      ReadAll();
      return;
    }
  }
  // Many new ids, or no mark: the ids that the listing holds and the last one did not are read.
  std::vector<int> ids = table_.ids();
  std::sort(ids.begin(), ids.end());
  std::vector<int> added;
  std::set_difference(ids.begin(), ids.end(), listed_.begin(), listed_.end(), std::back_inserter(added));
  for (int pid : added)
    if (auto name = table_.nameOf(pid)) Add(FoldedName(*name), pid);
  // The ids that have gone stay under their names until a lookup of the name finds them gone.
  listed_ = std::move(ids);
}

bool ProcessLookup::Exists(std::string_view name) {
  TakeNewProcesses();
  const std::string key = FoldedName(name);
  auto it = idsByName_.find(key);
  if (it == idsByName_.end()) return false;
  // Each id kept under the name is read again until one still bears it. The others have ended,
  // or their ids now belong to processes of other names.
  std::vector<std::pair<std::string, int>> renamed;
  bool found = false;
  auto& ids = it->second;
  while (!ids.empty()) {
    const int pid = ids.back();
    auto now = table_.nameOf(pid);
    if (now) {
      std::string nowKey = FoldedName(*now);
      if (nowKey == key) {
        found = true;
        break;
      }
      renamed.emplace_back(std::move(nowKey), pid);
    }
    ids.pop_back();
  }
  for (auto& [other, pid] : renamed) Add(std::move(other), pid);
  return found;
}

void ProcessLookup::Started(std::string_view name, int pid) {
  Add(FoldedName(name), pid);
  auto at = std::lower_bound(listed_.begin(), listed_.end(), pid);
  if (at == listed_.end() || *at != pid) listed_.insert(at, pid);
}

void ProcessLookup::Stopped(std::string_view name, int pid) {
  auto it = idsByName_.find(FoldedName(name));
  if (it == idsByName_.end()) return;
  auto& ids = it->second;
  ids.erase(std::remove(ids.begin(), ids.end(), pid), ids.end());
}

}  // namespace norvane
