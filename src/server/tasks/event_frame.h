#pragma once
// The text a task event goes out as on a task's event stream. Encoded once per event and
// shared by every subscriber, so it is written straight from the record.
#include <string>

#include "server/tasks/task.h"

namespace tarn::server {

// The same bytes as toJSON(json::value(toJSON(event))): fields in record order, payload
// keys sorted at every depth, the escaping of toJSON.
std::string eventFrame(const TaskEvent& event);

}  // namespace tarn::server
