// The service's environment file and what the service takes from it, for
// the service and its check tool alike: the tool must judge the file the
// service reads and word a refusal as the service logs it.
#pragma once

#include <string>
#include <string_view>

// Relative to the working directory the service is started in. A string
// made once, since the loader takes one and a path this long would be
// allocated on every load otherwise.
inline const std::string kEnvFilePath = "../music/explore/.env";

// The variable the client ID is read from once the file is merged.
inline constexpr char kClientIdVariable[] = "SPOTIFY_CLIENT_ID";

// The line a failed load is logged with: "Error loading .env file: TEXT",
// TEXT being the loader's error text.
inline std::string loadErrorLine(std::string_view text) {
    std::string line = "Error loading .env file: ";
    line += text;
    return line;
}
