#include "api/redirect.hpp"

#include <unistd.h>

#include <string>

#include "envfile/environment.hpp"
#include "envfile/load.hpp"
#include "http/log.hpp"
#include "http/redirect.hpp"

namespace {

const std::string kEnvFilePath = "../music/explore/.env";
constexpr std::string_view kClientIdVariable = "SPOTIFY_CLIENT_ID";
constexpr std::string_view kAuthorizeEndpoint = "https://" AUTHORIZE_HOST "/authorize";
constexpr std::string_view kRedirectUri = "https://" SITE_HOST "/music/explore";
constexpr std::string_view kScope = "user-top-read";

}  // namespace

void redirectToAuthorize(httpd::ResponseWriter& writer, const httpd::Request& request) {
    const Result<Ok> loaded = envfile::loadEnvFile(kEnvFilePath);
    if (!loaded) {
        httpd::logLine("Error loading .env file: " + loaded.error().text);
        // A broken configuration ends the whole process now, cutting off
        // every request in flight; nothing is flushed or destroyed.
        ::_exit(1);
    }

    thread_local std::string clientId;
    thread_local std::string url;
    envfile::readEnvironmentVariable(kClientIdVariable, clientId);
    url.assign(kAuthorizeEndpoint);
    url += "?response_type=code&client_id=";
    url += clientId;
    url += "&scope=";
    url += kScope;
    url += "&redirect_uri=";
    url += kRedirectUri;
    httpd::writeRedirect(writer, request, url, 302);
}
