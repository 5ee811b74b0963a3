// Mode bodies whose subsystems are not built yet. Each returns NotAvailable until its module
// replaces the definition here.
#include "player.hpp"
#include "platform/log.hpp"

namespace player {
void run() { logging::error(Error::NotAvailable); }
}
