// The web server's command token, from its file.
#pragma once

#include <string>

namespace vedahost {

// Reads the token: the file's first line without surrounding white space; an
// empty token is refused. `warning` says when other users can read the file.
// Returns an empty text or why not.
[[nodiscard]] std::string ReadTokenFile(const std::string& path, std::string& token,
                                        std::string& warning);

}  // namespace vedahost
