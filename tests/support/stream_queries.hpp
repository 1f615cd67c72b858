#pragma once
// The schedule statement of a list of streams made from bare camera ids, for the statement
// and database tests.

#include <string>
#include <vector>

#include "supervisor/queries.hpp"

namespace norvane::test {

SqlQuery ScheduleOf(const std::vector<std::string>& ids);

}  // namespace norvane::test
