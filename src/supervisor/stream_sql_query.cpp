// The schedule-row statements of streams.

#include <string>

#include "supervisor/queries.hpp"
#include "supervisor/stream.hpp"

namespace norvane {

// Delegates to the free CameraSqlQuery, binding this stream's Id under parameterName.
SqlQuery Stream::CameraSqlQuery(std::string_view parameterName) const {
  return norvane::CameraSqlQuery(Id, parameterName);
}

SqlQuery ScheduleSqlQuery(const std::vector<std::shared_ptr<Stream>>& streams) {
  std::vector<SqlQuery> branches;
  branches.reserve(streams.size());
  // Index-numbered names (id0, id1, ...) keep each branch's parameter distinct inside the one
  // union statement.
  for (std::size_t i = 0; i < streams.size(); ++i)
    branches.push_back(streams[i]->CameraSqlQuery("id" + std::to_string(i)));
  return UnionOf(branches);
}

}  // namespace norvane
