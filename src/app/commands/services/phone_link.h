#pragma once
// The phone-link commands of the page: status, start, stop, a new pairing code and forgetting a
// paired phone, each answering with the phone-link status (or its error as a text).
#include <memory>

#include "app/bus/ipc.h"
#include "app/phone_link/controller.h"

namespace tz::app::commands {

void add_phone_link_commands(bus::CommandTable& table,
                             std::shared_ptr<phone_link::PhoneLinkController> controller);

}  // namespace tz::app::commands
