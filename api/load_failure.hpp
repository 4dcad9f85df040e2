// How the handler meets a failed load that is no fault of the file: used by
// redirectToAuthorize, and by its tests.
#pragma once

#include "base/result.hpp"
#include "http/response.hpp"

// Whether the load failed for want of descriptors, file-table slots, memory
// or buffers, or was interrupted: a passing shortage, not a broken file.
bool isPassingLoadFailure(const base::Error& error);

// Answers "503 Service Unavailable" with "Retry-After: 1" and closes the
// connection; logs the failure at most once a second. Any thread.
void answerUnavailable(httpd::ResponseWriter& writer, const base::Error& error);
