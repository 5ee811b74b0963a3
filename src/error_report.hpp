// Error reports to the cloud service: one small JSON document per distinct message, sent by a
// detached curl that nobody waits for. Reports need the installation's report secret, read at run
// time from a file (never built into the program); without it, or without a service address,
// nothing is sent. Main thread only: the set of reported messages has no lock.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace error_report {

// Names a file holding the report secret; takes precedence over the installation file.
inline constexpr const char* kSecretFileEnv = "VELMORANYORN_REPORT_SECRET_FILE";
// The installation file, relative to the folder of the running executable.
inline constexpr std::string_view kInstalledSecret = "../share/velmoranyorn/report-secret";
inline constexpr std::string_view kContext = "player_tab.launchCurrent";
inline constexpr std::string_view kEndpoint = "/internal/qev-errors";

// Keeps its own copy of the service address; an empty one switches reports off.
void init(std::string_view api_url);

// Sends the message once per process; never fails towards the caller and logs nothing.
void report(std::string_view message);

// The report secret: from the file named by kSecretFileEnv when that variable is set, else from
// kInstalledSecret under exe_dir. Surrounding spaces and line ends are removed; an empty value
// or one holding other control bytes (it becomes a header line) counts as no secret.
std::optional<std::string> loadSecret(const std::string& exe_dir);

// The request pieces, exposed for tests: the body, curl's arguments, and the config curl reads
// from its private descriptor (the secret's header and the address, kEndpoint appended as is).
std::string body(std::string_view message);
std::vector<std::string> curlArgs(std::string_view message);
std::string curlConfig(std::string_view api_url, std::string_view secret);

// Test seam: how the detached curl is started (process::startDetached by default).
using Starter = Result<void> (*)(const std::vector<std::string>& argv, std::string_view fd3_data);
void setStarter(Starter starter);

}  // namespace error_report
