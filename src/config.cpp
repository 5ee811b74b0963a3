// Placeholder until the loader lands: every load gives the defaults.
#include "config.hpp"

namespace config {
Result<std::string> configPath() { return fail(Error::NotAvailable); }
Result<std::string> legacyConfigPath() { return fail(Error::NotAvailable); }
Result<Config> loadFromPath(const std::string&) { return fail(Error::NotAvailable); }
Result<Config> load() { return Config::defaults(); }
void normalizeLegacyHotkeys(Config&) {}
std::string compose(const Config&) { return {}; }
Result<void> save(const Config&) { return fail(Error::NotAvailable); }
}  // namespace config
