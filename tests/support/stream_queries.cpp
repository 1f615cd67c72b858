/*
 * Wraps each bare id in a Stream with no optional values, a /tmp directory and default camera
 * details, and returns the schedule statement ScheduleSqlQuery builds for that list.
 */
#include "support/stream_queries.hpp"

#include <memory>

#include "supervisor/stream.hpp"

namespace norvane::test {

SqlQuery ScheduleOf(const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<Stream>> streams;
  for (const std::string& id : ids)
    streams.push_back(std::make_shared<Stream>(id, std::nullopt, std::nullopt, "/tmp",
                                               CamAdditionalDetails{}, CamLocalAddress{}));
  return ScheduleSqlQuery(streams);
}

}  // namespace norvane::test
