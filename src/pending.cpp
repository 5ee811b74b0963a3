// Mode bodies whose subsystems are not built yet. Each returns NotAvailable until its module
// replaces the definition here.
#include "app/app.hpp"
#include "conversation.hpp"
#include "platform/log.hpp"

namespace conversation {
Result<void> run(config::Config&) { return fail(Error::NotAvailable); }
}
namespace app {
Result<void> doHistory(config::Config&) { return fail(Error::NotAvailable); }
Result<void> runListen(config::Config&) { return fail(Error::NotAvailable); }
void doSnippets() { logging::error(Error::NotAvailable); }
}  // namespace app
