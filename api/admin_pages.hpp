// What the admin port says of this service: its metrics, its readiness
// (a trial load of the environment file through the service's own path,
// within its memory plan) and its liveness (every loop turning or waiting).
#pragma once

#include "admin/admin_port.hpp"

namespace event {
struct LoopPlan;
}

// The pages for the service whose loops run by plan, which lives as long
// as the process.
admin::AdminPages adminPages(const event::LoopPlan& plan);

// Ready while no stop signal has come and a load of the file for requests
// succeeds now; the reason otherwise ("draining", or the line the service
// logs for the failed load). Its load merges the file into the
// environment as a request's would, but a broken file is only told, never
// the end of the process. The calling thread keeps nothing of the load.
admin::Verdict readiness();

// Whether the file's SPOTIFY_CLIENT_ID, as the last load that parsed the
// file found it, differs from the one in force (the environment's): a
// missing one counts as empty, and before any load nothing is pending.
bool clientIdRestartPending();
