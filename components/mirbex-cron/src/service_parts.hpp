#pragma once
// What the files of CronService share: how an optional field becomes a
// column value. One file per concern:
//
//   service.cpp              construction, who owns a job's conversation,
//                            and the start-up pass over the enabled jobs
//   service_jobs.cpp         the jobs themselves: lookups, creation, update,
//                            removal, disabling, and the cascade when their
//                            conversation is deleted
//   service_firing.cpp       timed runs: a timer's tick, the busy retry, the
//                            outcome written back and the next run armed
//   service_skill_files.cpp  a job's saved skill: whether it has one, saved,
//                            deleted
//   service_runs.cpp         runs outside the schedule: run-now and the
//                            missed runs of a system resume

#include <optional>

#include "mirbex/common/tri_state.hpp"

namespace mirbex::cron {

// The column value of an optional field: the value, or SQL null.
template <class T>
common::record::TriState<T> tri_state_of(const std::optional<T>& value) {
  if (value) return common::record::TriState<T>(*value);
  return common::record::TriState<T>::null();
}

}  // namespace mirbex::cron
