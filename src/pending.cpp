// Mode bodies whose subsystems are not built yet. Each returns NotAvailable until its module
// replaces the definition here.
#include "app/app.hpp"
#include "conversation.hpp"
#include "player.hpp"
#include "platform/log.hpp"

namespace conversation {
Result<void> run(config::Config&) { return fail(Error::NotAvailable); }
}
namespace player {
void run() { logging::error(Error::NotAvailable); }
}
