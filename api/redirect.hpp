// redirectToAuthorize: the one request handler. Merges the environment file
// into the process environment and sends the browser to the Accounts
// service's authorization endpoint with the site's client ID.
#pragma once

#include <string_view>

#include "http/redirect_response.hpp"
#include "http/response.hpp"

// Loads "../music/explore/.env" (relative to the working directory), once
// per loop turn: at the turn's first request, whose result every other
// request of the turn shares (see httpd::ServeContext::inputTurn); every
// call where no loop runs. If the file is missing, refused, unreadable or
// malformed, writes the log line "Error loading .env file: TEXT" and ends
// the process at once with status 1, answering nothing. If the load failed
// for want of descriptors, memory or buffers, answers 503 and closes the
// connection instead (see load_failure.hpp). Otherwise answers 302 with the
// authorization URL built from SPOTIFY_CLIENT_ID (empty when unset),
// inserted as it stands. Only the request's method matters: GET gets a
// body, GET and HEAD a Content-Type.
void redirectToAuthorize(httpd::ResponseWriter& writer, const httpd::Request& request);

// Renders into form the 302 the handler answers with for clientId: the
// authorization URL with the build's hosts (AUTHORIZE_HOST, SITE_HOST) and
// clientId inserted as it stands, written into Location as
// httpd::renderRedirect writes any target. Any thread.
void renderAuthorizeRedirect(std::string_view clientId, httpd::RedirectForm& form);
