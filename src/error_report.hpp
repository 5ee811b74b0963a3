// Error reports to the cloud service.
#pragma once
#include <string_view>

namespace error_report {
// Keeps its own copy of the service address.
void init(std::string_view api_url);
}  // namespace error_report
